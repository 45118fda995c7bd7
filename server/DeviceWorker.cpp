#include "server/DeviceWorker.h"

#include "labels/flows/LabelStore.h"
#include "labels/image/FlashSurvey.h"
#include "labels/image/SlotDiff.h"
#include "labels/model/LabelSetFile.h"
#include "labels/render/Picture.h"
#include "server/EventHub.h"
#include "server/JsonViews.h"
#include "server/LabelModel.h"
#include "server/store/ServerStore.h"

#include <algorithm>

namespace
{
// Every byte 0xFF: erased flash, no colour stored.
bool ColourErased(std::span<const uint8_t, ColourRecord::Size> record)
{
    return std::all_of(record.begin(), record.end(), [](uint8_t byte) { return byte == 0xFF; });
}

// What a write changes: the names and colours the flash held (before the
// write) against the labels it writes.
WriteRecord HistoryOf(const FlashContents& flash, const ComposedLabels& labels)
{
    WriteRecord history;
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        history.labels.push_back({slot, labels.texts[i], labels.colours[i]});
        const HeldSlot held = HeldSlot::Of(flash, slot);
        const std::optional<std::string> name =
            NameRecord::Erased(held.name) ? std::nullopt : NameRecord::Decode(held.name);
        const uint32_t colour = ColourRecord::Decode(held.colour);
        if (name && *name == StorableText(labels.texts[i]) && colour == labels.colours[i])
            continue;
        history.slots.push_back({slot, name, colour, labels.texts[i], labels.colours[i]});
    }
    return history;
}
} // namespace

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

