// What the device worker does on the device: writes, reads, snapshots and
// the health probe, each run on the worker's thread.
#include "labels/FlashSurvey.h"
#include "labels/Picture.h"
#include "server/DeviceWorker.h"
#include "server/EventHub.h"
#include "server/JsonViews.h"
#include "server/LabelModel.h"

#include <algorithm>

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

Refusal DeviceWorker::ReadBack(std::string& failure)
{
    auto result = std::make_shared<std::string>();
    const Refusal refusal = Submit([this, result] {
        TakeMessages();
        LabelStore::Snapshot now;
        model_.Read([&](LabelStore& store, const FlashContents&) { now = store.Revisions(); });
        const bool ok = SyncReadBack(&now);
        const std::vector<std::string> messages = TakeMessages();
        if (!ok)
            *result = messages.empty() ? ReadPageErrorMessage : messages.front();
    });
    if (refusal == Refusal::None) // else the job may still run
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
        // The names it holds, cut as the labels' style cuts them.
        flash.Labels().SetStyle(style, EditOrigin::ReadBack);
        flash.Render();
        for (const SlotBinding& binding : SlotBindings)
            result->tiles.push_back(FlashTile(flash, binding.Slot));
    });
    if (refusal == Refusal::None) {
        tiles = std::move(result->tiles);
        failure = result->failure;
    }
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

bool DeviceWorker::SyncReadBack(const LabelStore::Snapshot* since)
{
    FlowObserver quiet;
    LabelStore& store = model_.DeviceSide();
    const bool ok = store.ReadRecords(session_.Engine(), quiet);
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
    Survey();
    return ok;
}

void DeviceWorker::CatchUp(const std::string& note, bool resume)
{
    if (!note.empty())
        Note(note);
    LoadWear();
    LabelStore::Snapshot since;
    model_.Read([&](LabelStore&, const FlashContents&) { since = synced_; });
    const bool ok = SyncReadBack(&since);
    TakeMessages();
    if (ok && resume)
        ResumeAutoWrite();
}

bool DeviceWorker::AutoWriteMay()
{
    int replaced = 0;
    model_.Read([&](LabelStore& store, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            if (store.Labels().HoldsPlaceholder(binding.Slot) && HoldsPicture(known, binding.Slot) &&
                store.StateOf(binding.Slot, known) == LabelState::Pending)
                ++replaced;
    });
    if (replaced == 0)
        return true;
    // Such a picture is all that is left of its label (a write that erased
    // the names stopped): only someone who gives the text, or asks for the
    // write, replaces it.
    Note("auto-write waits: it would replace the pictures of " + std::to_string(replaced) +
         (replaced == 1 ? " source" : " sources") +
         " with the placeholder \"Name\" (the flash holds no name for them); give their texts, or write");
    return false;
}

void DeviceWorker::ResumeAutoWrite()
{
    if (options_.autoWriteMs <= 0)
        return;
    int pending = 0;
    model_.Read([&](LabelStore& store, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            pending += store.StateOf(binding.Slot, known) == LabelState::Pending ? 1 : 0;
    });
    if (pending == 0 || !AutoWriteMay())
        return;
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
        lastEdit_ = Clock::now();
    }
    wake_.notify_all();
    Note("auto-write resumes: " + std::to_string(pending) + (pending == 1 ? " label is" : " labels are") + " pending");
}

void DeviceWorker::Survey()
{
    const FlashSurvey survey = SurveyFlash(model_.DeviceSide().Contents());
    FlashSurvey before;
    {
        std::lock_guard lock(mutex_);
        before = std::exchange(survey_, survey);
    }
    if (survey.state == FlashState::Incomplete &&
        (before.state != FlashState::Incomplete || before.problem != survey.problem))
        Note("flash incomplete: " + survey.problem);
    else if (survey.state == FlashState::Complete && before.state == FlashState::Incomplete)
        Note("the flash holds every label whole again");
    PublishDevice();
}

void DeviceWorker::LoadWear()
{
    std::optional<WearFigures> figures;
    if (FlashWear* wear = session_.Wear()) {
        wear->Load(); // the notes of a ledger not to trust come with the next write
        wear->TakeNotes();
        figures = wear->Figures();
    }
    std::lock_guard lock(mutex_);
    wear_ = figures;
}

void DeviceWorker::CountWear(WriteReport& report)
{
    FlashWear* wear = session_.Wear();
    if (!wear)
        return;
    if (!budget_)
        budget_.emplace(options_.budget, wear->Chip().endurance);
    budget_->Spend(wear->TakeErases(), Clock::now());
    for (const std::string& note : report.notes)
        Note(note);
    for (const std::string& warning : report.warnings)
        Note("warning: " + warning);
    const WearFigures figures = wear->Figures();
    std::lock_guard lock(mutex_);
    wear_ = figures;
}

