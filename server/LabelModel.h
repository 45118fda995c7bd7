#pragma once
#include "labels/image/FlashContents.h"
#include "labels/model/LabelDocument.h"

#include <functional>
#include <map>
#include <mutex>

class EventHub;
class Metrics;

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
    // `edit` under the lock; then the events of what it changed.
    void Edit(const Access& edit);
    // For the device worker: `step` under the lock, then a copy of `held`
    // (what its flash side knows the flash holds) published as what the
    // flash holds, then the events.
    void Sync(const std::function<void(LabelDocument& document)>& step, const FlashContents& held);

    // Called under the lock after an edit that the flash does not hold yet
    // (any origin but the read-back).
    void SetEditHook(std::function<void()> hook);

  private:
    void Flush();

    EventHub& hub_;
    Metrics& metrics_;
    std::mutex mutex_;
    LabelDocument document_;
    FlashContents known_;
    int listener_ = 0;
    std::map<int, EditOrigin> changed_; // slot, last origin; since the last flush
    bool styleChanged_ = false;
    std::function<void()> editHook_;
};
