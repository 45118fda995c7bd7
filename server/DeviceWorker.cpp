#include "server/DeviceWorker.h"

#include "labels/Cuts.h"
#include "link/ITF_KV.h"
#include "server/EventHub.h"
#include "server/JsonViews.h"
#include "server/LabelModel.h"

#include <algorithm>

const char* WriteStateName(WriteState state)
{
    switch (state) {
    case WriteState::None: return "none";
    case WriteState::Running: return "running";
    case WriteState::Done: return "done";
    case WriteState::Failed: return "failed";
    }
    return "";
}

// A write's pages as one running count: every page programmed, then every
// page verified. Until the verification begins it is taken to verify as many
// pages as were programmed.
class DeviceWorker::WriteProgress : public FlowObserver
{
  public:
    explicit WriteProgress(DeviceWorker& worker) : worker_(worker) {}

    void Progress(FlowPhase phase, int done, int total) override
    {
        if (phase == FlowPhase::Program) {
            programmed_ = done;
            toProgram_ = total;
        } else if (phase == FlowPhase::Verify) {
            verified_ = done;
            toVerify_ = total;
            verifying_ = true;
        }
        const bool counted = phase == FlowPhase::Program || phase == FlowPhase::Verify;
        {
            std::lock_guard lock(worker_.mutex_);
            WriteStatus& w = worker_.write_;
            const bool phaseChanged = w.phase != PhaseName(phase);
            if (!counted && !phaseChanged)
                return; // the reads before a write of what changed: one event at their start
            w.phase = PhaseName(phase);
            w.done = std::max(w.done, programmed_ + verified_);
            w.total = std::max(w.done, toProgram_ + (verifying_ ? toVerify_ : toProgram_));
            worker_.PublishWriteLocked();
        }
    }

  private:
    DeviceWorker& worker_;
    int programmed_ = 0, toProgram_ = 0, verified_ = 0, toVerify_ = 0;
    bool verifying_ = false;
};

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
        Note("device " + session_.Address() + ": " + chip_->name);
        bool ok = false;
        SyncReadBack(&synced_, ok);
        TakeMessages();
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
        const Clock::time_point autoWriteAt = lastEdit_ + std::chrono::milliseconds(options_.autoWriteMs);
        const bool autoWrite = options_.autoWriteMs > 0 && dirty_ && chip_ && !busy_;
        if (job_) {
            Job job = std::move(*job_);
            job_.reset();
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
        } else if (autoWrite && now >= autoWriteAt) {
            BeginWriteLocked(WriteMode::Changed, true);
            lock.unlock();
            RunWrite(WriteMode::Changed);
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

Refusal DeviceWorker::Submit(std::function<void()> work)
{
    std::future<void> done;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stop_)
            return Refusal::Stopped;
        if (busy_)
            return Refusal::Busy;
        if (!chip_)
            return Refusal::Absent;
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

Refusal DeviceWorker::Write(WriteMode mode, WriteStatus& accepted)
{
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stop_)
            return Refusal::Stopped;
        if (busy_)
            return Refusal::Busy;
        if (!chip_)
            return Refusal::Absent;
        BeginWriteLocked(mode, false);
        job_.emplace([this, mode] { RunWrite(mode); });
        accepted = WriteLocked();
    }
    wake_.notify_all();
    return Refusal::None;
}

Refusal DeviceWorker::ReadBack(std::string& failure)
{
    auto result = std::make_shared<std::string>();
    const Refusal refusal = Submit([this, result] {
        TakeMessages();
        LabelStore::Snapshot now;
        model_.Read([&](LabelStore& store, const FlashContents&) {
            for (size_t i = 0; i < SlotBindings.size(); ++i)
                now.revisions[i] = store.Labels().Revision(SlotBindings[i].Slot);
        });
        bool ok = false;
        SyncReadBack(&now, ok);
        const std::vector<std::string> messages = TakeMessages();
        if (!ok)
            *result = messages.empty() ? ReadPageErrorMessage : messages.front();
    });
    failure = *result;
    return refusal;
}

