/*
 * Applies changes to one label document under a mutex, then tells the store and the event hub what
 * changed. A listener on the document notes the touched slots; Flush, run before the mutex is
 * released, turns those notes into a queued store change and into events. The caller then waits in
 * Await with the mutex free, where one waiting thread commits for the others. Sync is the device
 * worker's way in and also replaces known_, against which labels are judged written or pending.
 * The commit mutex is taken after the model mutex or alone, not the other way round.
 */
#include "server/switcher/LabelModel.h"

#include "labels/image/FlashSurvey.h"
#include "server/events/EventHub.h"
#include "server/json/JsonViews.h"
#include "server/store/ServerStore.h"

#include <algorithm>
#include <array>
#include <span>

LabelModel::LabelModel(EventHub& hub, std::string switcher)
    : hub_(hub), switcher_(std::move(switcher)), known_(LabelFlashImage{})
{
    // The listener takes no lock, as the document is changed under mutex_ already. The map holds
    // one entry per slot, so a slot edited twice within one access gives one stored value and one
    // event, with the later origin.
    listener_ = document_.Labels().Subscribe([this](const LabelEvent& event) {
        switch (event.kind) {
        case LabelEvent::Kind::Text:
        case LabelEvent::Kind::Colour: changed_[event.slot] = event.origin; break;
        case LabelEvent::Kind::Style: styleChanged_ = true; break;
        case LabelEvent::Kind::Settled: break;
        }
    });
}

LabelModel::~LabelModel()
{
    document_.Labels().Unsubscribe(listener_);
}

void LabelModel::SetEditHook(std::function<void(EditPace)> hook)
{
    std::lock_guard lock(mutex_);
    editHook_ = std::move(hook);
}

void LabelModel::SetFeeds(const TslFeeds* feeds)
{
    std::lock_guard lock(mutex_);
    feeds_ = feeds;
}

// Takes no lock itself: Flush reaches it through ViewOf with mutex_ held, and locking that mutex
// again on the same thread would be undefined. The same goes for FollowOf.
std::optional<LabelFeed> LabelModel::FeedOf(int slot) const
{
    return feeds_ ? feeds_->Of(slot) : std::nullopt;
}

void LabelModel::SetFollows(const FollowMarks* follows)
{
    std::lock_guard lock(mutex_);
    follows_ = follows;
}

std::optional<LabelFollow> LabelModel::FollowOf(int slot) const
{
    return follows_ ? follows_->Of(slot) : std::nullopt;
}

LabelView LabelModel::ViewOf(LabelDocument& document, const FlashContents& known, int slot, bool bitmap) const
{
    LabelView view = ViewOfLabel(document, known, slot, bitmap);
    view.feed = FeedOf(slot);
    view.follow = FollowOf(slot);
    return view;
}

void LabelModel::SetPrepareHook(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    prepareHook_ = std::move(hook);
}

void LabelModel::Read(const Access& access)
{
    std::lock_guard lock(mutex_);
    document_.Render();
    access(document_, known_);
}

void LabelModel::SetStore(SwitcherStore* store)
{
    std::lock_guard lock(mutex_);
    store_ = store;
    // The base for the next style change, which is queued as a pair of old and new JSON.
    style_ = JsonText(StyleJson(document_.Labels().Style()));
}

struct LabelModel::Queued {
    StoreChange change;
    std::shared_ptr<Ticket> ticket;
};

Outcome LabelModel::Edit(const Access& edit, const ChangeSource* source, EditPace pace)
{
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        try {
            edit(document_, known_);
        } catch (...) {
            // The edit may have changed some labels before it threw. They stay in the document, so
            // their events and store change still go out; no one waits for this ticket.
            Flush(source, pace); // queued: stored with the next group
            throw;
        }
        ticket = Flush(source, pace);
    }
    return Await(ticket);
}