SessionResult DeviceWorker::Start(const WorkerOptions& options, std::string& explanation)
{
    options_ = options;
    const bool configured = !options_.session.address.empty();
    const SessionResult result = configured ? session_.Open(options_.session) : SessionResult::NoChip;
    explanation = configured ? session_.Explanation() : NoDeviceConfigured;
    if (result != SessionResult::Connected && result != SessionResult::NoChip)
        return result;
    survey_ = {};
    survey_.problem = "the flash has not been read yet";
    if (!configured) {
        Note(explanation + ": nothing is sent until an administrator sets its address");
    } else if (result == SessionResult::Connected) {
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
    if (reading && !writeFirst)
        session_.Abandon();
    bool abandoned = false;
    if (writeFirst) {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, options_.stopWriteLimit, [this] { return threadEnded_; })) {
            lock.unlock();
            abandoned = true;
            Note("the write of the stop has not ended after " + std::to_string(options_.stopWriteLimit.count()) +
                 " ms: it is abandoned");
            session_.Abandon();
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
}

std::vector<int> DeviceWorker::UnwrittenEdits()
{
    std::vector<int> slots;
    model_.Read([&](LabelDocument& store, const FlashContents& known) {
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
    model_.Read([&](LabelDocument& store, const FlashContents&) {
        for (int slot : slots)
            lines.push_back("  slot " + std::to_string(slot) + ", " + SourceCaption(slot) + ": \"" +
                            store.Labels().Text(slot) + "\" " + ColourText(store.Labels().Colour(slot)));
    });
    Note("stopping: " + why + "; " + std::to_string(slots.size()) + (slots.size() == 1 ? " edit is" : " edits are") +
         (store_ ? std::string(" not written; the database keeps ") + (slots.size() == 1 ? "it" : "them") +
                       " for the next start:"
                 : std::string(" not written and lost:")));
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
            std::string address;
            int port = 0;
            if (options_.addressSource && options_.addressSource(address, port) &&
                (address != options_.session.address || port != options_.session.port))
                Readdress(address, port);
            else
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

Refusal DeviceWorker::Write(WriteMode mode, WriteStatus& accepted, bool byPerson, const std::string& token)
{
    {
        std::lock_guard lock(mutex_);
        if (const Refusal refusal = RefusalLocked(); refusal != Refusal::None)
            return refusal;
        BeginWriteLocked(mode, false, token);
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
    const ExchangeCounters counters = session_.Counters();
    std::lock_guard lock(mutex_);
    link_ = counters;
}

void DeviceWorker::LookUpAddress()
{
    {
        std::lock_guard lock(mutex_);
        probeSoon_ = false;
        nextProbe_ = Clock::now();
    }
    wake_.notify_all();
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
    d.configured = !d.address.empty();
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
    d.silentSince = silentSince_;
    d.atSilence = atSilence_;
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

void DeviceWorker::BeginWriteLocked(WriteMode mode, bool automatic, const std::string& token)
{
    busy_ = true;
    write_ = {};
    write_.id = ++writeIds_;
    write_.mode = mode;
    write_.automatic = automatic;
    write_.token = token;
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
    return device.address + ":" + std::to_string(device.port) + (device.connected ? " connected " : " absent ") +
           (device.silentSince ? "silent " : "") + FlashStateName(device.flash) + " " + device.flashProblem;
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

// What the worker does on the device: writes, reads, snapshots and the
// health probe, each run on its thread.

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
        LabelDocument::Snapshot now;
        model_.Read([&](LabelDocument& document, const FlashContents&) { now = document.Revisions(); });
        *result = SyncReadBack(&now).message;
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
        // A store of its own: what it reads changes nothing of the label set.
        LabelStore flash;
        const FlowResult read = session_.Run([&](DataFlashEngine& engine) {
            FlowObserver quiet;
            return flash.ReadFlash(engine, quiet);
        });
        if (!read) {
            result->failure = read.message;
            return;
        }
        LabelStyle style;
        model_.Read([&](LabelDocument& document, const FlashContents&) { style = document.Labels().Style(); });
        // The names it holds, cut as the labels' style cuts them.
        flash.Labels().SetStyle(style, EditOrigin::ReadBack);
        flash.Render();
        for (const SlotBinding& binding : SlotBindings)
            result->tiles.push_back(FlashTile(flash.Document(), flash.Flash(), binding.Slot));
    });
    if (refusal == Refusal::None) {
        tiles = std::move(result->tiles);
        failure = result->failure;
    }
    return refusal;
}

void DeviceWorker::ApplyRecords(LabelDocument& document, const LabelDocument::Snapshot* since)
{
    // Sources edited since `since` keep their edits, and stay apart from what
    // the flash was last known to hold. So does a source whose record is
    // erased while the store knows its label (a write that erased and
    // stopped): the flash lost it, the label is not lost.
    LabelDocument::Snapshot guard = since ? *since : document.Revisions();
    std::array<std::optional<StoredLabel>, 256> stored;
    if (store_)
        stored = store_->Labels();
    const LabelFlashImage& records = flash_.Image();
    std::array<bool, BoundSlotCount> kept{};
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        const uint64_t revision = document.Labels().Revision(slot);
        kept[i] = guard.revisions[i] != revision;
        // (An erased colour record reads as 0xFFFFFFFF: a colour like any
        // other to a label that holds it.)
        const std::optional<StoredLabel>& known = stored[size_t(slot)];
        if (!kept[i] && known &&
            (NameRecord::Erased(records.NameRecordOf(slot)) ||
             (ColourErased(records.ColourRecordOf(slot)) && records.ColourOf(slot) != known->colour))) {
            kept[i] = true;
            guard.revisions[i] = revision + 1;
        }
    }
    document.ApplyRecords(records, &guard);
    std::vector<SlotLabel> written;
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        if (kept[i])
            continue;
        synced_.revisions[i] = document.Labels().Revision(slot);
        written.push_back({slot, document.Labels().Text(slot), document.Labels().Colour(slot)});
    }
    if (store_)
        model_.Written(std::move(written));
}

void DeviceWorker::SetStore(SwitcherStore* store)
{
    store_ = store;
}

void DeviceWorker::Restored(const std::vector<int>& pending)
{
    // The labels restored from the store that the flash held when they were
    // committed: what the flash holds now replaces them (another program may
    // have written it). The pending ones stay edits.
    model_.Read([&](LabelDocument& document, const FlashContents&) {
        for (size_t i = 0; i < SlotBindings.size(); ++i)
            if (std::find(pending.begin(), pending.end(), SlotBindings[i].Slot) == pending.end())
                synced_.revisions[i] = document.Labels().Revision(SlotBindings[i].Slot);
    });
}

FlowResult DeviceWorker::SyncReadBack(const LabelDocument::Snapshot* since)
{
    const FlowResult read = session_.Run([&](DataFlashEngine& engine) {
        FlowObserver quiet;
        FlowResult records = flash_.ReadRecords(engine, quiet);
        // The bitmap pages not known yet, so that every label's state is known
        // (a write of what changed would read them first anyway).
        if (records && !flash_.Transfer().LearnBitmaps(engine, quiet))
            Note("the bitmap region could not be read; the labels' states stay unknown");
        return records;
    });
    model_.Sync(
        [&](LabelDocument& document) {
            if (read)
                ApplyRecords(document, since);
        },
        flash_.Contents());
    CopyLinkCounters();
    Survey();
    return read;
}

void DeviceWorker::CatchUp(const std::string& note, bool resume)
{
    if (!note.empty())
        Note(note);
    LoadWear();
    LabelDocument::Snapshot since;
    model_.Read([&](LabelDocument&, const FlashContents&) { since = synced_; });
    const FlowResult read = SyncReadBack(&since);
    if (read && resume)
        ResumeAutoWrite();
}

bool DeviceWorker::AutoWriteMay()
{
    int replaced = 0, recordForms = 0;
    model_.Read([&](LabelDocument& store, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            if (store.Labels().HoldsPlaceholder(binding.Slot) && HoldsPicture(known, binding.Slot) &&
                store.StateOf(binding.Slot, known) == LabelState::Pending)
                ++replaced;
            else if (store.NameMayBeRecordForm(binding.Slot, known))
                ++recordForms;
    });
    if (replaced == 0 && recordForms == 0)
        return true;
    // Such a picture is all that is left of its label (a write that erased
    // the names stopped, or a text beyond Latin-1 that no database here
    // knows): only someone who gives the text, or asks for the write,
    // replaces it.
    if (replaced)
        Note("auto-write waits: it would replace the pictures of " + std::to_string(replaced) +
             (replaced == 1 ? " source" : " sources") +
             " with the placeholder \"Name\" (the flash holds no name for them); give their texts, or write");
    if (recordForms)
        Note("auto-write waits: it would replace the pictures of " + std::to_string(recordForms) +
             (recordForms == 1 ? " source" : " sources") +
             " with their names as the records hold them, '?' for characters a name record cannot hold (the "
             "pictures show other texts); give their texts, or write");
    return false;
}

void DeviceWorker::ResumeAutoWrite()
{
    if (options_.autoWriteMs <= 0)
        return;
    // Labels someone gave a text; a placeholder is not resumed on its own
    // (a flash never written stays as it is until someone edits or writes).
    int pending = 0;
    model_.Read([&](LabelDocument& store, const FlashContents& known) {
        for (const SlotBinding& binding : SlotBindings)
            pending += !store.Labels().HoldsPlaceholder(binding.Slot) &&
                               store.StateOf(binding.Slot, known) == LabelState::Pending
                           ? 1
                           : 0;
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
    const FlashSurvey survey = SurveyFlash(flash_.Contents());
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
        wear->LoadLedger(); // the notes of a ledger not to trust come with the next write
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
    if (!wear || !flash_.Transfer().HoldsRecords())
        return std::nullopt;
    if (!budget_)
        budget_.emplace(options_.budget, wear->Chip().endurance);
    WriteMode mode = WriteMode::Changed;
    {
        std::lock_guard lock(mutex_);
        if (owed_)
            mode = owedMode_;
    }
    LabelDocument::Prepared prepared;
    model_.Sync([&](LabelDocument& document) { prepared = document.Prepare(); }, flash_.Contents());
    flash_.Compose(prepared.labels);
    const std::optional<std::vector<int32_t>> erases = flash_.Transfer().PlannedErases(mode);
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
    WriteProgress progress(*this);
    WriteReport report;
    report.mode = mode;
    const ExchangeCounters before = session_.Counters();
    // The records first when the buffers do not hold them: a flow of its own,
    // begun as every flow is, with the target selected again.
    const FlowResult records =
        flash_.Transfer().HoldsRecords()
            ? FlowResult{}
            : session_.Run([&](DataFlashEngine& engine) { return flash_.ReadRecords(engine, progress); });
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
    LabelDocument::Prepared prepared;
    model_.Sync(
        [&](LabelDocument& document) {
            {
                std::lock_guard lock(mutex_);
                dirty_ = false; // what is edited from here on is for the next write
            }
            if (records)
                prepared = document.Prepare();
        },
        flash_.Contents());
    WriteRecord history;
    session_.Run([&](DataFlashEngine& engine) {
        if (!records) {
            report.message = records.message;
            return;
        }
        history = HistoryOf(flash_.Contents(), prepared.labels);
        flash_.Compose(prepared.labels);
        report = flash_.Write(engine, mode, progress);
        if (report.ok) {
            const FlowResult readBack = flash_.ReadRecords(engine, progress);
            report.readBack = readBack.Ok();
            report.message = readBack.message;
        }
        model_.Sync(
            [&](LabelDocument& document) {
                if (report.readBack)
                    ApplyRecords(document, &prepared.since);
            },
            flash_.Contents());
    });
    CopyLinkCounters();
    relearn_ = !report.ok; // what does the flash hold now?
    const ExchangeCounters after = session_.Counters();
    cutByAbsence_ = relearn_ && after.writeFailures + after.readFailures > before.writeFailures + before.readFailures;
    CountWear(report);
    if (store_) {
        // In the history before the write is said to have ended.
        history.timeMs = NowMs();
        history.mode = WriteModeName(mode);
        history.outcome = report.ok ? "done" : "failed";
        history.message = report.message;
        history.summary = report.Summary();
        store_->RecordWrite(history);
    }

    double seconds = 0;
    {
        std::lock_guard lock(mutex_);
        WriteStatus& w = write_;
        w.state = report.ok ? WriteState::Done : WriteState::Failed;
        w.phase.clear();
        w.message = report.message;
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

bool DeviceWorker::OpenSession()
{
    const SessionResult result = session_.Open(options_.session);
    if (result == SessionResult::Connected || result == SessionResult::NoChip) {
        openFailure_.clear();
        return true;
    }
    // Asked again at every probe (another program may hold the lock): said once.
    if (const std::string why = session_.Explanation(); why != openFailure_) {
        openFailure_ = why;
        Note(why + "; trying again every " + std::to_string(options_.probeMs) + " ms");
    }
    return false;
}

void DeviceWorker::Readdress(const std::string& address, int port)
{
    Note("device " + address + ", UDP port " + std::to_string(port) + ", as the configuration now says");
    {
        std::lock_guard lock(mutex_);
        options_.session.address = address;
        options_.session.port = port;
        chip_ = nullptr;
        chipId_ = 0;
        wear_.reset();
        silentSince_.reset(); // another device, another link
        owed_ = false;
        SetHoldLocked(std::nullopt);
    }
    budget_.reset(); // the next chip's
    // Another device: nothing of what the last one's flash held is known of it.
    flash_.Forget();
    model_.Sync([](LabelDocument&) {}, flash_.Contents());
    Survey();
    openFailure_.clear();
    // The last device's link closes; the new one is opened and probed.
    if (OpenSession())
        Probe();
    else
        PublishDevice();
}

void DeviceWorker::Probe()
{
    if (options_.session.address.empty())
        return; // no device configured: nothing is sent anywhere
    if (!session_.HasLink() && !OpenSession()) {
        PublishDevice();
        return;
    }
    // The whole opening sequence: a device that restarted since the last
    // probe has no target selected, and one that comes may be another.
    const ExchangeCounters before = session_.Counters();
    session_.Reopen();
    const uint16_t id = session_.ChipId();
    const ChipInfo* chip = session_.Chip();
    // Silent: its target selection went unanswered (not a device that
    // answers without a recognised chip).
    const bool silent = !chip && session_.Counters().writeFailures > before.writeFailures;
    bool was;
    {
        std::lock_guard lock(mutex_);
        was = chip_ != nullptr;
        chip_ = chip;
        chipId_ = id;
        if (!silent) {
            silentSince_.reset();
        } else if (!silentSince_) {
            silentSince_ = std::chrono::system_clock::now();
            atSilence_ = before;
        }
    }
    if (chip && !was) {
        // Back (or there for the first time): what it holds now, except for
        // the sources edited since the flash was last known.
        CatchUp("device " + session_.Address() + " answers: " + chip->name, true);
    } else if (chip && relearn_) {
        // Not written again by itself: what failed may fail again. A write
        // the device's absence cut is resumed, as when the device comes back.
        CatchUp(cutByAbsence_ ? "device " + session_.Address() + " answers again after the write its absence cut"
                              : "reading the flash again after the failed write",
                cutByAbsence_);
    } else if (!chip && was) {
        Note("device " + session_.Address() + " does not answer (id " + ChipIdText(id) + ")");
        // Whatever comes back may hold something else: nothing is known until it is read.
        flash_.Forget();
        model_.Sync([](LabelDocument&) {}, flash_.Contents());
        Survey();
    }
    if (chip)
        relearn_ = cutByAbsence_ = false;
    CopyLinkCounters();
    if (chip && was && session_.Wear()) {
        // The last 24 hours move on: the projection with them.
        const WearFigures figures = session_.Wear()->Figures();
        std::lock_guard lock(mutex_);
        wear_ = figures;
    }
    PublishDevice();
}