Refusal DeviceWorker::Snapshot(std::vector<LabelTile>& tiles, std::string& failure)
{
    struct Result {
        std::vector<LabelTile> tiles;
        std::string failure;
    };
    auto result = std::make_shared<Result>();
    const Refusal refusal = Submit([this, result] {
        TakeMessages();
        // A store of its own: what it reads changes nothing of the label set.
        LabelStore flash;
        FlowObserver quiet;
        const bool ok = flash.ReadFlash(session_.Engine(), quiet);
        session_.SendMemWrite();
        const std::vector<std::string> messages = TakeMessages();
        if (!ok) {
            result->failure = messages.empty() ? ReadPageErrorMessage : messages.front();
            return;
        }
        LabelStyle style;
        model_.Read([&](LabelStore& store, const FlashContents&) { style = store.Labels().Style(); });
        for (const SlotBinding& binding : SlotBindings) {
            const std::span<const uint8_t, LabelPage::Size> page(
                flash.Contents().Page(LabelFlashImage::Bitmaps, binding.Slot), LabelPage::Size);
            LabelTile tile{SourceCaption(binding.Slot), PictureOfPage(page, flash.Image().ColourOf(binding.Slot))};
            tile.cut = FindCuts(flash.Renderer(), flash.Labels().Text(binding.Slot), style).Any();
            result->tiles.push_back(std::move(tile));
        }
    });
    tiles = std::move(result->tiles);
    failure = result->failure;
    return refusal;
}

void DeviceWorker::ApplyRecords(LabelStore& store, const LabelStore::Snapshot* since)
{
    // Sources edited since `since` keep their edits, and stay apart from what
    // the flash was last known to hold.
    std::array<bool, BoundSlotCount> kept{};
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        kept[i] = since && since->revisions[i] != store.Labels().Revision(SlotBindings[i].Slot);
    store.ApplyRecords(since);
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        if (!kept[i])
            synced_.revisions[i] = store.Labels().Revision(SlotBindings[i].Slot);
}

void DeviceWorker::SyncReadBack(const LabelStore::Snapshot* since, bool& ok)
{
    FlowObserver quiet;
    LabelStore& store = model_.DeviceSide();
    ok = store.ReadRecords(session_.Engine(), quiet);
    // The bitmap pages not known yet, so that every label's state is known
    // (a write of what changed would read them first anyway).
    if (ok && !store.Transfer().LearnBitmaps(session_.Engine(), quiet))
        Note("the bitmap region could not be read; the labels' states stay unknown");
    session_.SendMemWrite();
    model_.Sync([&](LabelStore& s) {
        if (ok)
            ApplyRecords(s, since);
    });
    CopyLinkCounters();
}

void DeviceWorker::RunWrite(WriteMode mode)
{
    TakeMessages();
    WriteProgress progress(*this);
    LabelStore& store = model_.DeviceSide();
    KW_RBF& engine = session_.Engine();
    WriteReport report;
    report.mode = mode;
    LabelStore::Snapshot snapshot;
    const bool records = store.EnsureRecords(engine, progress);
    model_.Sync([&](LabelStore& s) {
        {
            std::lock_guard lock(mutex_);
            dirty_ = false; // what is edited from here on is for the next write
        }
        if (records)
            snapshot = s.Prepare();
    });
    if (!records) {
        report.message = ReadPageErrorMessage;
    } else {
        report = store.Transfer(engine, mode, progress);
        if (report.ok)
            report.readBack = store.ReadRecords(engine, progress);
        model_.Sync([&](LabelStore& s) {
            if (report.readBack)
                ApplyRecords(s, &snapshot);
        });
    }
    session_.SendMemWrite();
    CopyLinkCounters();

    const std::vector<std::string> messages = TakeMessages();
    double seconds = 0;
    {
        std::lock_guard lock(mutex_);
        WriteStatus& w = write_;
        w.state = report.ok ? WriteState::Done : WriteState::Failed;
        w.phase.clear();
        w.message = !report.message.empty() ? report.message : messages.empty() ? "" : messages.front();
        w.summary = report.Summary();
        w.badPages = report.badPages;
        if (report.ok)
            w.done = w.total = std::max(w.done, w.total);
        w.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writeStart_).count();
        seconds = double(w.durationMs) / 1000;
        probeSoon_ = !report.ok; // is the device still there?
        PublishWriteLocked();
    }
    metrics_.CountWrite(mode, report.ok, seconds, report.pagePrograms);
    Note(std::string("write ") + (report.ok ? "done: " : "failed: ") + report.Summary());
}

void DeviceWorker::Probe()
{
    const uint16_t id = session_.Engine().IdentifyChip(FlashChannel);
    const ChipInfo* chip = FindChip(id);
    bool was;
    {
        std::lock_guard lock(mutex_);
        was = chip_ != nullptr;
        chip_ = chip;
        chipId_ = id;
    }
    TakeMessages();
    if (chip && !was) {
        // Back (or there for the first time): what it holds now, except for
        // the sources edited since the flash was last known.
        Note("device " + session_.Address() + " answers: " + chip->name);
        bool ok = false;
        SyncReadBack(&synced_, ok);
        TakeMessages();
    } else if (!chip && was) {
        Note("device " + session_.Address() + " does not answer (id " + ChipIdText(id) + ")");
    }
    CopyLinkCounters();
    if ((chip != nullptr) != was)
        PublishDevice();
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
