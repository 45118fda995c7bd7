#pragma once
#include "labels/image/FlashContents.h"
#include "labels/model/LabelDocument.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

class EventHub;
class Metrics;
class ServerStore;
struct ChangeSource;

// The label document behind the model mutex, and what the flash holds as
// the device worker last published it. Every label that an edit changes goes out
// as a "label" event (and a change of style as a "style" event) before the
// lock is released, so the events keep the order of the changes. See
// LabelService.h for who may touch what.
class LabelModel
{
  public:
    using Access = std::function<void(LabelDocument& document, const FlashContents& known)>;

    LabelModel(EventHub& hub, Metrics& metrics);
    ~LabelModel();
    LabelModel(const LabelModel&) = delete;
    LabelModel& operator=(const LabelModel&) = delete;

    // `access` under the lock, with every label rendered.
    void Read(const Access& access);
    // `edit` under the lock; then what it changed committed to the store
    // (with `source`: who made it; else named by the edit's origin) and
    // the events. False (and `failure`) when the commit failed: the change
    // stays in memory, pending, and is committed with the next one.
    bool Edit(const Access& edit, const ChangeSource* source = nullptr, std::string* failure = nullptr);
    // For the device worker: `step` under the lock, then a copy of `held`
    // (what its flash side knows the flash holds) published as what the
    // flash holds, then the events.
    void Sync(const std::function<void(LabelDocument& document)>& step, const FlashContents& held);

    // Where every change is committed before Edit returns (none: nowhere).
    // The style as it stands is taken as the one committed.
    void SetStore(ServerStore* store);

    // Called under the lock after an edit that the flash does not hold yet
    // (any origin but the read-back).
    void SetEditHook(std::function<void()> hook);

  private:
    // The changes committed, then the events; false with `failure` when the
    // commit failed.
    bool Flush(const ChangeSource* source = nullptr, std::string* failure = nullptr);
    bool Commit(const ChangeSource* source, std::string* failure);

    EventHub& hub_;
    Metrics& metrics_;
    std::mutex mutex_;
    LabelDocument document_;
    FlashContents known_;
    int listener_ = 0;
    std::map<int, EditOrigin> changed_; // slot, last origin; since the last flush
    bool styleChanged_ = false;
    std::function<void()> editHook_;
    ServerStore* store_ = nullptr;
    std::string style_;               // the style's JSON as last committed
    std::map<int, EditOrigin> retry_; // changes whose commit failed
};
