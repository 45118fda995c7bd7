/*
 * Follows a write in two ways: WriteHistory gathers what it changes and hands the store one record
 * at the end, while WriteTracker keeps a live status and publishes copies of it. Accept begins a
 * tracked write at once; Expect only notes the mode, and the first of Starting, Advanced or Ended
 * then begins it. Methods whose names end in Locked need mutex_ held by the caller. WriteHistory
 * has no lock and carries its record from Starting to Ended.
 */
#include "server/switcher/WriteObservers.h"

#include "labels/image/SlotDiff.h"
#include "labels/model/SlotTable.h"
#include "server/events/EventHub.h"
#include "server/json/JsonViews.h"
#include "server/store/StoreTime.h"

void WriteHistory::Starting(WriteMode, const ComposedLabels& labels, const FlashContents& before)
{
    // What the write changes: the names and colours the flash held against
    // the labels it writes.
    history_ = {};
    // Texts and colours are found by the binding's index i, the flash's record by its slot number.
    // Each slot goes into labels, but only a changed one into slots.
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        history_.labels.push_back({slot, labels.texts[i], labels.colours[i]});
        const HeldSlot held = HeldSlot::Of(before, slot);
        const std::optional<std::string> name =
            NameRecord::Erased(held.name) ? std::nullopt : NameRecord::Decode(held.name);
        const uint32_t colour = ColourRecord::Decode(held.colour);
        // The flash's name is compared with the storable form of the text, though the record keeps
        // the label's own. A slot without a readable name is listed as changed whatever its new
        // text.
        if (name && *name == StorableText(labels.texts[i]) && colour == labels.colours[i])
            continue;
        history_.slots.push_back({slot, name, colour, labels.texts[i], labels.colours[i]});
    }
}

void WriteHistory::Ended(const WriteReport& report)
{
    // Leaves history_ empty, so an end that had no Starting records no labels instead of those of
    // the write before.
    WriteRecord history = std::exchange(history_, {});
    if (report.heldUntil || !store_)
        return;
    history.timeMs = NowMs();
    history.mode = WriteModeName(report.mode);
    history.outcome = report.ok ? "done" : "failed";
    history.message = report.message;
    history.summary = report.Summary();
    store_->RecordWrite(history);
}

WriteTracker::WriteTracker(EventHub& hub, std::string switcher) : hub_(hub), switcher_(std::move(switcher)) {}

void WriteTracker::BeginLocked(WriteMode mode, bool automatic, const std::string& token)
{
    // Cleared so that the later steps of the same write do not begin it again. start_ is set
    // before publishing because the published duration is measured from it.
    expected_.reset();
    write_ = {};
    write_.id = ++ids_;
    write_.mode = mode;
    write_.automatic = automatic;
    write_.token = token;
    write_.state = WriteState::Running;
    start_ = Clock::now();
    PublishLocked();
}

void WriteTracker::BeginExpectedLocked()
{
    if (expected_)
        BeginLocked(*expected_, true, "");
}

WriteStatus WriteTracker::Accept(WriteMode mode, bool automatic, const std::string& token)
{
    std::lock_guard lock(mutex_);
    BeginLocked(mode, automatic, token);
    return CurrentLocked();
}

void WriteTracker::Expect(WriteMode mode)
{
    std::lock_guard lock(mutex_);
    expected_ = mode;
}

WriteStatus WriteTracker::CurrentLocked() const
{
    // The duration is computed on the copy while the write runs; afterwards the value that Ended
    // stored stands.
    WriteStatus w = write_;
    if (w.state == WriteState::Running)
        w.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return w;
}

WriteStatus WriteTracker::Current() const
{
    std::lock_guard lock(mutex_);
    return CurrentLocked();
}

void WriteTracker::PublishLocked()
{
    // Published with mutex_ held, so nothing run by this call on the same thread may call back
    // into the tracker: the mutex is not recursive.
    hub_.Publish(WriteChanged{CurrentLocked()}, switcher_);
}

void WriteTracker::Starting(WriteMode mode, const ComposedLabels&, const FlashContents&)
{
    std::lock_guard lock(mutex_);
    BeginExpectedLocked();
    write_.mode = mode; // a full write the budget held before is this one
}

void WriteTracker::Advanced(const WriteProgress& progress)
{
    std::lock_guard lock(mutex_);
    BeginExpectedLocked();
    write_.phase = PhaseName(progress.phase);
    write_.done = progress.done;
    write_.total = progress.total;
    PublishLocked();
}

void WriteTracker::Ended(const WriteReport& report)
{
    std::lock_guard lock(mutex_);
    // An expected_ still set means that no step came before this end. Writes accepted or already
    // begun go on below and are shown as held.
    if (report.heldUntil && expected_) {
        expected_.reset(); // held before it began: nothing to show but the hold
        return;
    }
    // An expected write that ends before its first step is still begun here, so it gets a number
    // and a running event before its outcome.
    BeginExpectedLocked();
    WriteStatus& w = write_;
    w.mode = report.mode;
    w.phase.clear();
    w.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    // The hold is given on the steady clock, which has no calendar time, so what remains of it is
    // added to the system clock: 90 s ahead becomes the present time plus 90 s.
    if (report.heldUntil) {
        // What it would have written stays pending: written when the budget allows.
        const auto until =
            std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(*report.heldUntil - Clock::now());
        w.state = WriteState::Held;
        w.message = "held for the flash's life until " + IsoTime(until);
        PublishLocked();
        return;
    }
    w.state = report.ok ? WriteState::Done : WriteState::Failed;
    w.message = report.message;
    w.summary = report.Summary();
    w.badPages = report.badPages;
    w.notes = report.notes;
    for (const std::string& warning : report.warnings)
        w.notes.push_back("warning: " + warning);
    if (const std::string held = report.InFlashSummary(); !held.empty())
        w.notes.push_back(held);
    for (const std::string& pages : report.pagesInDoubt)
        w.notes.push_back("may be erased (not read back since): " + pages);
    w.labelsWritten = report.labelsWritten;
    w.pagePrograms = report.pagePrograms;
    for (size_t i = 0; i < w.inFlash.size(); ++i)
        ++w.inFlash[size_t(report.inFlash[i])];
    // A write that succeeded ends with a full count: 30 of 32 becomes 32 of 32. A failed one keeps
    // the count it reached.
    if (report.ok)
        w.done = w.total = std::max(w.done, w.total);
    PublishLocked();
}
