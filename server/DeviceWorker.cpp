#include "server/DeviceWorker.h"

#include "link/ITF_KV.h"
#include "server/EventHub.h"
#include "server/JsonViews.h"

#include <algorithm>

DeviceWorker::DeviceWorker(LabelModel& model, EventHub& hub, Metrics& metrics)
    : model_(model), hub_(hub), metrics_(metrics)
{
}

DeviceWorker::~DeviceWorker()
{
    Stop();
}

void DeviceWorker::Note(const std::string& text) const
{
    if (options_.log)
        options_.log(text);
}

std::vector<std::string> DeviceWorker::TakeMessages()
{
    std::lock_guard lock(messagesMutex_);
    return std::exchange(messages_, {});
}

SessionResult DeviceWorker::Start(const WorkerOptions& options, std::string& explanation)
{
    options_ = options;
    previousHandler_ = SetMessageHandler([this](const std::string& text) {
        {
            std::lock_guard lock(messagesMutex_);
            messages_.push_back(text);
        }
        Note(text);
    });
    handlerInstalled_ = true;

    const SessionResult result = session_.Open(options_.session);
    explanation = session_.Explanation();
    if (result != SessionResult::Connected && result != SessionResult::NoChip) {
        SetMessageHandler(std::move(previousHandler_));
        handlerInstalled_ = false;
        return result;
    }
    if (result == SessionResult::Connected) {
        chip_ = session_.Chip();
        chipId_ = session_.ChipId();
        CatchUp("device " + session_.Address() + ": " + chip_->name);
    } else {
        Note(explanation + "; asking again every " + std::to_string(options_.probeMs) + " ms");
    }
    CopyLinkCounters();
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        stop_ = false;
        nextProbe_ = Clock::now() + std::chrono::milliseconds(options_.probeMs);
    }
    thread_ = std::thread([this] { Run(); });
    return result;
}

void DeviceWorker::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        job_.reset(); // a request that waits for it learns that it was dropped
        busy_ = false;
    }
    if (handlerInstalled_) {
        SetMessageHandler(std::move(previousHandler_));
        handlerInstalled_ = false;
    }
}

void DeviceWorker::Run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        // An automatic write: the edits' quiet time over (or a held write
        // owed), and the budget's hold too.
        Clock::time_point autoWriteAt = owed_ ? now : lastEdit_ + std::chrono::milliseconds(options_.autoWriteMs);
        if (heldUntil_)
            autoWriteAt = std::max(autoWriteAt, *heldUntil_);
        const bool autoWrite = ((options_.autoWriteMs > 0 && dirty_) || owed_) && chip_ && !busy_;
        if (job_) {
            Job job = std::move(*job_);
            job_.reset();
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
        } else if (autoWrite && now >= autoWriteAt) {
            lock.unlock();
            const std::optional<Clock::time_point> hold = BudgetHold();
            lock.lock();
            SetHoldLocked(hold);
            if (hold || job_)
                continue;
            const WriteMode mode = owed_ ? owedMode_ : WriteMode::Changed;
            owed_ = false;
            BeginWriteLocked(mode, true);
            lock.unlock();
            RunWrite(mode, false);
            lock.lock();
            busy_ = false;
        } else if (now >= nextProbe_) {
            lock.unlock();
            Probe();
            lock.lock();
        } else {
            wake_.wait_until(lock, autoWrite ? std::min(autoWriteAt, nextProbe_) : nextProbe_);
            continue;
        }
        nextProbe_ = Clock::now() + std::chrono::milliseconds(probeSoon_ ? 0 : options_.probeMs);
        probeSoon_ = false;
    }
}

Refusal DeviceWorker::RefusalLocked() const
{
    if (!running_ || stop_)
        return Refusal::Stopped;
    if (busy_)
        return Refusal::Busy;
    return chip_ ? Refusal::None : Refusal::Absent;
}

Refusal DeviceWorker::Submit(std::function<void()> work)
{
    std::future<void> done;
    {
        std::lock_guard lock(mutex_);
        if (const Refusal refusal = RefusalLocked(); refusal != Refusal::None)
            return refusal;
        busy_ = true;
        job_.emplace(std::move(work));
        done = job_->get_future();
    }
    wake_.notify_all();
    if (done.wait_for(options_.waitLimit) != std::future_status::ready)
        return Refusal::TimedOut;
    try {
        done.get();
    } catch (const std::future_error&) {
        return Refusal::Stopped;
    }
    return Refusal::None;
}

Refusal DeviceWorker::Write(WriteMode mode, WriteStatus& accepted, bool byPerson)
{
    {
        std::lock_guard lock(mutex_);
        if (const Refusal refusal = RefusalLocked(); refusal != Refusal::None)
            return refusal;
        BeginWriteLocked(mode, false);
        job_.emplace([this, mode, byPerson] { RunWrite(mode, !byPerson); });
        accepted = WriteLocked();
    }
    wake_.notify_all();
    return Refusal::None;
}

void DeviceWorker::CopyLinkCounters()
{
    if (!session_.HasLink())
        return;
    const ITF_KV& link = session_.Link();
    std::lock_guard lock(mutex_);
    link_.recoveredWrites = link.RecoveredWrites;
    link_.writeFailures = link.WriteFailures;
    link_.readFailures = link.ReadFailures;
    link_.staleDatagrams = link.DroppedDatagrams;
    link_.resentReads = link.ResentReads;
    link_.restartedReads = session_.Engine().RestartedOperations;
}

void DeviceWorker::Edited()
{
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
        lastEdit_ = Clock::now();
    }
    wake_.notify_all();
}

DeviceStatus DeviceWorker::DeviceLocked() const
{
    DeviceStatus d;
    d.address = options_.session.address;
    d.port = options_.session.port;
    d.connected = chip_ != nullptr;
    d.chipId = chipId_;
    if (chip_) {
        d.chipName = chip_->name;
        d.capacity = uint32_t(chip_->blockCount) * ChipBlockSize;
    }
    d.busy = busy_;
    d.autoWriteMs = options_.autoWriteMs;
    d.link = link_;
    if (chip_)
        d.wear = wear_;
    d.budget = options_.budget;
    if (heldUntil_)
        d.heldUntil = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*heldUntil_ - Clock::now());
    return d;
}

WriteStatus DeviceWorker::WriteLocked() const
{
    WriteStatus w = write_;
    if (w.state == WriteState::Running)
        w.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writeStart_).count();
    return w;
}

DeviceStatus DeviceWorker::Device() const
{
    std::lock_guard lock(mutex_);
    return DeviceLocked();
}

WriteStatus DeviceWorker::LastWrite() const
{
    std::lock_guard lock(mutex_);
    return WriteLocked();
}

void DeviceWorker::BeginWriteLocked(WriteMode mode, bool automatic)
{
    busy_ = true;
    write_ = {};
    write_.id = ++writeIds_;
    write_.mode = mode;
    write_.automatic = automatic;
    write_.state = WriteState::Running;
    writeStart_ = Clock::now();
    PublishWriteLocked();
}

void DeviceWorker::PublishWriteLocked()
{
    // Under the lock, so that the events keep the order of the states.
    hub_.Publish("write", JsonText(WriteJson(WriteLocked())));
}

void DeviceWorker::PublishDevice()
{
    std::lock_guard lock(mutex_);
    hub_.Publish("device", JsonText(DeviceJson(DeviceLocked())));
}