Outcome LabelModel::Exclusive(const Access& step)
{
    std::shared_ptr<Ticket> ticket;
    {
        // mutex_ stays held through the waits below, which cannot deadlock: a running committer
        // needs commitMutex_ to finish, not mutex_.
        std::lock_guard lock(mutex_);
        // No edit is queued while the lock is held: the queue only empties.
        std::unique_lock commitLock(commitMutex_);
        while (committing_ || !queue_.empty()) {
            if (committing_) {
                committed_.wait(commitLock);
                continue;
            }
            // Taken before the commit, which empties the queue. After a failure the changes are
            // back in the queue under new tickets, so looping on would retry without end; the old
            // ticket still tells the result.
            const std::shared_ptr<Ticket> last = queue_.back().ticket;
            CommitGroup(commitLock);
            if (!last->stored)
                return Failure{FailureKind::Failed, "the edits before it could not be stored: " + last->why};
        }
        // Queue, called by the Flush below, locks commitMutex_ itself. The queue stays empty
        // meanwhile because adding to it needs mutex_.
        commitLock.unlock();
        try {
            step(document_, known_);
        } catch (...) {
            Flush();
            throw;
        }
        ticket = Flush();
    }
    return Await(ticket);
}

void LabelModel::Sync(const std::function<void(LabelDocument& document)>& step, const FlashContents& held)
{
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        try {
            step(document_);
        } catch (...) {
            // What the flash holds is a fact whether or not the step succeeded, so it is published
            // on this path too.
            known_ = held;
            Flush();
            throw;
        }
        // Set before Flush, so that the views in the events compare the labels with the new
        // contents.
        known_ = held;
        ticket = Flush();
    }
    // What the device holds: a commit that fails keeps it queued, stored
    // with the next change; the worker has no one to tell.
    static_cast<void>(Await(ticket));
}

void LabelModel::Written(std::vector<SlotLabel> labels)
{
    written_.insert(written_.end(), labels.begin(), labels.end());
}

