#pragma once
#include "labels/flows/WriteFlow.h"
#include "labels/image/FlashContents.h"
#include "labels/model/LabelDocument.h"
#include "platform/Result.h"
#include "server/events/ServerEvents.h"
#include "server/routers/FollowMarks.h"
#include "server/switcher/AutoWritePolicy.h"
#include "server/tsl/TslFeeds.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class EventHub;
class SwitcherStore;
struct ChangeSource;
struct SlotLabel;
struct StoreChange;
struct TslKeptText;

// The label document behind the model mutex, and what the flash holds as
// the device worker last published it. It is the labels' side of the
// worker's flows (WriteDocument): a write prepares its labels here and
// settles the records it read back here, as does every read of the worker.
// Every label that an edit changes goes out
// as a "label" event (and a change of style as a "style" event) before the
// lock is released, so the events keep the order of the changes. See
// LabelService.h for who may touch what.
//
// The group commit: an edit is applied and queued for the store under the
// lock (so the queue and the audit keep the order of the edits), then the
// lock is released and the edit waits for its commit. The first waiter that
// finds no commit running becomes the committer: it takes every change
// queued at that moment and stores them in one transaction, then wakes the
// others; those whose change is not stored yet go on waiting (one of them
// commits the next group). Edits go on meanwhile, so clients queue behind
// one sync of the disk, not one each.
class LabelModel : public WriteDocument
{
  public:
    using Access = std::function<void(LabelDocument& document, const FlashContents& known)>;

    // `switcher`: the name its events carry.
    explicit LabelModel(EventHub& hub, std::string switcher = DefaultSwitcher);
    ~LabelModel();
    LabelModel(const LabelModel&) = delete;
    LabelModel& operator=(const LabelModel&) = delete;

    const std::string& SwitcherName() const { return switcher_; }

    // `access` under the lock, with every label rendered.
    void Read(const Access& access);
    // `edit` under the lock; then what it changed committed to the store
    // (with `source`: who made it; else named by the edit's origin) and
    // the events. Failed when the commit failed: the change stays in
    // memory, pending, and is committed with the next one. `pace`: how soon
    // the server may write it by itself (a change of the style always waits
    // for the quiet period).
    Outcome Edit(const Access& edit, const ChangeSource* source = nullptr, EditPace pace = EditPace::AtOnce);
    // `step` under the lock once every change queued before it is stored
    // (Failed when that commit failed and `step` did not run); then its
    // changes as Edit's. For the restore of the database.
    Outcome Exclusive(const Access& step);
    // For the device worker: `step` under the lock, then a copy of `held`
    // (what its flash side knows the flash holds) published as what the
    // flash holds, then the events.
    void Sync(const std::function<void(LabelDocument& document)>& step, const FlashContents& held);
    // From a Sync step (under the lock): the flash holds these labels; the
    // store learns it in order with the edits.
    void Written(std::vector<SlotLabel> labels);
    // From an edit (under the lock): TSL's last texts, stored in the
    // edit's own transaction (none: in none, as without a store).
    void KeepTslTexts(std::vector<TslKeptText> texts);
    // The store every change is committed to (none: nowhere).
    SwitcherStore* Store();

    // The worker's side of a write, under the lock: every label rendered and
    // composed (the prepare hook told first), and the flash side's contents
    // published as what the flash holds.
    LabelDocument::Prepared Prepare(const DeviceFlash& flash) override;
    // Under the lock: the records the flash side read into the document,
    // except for the sources edited since `since` (when given), and except
    // for a source whose record is erased while the store knows its label
    // (a write that erased and stopped: the flash lost it, the label is not
    // lost); those the flash now holds marked written. Then the flash side's
    // contents published, and the events.
    void Settle(const DeviceFlash& flash, const LabelDocument::Snapshot* since) override;
    // The revisions that match what the flash was last read or written as.
    LabelDocument::Snapshot Synced();
    // The labels restored from the store that the flash held when they were
    // committed: the next read of the flash replaces them (another program
    // may have written it). The pending ones stay edits.
    void Restored(const std::vector<int>& pending);
    // The sources edited since the flash was last known to hold them.
    std::vector<int> UnwrittenEdits();
    // What is pending, as the auto-write policy weighs it.
    PendingLabels Pending();

    // Where every change is committed before Edit returns (none: nowhere).
    // The style as it stands is taken as the one committed.
    void SetStore(SwitcherStore* store);

    // Called under the lock after an edit that the flash does not hold yet
    // (any origin but the read-back), with its pace, and as a write prepares
    // its labels.
    void SetEditHook(std::function<void(EditPace)> hook);
    void SetPrepareHook(std::function<void()> hook);

    // Which TSL input and display named each label, as the TSL input that
    // feeds this document keeps them (none: no input feeds it). Part of a
    // label's view, in the events as in the answers.
    void SetFeeds(const TslFeeds* feeds);
    // Under the lock (in an access or edit): the feed of `slot`'s label.
    std::optional<LabelFeed> FeedOf(int slot) const;
    // Which router each label follows, as the router follow that drives this
    // document keeps them (none: no router). Part of a label's view; a hand
    // edit of a following label's text is refused.
    void SetFollows(const FollowMarks* follows);
    // Under the lock: the router `slot`'s label follows.
    std::optional<LabelFollow> FollowOf(int slot) const;
    // Under the lock: the label's view with its feed and its follow.
    LabelView ViewOf(LabelDocument& document, const FlashContents& known, int slot, bool bitmap) const;

  private:
    // One change queued for the store, and whether it is stored.
    struct Ticket {
        bool done = false;
        bool stored = false;
        std::string why;
    };
    struct Queued;

    // Under the lock: the changes queued for the store, then the events.
    // The ticket to wait for (none: nothing to store).
    std::shared_ptr<Ticket> Flush(const ChangeSource* source = nullptr, EditPace pace = EditPace::AtOnce);
    std::shared_ptr<Ticket> Queue(const ChangeSource* source);
    // Without the lock: until the ticket's change is stored, as the
    // committer when none runs. False with `failure` when it failed.
    Outcome Await(const std::shared_ptr<Ticket>& ticket);
    // With the commit lock held: one group stored.
    void CommitGroup(std::unique_lock<std::mutex>& lock);

    EventHub& hub_;
    const std::string switcher_;
    std::mutex mutex_;
    LabelDocument document_;
    FlashContents known_;
    int listener_ = 0;
    std::map<int, EditOrigin> changed_; // slot, last origin; since the last flush
    bool styleChanged_ = false;
    std::function<void(EditPace)> editHook_;
    const TslFeeds* feeds_ = nullptr;
    const FollowMarks* follows_ = nullptr;
    std::function<void()> prepareHook_;
    LabelDocument::Snapshot synced_{}; // revisions that match what the flash was last read or written as
    SwitcherStore* store_ = nullptr;
    std::string style_; // the style's JSON as last queued
    std::vector<SlotLabel> written_;
    std::vector<TslKeptText> tslTexts_;

    // The commit lock, taken after the model lock or alone; never held
    // while the store commits.
    std::mutex commitMutex_;
    std::condition_variable committed_;
    std::vector<Queued> queue_; // in the order of the edits
    bool committing_ = false;
};
