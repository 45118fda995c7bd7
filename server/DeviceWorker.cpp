#include "server/DeviceWorker.h"

#include "labels/LabelSetFile.h"
#include "link/UdpCommandLink.h"
#include "server/EventHub.h"
#include "server/JsonViews.h"
#include "server/LabelModel.h"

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
    survey_ = {};
    survey_.problem = "the flash has not been read yet";
    if (result == SessionResult::Connected) {
        chip_ = session_.Chip();
        chipId_ = session_.ChipId();
        Note("device " + session_.Address() + ": " + chip_->name);
        startupRead_ = true; // on the thread: the caller serves meanwhile
        busy_ = true;
    } else {
        Note(explanation + "; asking again every " + std::to_string(options_.probeMs) + " ms");
    }
    CopyLinkCounters();
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        stop_ = stopping_ = finalWrite_ = threadEnded_ = false;
        nextProbe_ = Clock::now() + std::chrono::milliseconds(options_.probeMs);
        published_ = DeviceEventKey(DeviceLocked());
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
    }
    const bool edited = !UnwrittenEdits().empty();
    bool writeFirst = false, reading = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        writeFirst = options_.autoWriteMs > 0 && chip_ && (dirty_ || edited);
        (writeFirst ? finalWrite_ : stop_) = true;
        reading = busy_ && write_.state != WriteState::Running;
    }
    wake_.notify_all();
    // A read (at the start on a slow link, or asked for) leaves nothing to
    // keep: it ends at once. A write that runs finishes.
    if (reading && !writeFirst && session_.HasLink())
        session_.Link().Abandon();
    bool abandoned = false;
    if (writeFirst) {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, options_.stopWriteLimit, [this] { return threadEnded_; })) {
            lock.unlock();
            abandoned = true;
            Note("the write of the stop has not ended after " + std::to_string(options_.stopWriteLimit.count()) +
                 " ms: it is abandoned");
            if (session_.HasLink())
                session_.Link().Abandon();
        }
    }
    if (thread_.joinable())
        thread_.join();
    std::string why;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        job_.reset(); // a request that waits for it learns that it was dropped
        busy_ = false;
        if (options_.autoWriteMs <= 0)
            why = "auto-write is off";
        else if (!chip_)
            why = NoChipAnswers(options_.session.address);
        else if (abandoned)
            why = "the write did not end in time";
        else if (write_.state == WriteState::Failed)
            why = "the write failed: " + write_.message;
        else
            why = "the flash does not hold them";
    }
    NoteLost(why, UnwrittenEdits());
    if (handlerInstalled_) {
        SetMessageHandler(std::move(previousHandler_));
        handlerInstalled_ = false;
    }
}

std::vector<int> DeviceWorker::UnwrittenEdits()
{
    std::vector<int> slots;
    model_.Read([&](LabelStore& store, const FlashContents& known) {
        for (size_t i = 0; i < SlotBindings.size(); ++i) {
            const int slot = SlotBindings[i].Slot;
            if (store.Labels().Revision(slot) != synced_.revisions[i] &&
                store.StateOf(slot, known) != LabelState::Written)
                slots.push_back(slot);
        }
    });
    return slots;
}

void DeviceWorker::NoteLost(const std::string& why, const std::vector<int>& slots)
{
    if (slots.empty())
        return;
    std::vector<std::string> lines;
    model_.Read([&](LabelStore& store, const FlashContents&) {
        for (int slot : slots)
            lines.push_back("  slot " + std::to_string(slot) + ", " + SourceCaption(slot) + ": \"" +
                            store.Labels().Text(slot) + "\" " + ColourText(store.Labels().Colour(slot)));
    });
    Note("stopping: " + why + "; " + std::to_string(slots.size()) + (slots.size() == 1 ? " edit is" : " edits are") +
         " not written and lost:");
    for (const std::string& line : lines)
        Note(line);
}

void DeviceWorker::Run()
{
    if (startupRead_) {
        startupRead_ = false;
        CatchUp("", true);
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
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
        } else if (finalWrite_) {
            // The stop's write of what is pending, and the end.
            finalWrite_ = false;
            stop_ = true;
            if (chip_) {
                BeginWriteLocked(WriteMode::Changed, true);
                lock.unlock();
                RunWrite(WriteMode::Changed, false); // the last chance: not held for the budget
                lock.lock();
                busy_ = false;
            }
        } else if (autoWrite && now >= autoWriteAt) {
            const bool owed = owed_; // a write held for the budget is owed whatever it replaces
            lock.unlock();
            const bool mayWrite = owed || AutoWriteMay();
            const std::optional<Clock::time_point> hold = mayWrite ? BudgetHold() : std::nullopt;
            lock.lock();
            if (!mayWrite) {
                dirty_ = false; // until the next edit
            } else {
                SetHoldLocked(hold);
                if (hold || busy_ || job_ || stop_ || finalWrite_ || !chip_)
                    continue; // held, or something came meanwhile: it goes first
                const WriteMode mode = owed_ ? owedMode_ : WriteMode::Changed;
                owed_ = false;
                BeginWriteLocked(mode, true);
                lock.unlock();
                RunWrite(mode, false);
                lock.lock();
                busy_ = false;
            }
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
    threadEnded_ = true;
    ended_.notify_all();
}

Refusal DeviceWorker::RefusalLocked() const
{
    if (!running_ || stop_ || stopping_)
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
    const UdpCommandLink& link = session_.Link();
    std::lock_guard lock(mutex_);
    static_cast<LinkCounters&>(link_) = link.Counters();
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
    d.flash = chip_ ? survey_.state : FlashState::Unknown;
    d.flashProblem = chip_ ? survey_.problem : NoChipAnswers(d.address);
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

std::string DeviceWorker::DeviceEventKey(const DeviceStatus& device)
{
    return std::string(device.connected ? "connected " : "absent ") + FlashStateName(device.flash) + " " +
           device.flashProblem;
}

void DeviceWorker::PublishDevice()
{
    std::lock_guard lock(mutex_);
    const DeviceStatus device = DeviceLocked();
    std::string key = DeviceEventKey(device);
    if (key == published_)
        return; // an event says what changed
    published_ = std::move(key);
    hub_.Publish("device", JsonText(DeviceJson(device)));
}