void LabelModel::KeepTslTexts(std::vector<TslKeptText> texts)
{
    tslTexts_.insert(tslTexts_.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

SwitcherStore* LabelModel::Store()
{
    std::lock_guard lock(mutex_);
    return store_;
}

namespace
{
// Every byte 0xFF: erased flash, no colour stored.
bool ColourErased(std::span<const uint8_t, ColourRecord::Size> record)
{
    return std::all_of(record.begin(), record.end(), [](uint8_t byte) { return byte == 0xFF; });
}
} // namespace

LabelDocument::Prepared LabelModel::Prepare(const DeviceFlash& flash)
{
    LabelDocument::Prepared prepared;
    Sync(
        [&](LabelDocument& document) {
            if (prepareHook_)
                prepareHook_(); // what is edited from here on is for the next write
            prepared = document.Prepare();
        },
        flash.Contents());
    return prepared;
}

void LabelModel::Settle(const DeviceFlash& flash, const LabelDocument::Snapshot* since)
{
    Sync(
        [&](LabelDocument& document) {
            if (!since)
                return;
            // A copy, because entries are altered below to make a label count as edited.
            LabelDocument::Snapshot guard = *since;
            std::array<std::optional<StoredLabel>, 256> stored;
            if (store_)
                stored = store_->Labels();
            const LabelFlashImage& records = flash.Image();
            std::array<bool, BoundSlotCount> kept{};
            for (size_t i = 0; i < SlotBindings.size(); ++i) {
                const int slot = SlotBindings[i].Slot;
                const uint64_t revision = document.Labels().Revision(slot);
                // A revision that moved since the snapshot means a newer edit, which the older
                // record must not overwrite.
                kept[i] = guard.revisions[i] != revision;
                // (An erased colour record reads as 0xFFFFFFFF: a colour like
                // any other to a label that holds it.)
                const std::optional<StoredLabel>& known = stored[size_t(slot)];
                if (!kept[i] && known &&
                    (NameRecord::Erased(records.NameRecordOf(slot)) ||
                     (ColourErased(records.ColourRecordOf(slot)) && records.ColourOf(slot) != known->colour))) {
                    kept[i] = true;
                    // Any value other than the current revision makes the label look edited to
                    // ApplyRecords. With both at 7, the guard becomes 8 and the erased record is
                    // not taken over.
                    guard.revisions[i] = revision + 1;
                }
            }
            document.ApplyRecords(records, &guard);
            std::vector<SlotLabel> written;
            for (size_t i = 0; i < SlotBindings.size(); ++i) {
                const int slot = SlotBindings[i].Slot;
                if (kept[i])
                    continue;
                // Read after ApplyRecords, which may itself move the revision. Slots that were
                // kept retain their old synced revision, so UnwrittenEdits can still find them.
                synced_.revisions[i] = document.Labels().Revision(slot);
                written.push_back({slot, document.Labels().Text(slot), document.Labels().Colour(slot)});
            }
            // Without a store Queue returns before it empties written_, so the list would grow
            // with every settle.
            if (store_)
                Written(std::move(written));
        },
        flash.Contents());
}

LabelDocument::Snapshot LabelModel::Synced()
{
    std::lock_guard lock(mutex_);
    return synced_;
}

void LabelModel::Restored(const std::vector<int>& pending)
{
    std::lock_guard lock(mutex_);
    // A slot not listed as pending counts as in step with the flash at its present revision; a
    // listed one keeps its old mark and so still shows as an edit.
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        if (std::find(pending.begin(), pending.end(), SlotBindings[i].Slot) == pending.end())
            synced_.revisions[i] = document_.Labels().Revision(SlotBindings[i].Slot);
}

std::vector<int> LabelModel::UnwrittenEdits()
{
    std::lock_guard lock(mutex_);
    document_.Render();
    std::vector<int> slots;
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        // Both tests are needed. A label edited and then changed back has a new revision yet
        // matches the flash, and one that differs from the flash without an edit has an unchanged
        // revision.
        if (document_.Labels().Revision(slot) != synced_.revisions[i] &&
            document_.StateOf(slot, known_) != LabelState::Written)
            slots.push_back(slot);
    }
    return slots;
}

PendingLabels LabelModel::Pending()
{
    std::lock_guard lock(mutex_);
    document_.Render();
    PendingLabels pending;
    for (const SlotBinding& binding : SlotBindings) {
        const bool placeholder = document_.Labels().HoldsPlaceholder(binding.Slot);
        const bool unwritten = document_.StateOf(binding.Slot, known_) == LabelState::Pending;
        if (unwritten && !placeholder)
            ++pending.given;
        // An unwritten placeholder counts here only while the flash holds a picture for its slot.
        if (unwritten && placeholder && HoldsPicture(known_, binding.Slot))
            ++pending.placeholders;
        else if (document_.NameMayBeRecordForm(binding.Slot, known_))
            ++pending.recordForms;
    }
    return pending;
}

// Must be called without mutex_, or every edit would stall behind the disk. No ticket means there
// was nothing to store, which is a success.
Outcome LabelModel::Await(const std::shared_ptr<Ticket>& ticket)
{
    if (!ticket)
        return {};
    std::unique_lock lock(commitMutex_);
    // A ticket that is not done while no commit runs still has its change in queue_, so the group
    // this thread takes is sure to include it. The loop also covers spurious wake-ups.
    while (!ticket->done) {
        if (committing_)
            committed_.wait(lock);
        else
            CommitGroup(lock);
    }
    if (!ticket->stored)
        return Failure{FailureKind::Failed, "the edit could not be stored: " + ticket->why};
    return {};
}

void LabelModel::CommitGroup(std::unique_lock<std::mutex>& lock)
{
    std::vector<Queued> group;
    group.swap(queue_);
    // Set before the lock is released, so that one group at a time is in the store and groups keep
    // their order. Edits made meanwhile go into the now empty queue_.
    committing_ = true;
    lock.unlock();
    std::vector<StoreChange> changes;
    changes.reserve(group.size());
    for (const Queued& queued : group)
        changes.push_back(queued.change);
    // The changes were copied, not moved, out of the group: a failed commit has to put them back
    // whole.
    const Outcome stored = store_->CommitAll(changes);
    lock.lock();
    committing_ = false;
    for (Queued& queued : group) {
        queued.ticket->done = true;
        queued.ticket->stored = stored.Ok();
        queued.ticket->why = stored ? "" : stored.Why().reason;
    }
    if (!stored) {
        // Each request of the group is answered 500; their changes stay in
        // memory, pending, and go first in the next group.
        for (Queued& queued : group)
            queued.ticket = std::make_shared<Ticket>();
        // They go to the front because whatever was queued during the commit is newer: with 1 and
        // 2 failed and 3 queued meanwhile, the order is 1, 2, 3.
        queue_.insert(queue_.begin(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    }
    // All are woken: some find their ticket done, and one of the rest has to become the next
    // committer.
    committed_.notify_all();
}

namespace
{
// The audit's name of an edit's origin.
std::string AuditOrigin(EditOrigin origin)
{
    switch (origin) {
    case EditOrigin::ReadBack: return "device";
    case EditOrigin::File: return "csv";
    default: return OriginName(origin);
    }
}
} // namespace

// Turns the notes of the listener into one store change. It leaves changed_ and styleChanged_
// alone, since Flush still needs them for the events.
std::shared_ptr<LabelModel::Ticket> LabelModel::Queue(const ChangeSource* source)
{
    if (!store_) {
        tslTexts_.clear(); // nowhere to keep them
        return nullptr;
    }
    StoreChange change;
    for (const auto& [slot, origin] : changed_) {
        // The placeholder is no one's label: nothing to keep.
        if (document_.Labels().HoldsPlaceholder(slot))
            continue;
        LabelValue value{slot, document_.Labels().Text(slot), document_.Labels().Colour(slot), {}, false};
        value.fromDevice = origin == EditOrigin::ReadBack;
        // A label read back from the device is not credited to the caller, even when a source is
        // given.
        if (source && !value.fromDevice)
            value.source = *source;
        else
            value.source.origin = AuditOrigin(origin);
        // A router's name: the audit names the router, the port, and what the label cannot show.
        if (const std::optional<LabelFollow> follow = FollowOf(slot); follow && origin == EditOrigin::Router)
            value.source.client =
                DescribeFollow(*follow) + (follow->cut.empty() ? "" : "; the label cuts \"" + follow->cut + "\"");
        change.values.push_back(std::move(value));
    }
    change.styleSource = source ? *source : ChangeSource{};
    change.styleSource.origin = "style";
    if (styleChanged_) {
        std::string style = JsonText(StyleJson(document_.Labels().Style()));
        // style_ moves on when the change is queued, not when it is stored, so successive changes
        // chain: A to B, then B to C, even while the first still waits.
        change.style.emplace(style_, style);
        style_ = std::move(style);
    }
    change.written = std::move(written_);
    written_.clear();
    change.tslTexts = std::move(tslTexts_);
    tslTexts_.clear();
    if (change.values.empty() && !change.style && change.written.empty() && change.tslTexts.empty())
        return nullptr;
    auto ticket = std::make_shared<Ticket>();
    // Taken with mutex_ still held, which is what gives the queue the order of the edits.
    std::lock_guard lock(commitMutex_);
    queue_.push_back({std::move(change), ticket});
    return ticket;
}

std::shared_ptr<LabelModel::Ticket> LabelModel::Flush(const ChangeSource* source, EditPace pace)
{
    // With no label or style changed there may still be written labels or TSL texts to store, but
    // no event to send.
    if (changed_.empty() && !styleChanged_)
        return Queue(source);
    // The events below go out before this change is committed. If the commit fails, their
    // receivers have still seen the label, which stays in memory.
    std::shared_ptr<Ticket> ticket = Queue(source);
    document_.Render();
    bool unwritten = styleChanged_;
    // A change made through a token names it; what the device held, none.
    if (styleChanged_) {
        StyleChanged style{document_.Labels().Style(), std::nullopt};
        if (source)
            style.token = source->token;
        hub_.Publish(std::move(style), switcher_);
    }
    for (const auto& [slot, origin] : changed_) {
        LabelChanged label{ViewOf(document_, known_, slot, true), origin, std::nullopt};
        if (source && origin != EditOrigin::ReadBack)
            label.token = source->token;
        hub_.Publish(std::move(label), switcher_);
        // A flush of read-back labels alone does not call the edit hook, as the flash holds those
        // already; a single label of another origin is enough to call it.
        unwritten = unwritten || origin != EditOrigin::ReadBack;
    }
    // The style's controls change it in steps: its write waits for the last.
    if (styleChanged_)
        pace = EditPace::Quiet;
    changed_.clear();
    styleChanged_ = false;
    if (unwritten && editHook_)
        editHook_(pace);
    return ticket;
}