std::optional<DeviceWorker::Clock::time_point> DeviceWorker::BudgetHold()
{
    FlashWear* wear = session_.Wear();
    if (!wear || !model_.DeviceSide().Transfer().HoldsRecords())
        return std::nullopt;
    if (!budget_)
        budget_.emplace(options_.budget, wear->Chip().endurance);
    WriteMode mode = WriteMode::Changed;
    {
        std::lock_guard lock(mutex_);
        if (owed_)
            mode = owedMode_;
    }
    std::optional<std::vector<int32_t>> erases;
    model_.Sync([&](LabelStore& store) {
        store.Compose();
        erases = store.Transfer().PlannedErases(mode);
    });
    const Clock::time_point now = Clock::now();
    if (!erases)
        return std::nullopt;
    const Clock::time_point at = budget_->AvailableAt(*erases, now);
    return at > now ? std::optional(at) : std::nullopt;
}

void DeviceWorker::SetHoldLocked(std::optional<Clock::time_point> until)
{
    if (until.has_value() == heldUntil_.has_value() && (!until || *until == *heldUntil_))
        return;
    heldUntil_ = until;
    const DeviceStatus device = DeviceLocked();
    Note(device.heldUntil ? "writes held for the flash's life until " + IsoTime(*device.heldUntil)
                          : "writes no longer held for the flash's life");
    hub_.Publish("device", JsonText(DeviceJson(device)));
}

void DeviceWorker::RunWrite(WriteMode mode, bool mayHold)
{
    TakeMessages();
    WriteProgress progress(*this);
    LabelStore& store = model_.DeviceSide();
    DataFlashEngine& engine = session_.Engine();
    WriteReport report;
    report.mode = mode;
    LabelStore::Snapshot snapshot;
    const bool records = store.EnsureRecords(engine, progress);
    if (records && mayHold) {
        {
            // The budget asks about this write, and its mode is owed if it is held.
            std::lock_guard lock(mutex_);
            owedMode_ = owed_ && owedMode_ == WriteMode::Full ? WriteMode::Full : mode;
            owed_ = true;
        }
        const std::optional<Clock::time_point> hold = BudgetHold();
        std::lock_guard lock(mutex_);
        mode = write_.mode = owedMode_; // a full write held before is this one
        owed_ = hold.has_value();
        SetHoldLocked(hold);
        if (hold) {
            // What it would have written stays pending: written when the budget allows.
            WriteStatus& w = write_;
            w.state = WriteState::Held;
            w.phase.clear();
            w.message = "held for the flash's life until " + IsoTime(*DeviceLocked().heldUntil);
            w.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writeStart_).count();
            PublishWriteLocked();
            return;
        }
    }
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
    relearn_ = !report.ok; // what does the flash hold now?
    CountWear(report);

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
        w.notes = report.notes;
        for (const std::string& warning : report.warnings)
            w.notes.push_back("warning: " + warning);
        if (report.ok)
            w.done = w.total = std::max(w.done, w.total);
        w.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writeStart_).count();
        seconds = double(w.durationMs) / 1000;
        probeSoon_ = !report.ok; // is the device still there?
        PublishWriteLocked();
        if (report.ok && !dirty_) {
            // Nothing left pending: nothing waits for the budget any more.
            owed_ = false;
            SetHoldLocked(std::nullopt);
        }
    }
    metrics_.CountWrite(mode, report.ok, seconds, report.pagePrograms);
    Note(std::string("write ") + (report.ok ? "done: " : "failed: ") + report.Summary());
    Survey();
}

void DeviceWorker::Probe()
{
    // The whole opening sequence: a device that restarted since the last
    // probe has no target selected, and one that comes may be another.
    session_.Reopen();
    const uint16_t id = session_.ChipId();
    const ChipInfo* chip = session_.Chip();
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
        CatchUp("device " + session_.Address() + " answers: " + chip->name, true);
    } else if (chip && relearn_) {
        // Not written again by itself: what failed may fail again.
        CatchUp("reading the flash again after the failed write", false);
    } else if (!chip && was) {
        Note("device " + session_.Address() + " does not answer (id " + ChipIdText(id) + ")");
        // Whatever comes back may hold something else: nothing is known until it is read.
        model_.Sync([](LabelStore& s) { s.ForgetFlash(); });
        Survey();
    }
    if (chip)
        relearn_ = false;
    CopyLinkCounters();
    if (chip && was && session_.Wear()) {
        // The last 24 hours move on: the projection with them.
        const WearFigures figures = session_.Wear()->Figures();
        std::lock_guard lock(mutex_);
        wear_ = figures;
    }
    PublishDevice();
}
