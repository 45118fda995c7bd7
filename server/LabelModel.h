#pragma once
#include "labels/FlashContents.h"
#include "labels/LabelStore.h"

#include <functional>
#include <map>
#include <mutex>

class EventHub;
class Metrics;

// The label store behind the model mutex, and what the flash holds as the
// device worker last published it. Every label that an edit changes goes out
// as a "label" event (and a change of style as a "style" event) before the
// lock is released, so the events keep the order of the changes. See
// LabelService.h for who may touch what.
class LabelModel
{
  public:
    using Access = std::function<void(LabelStore& store, const FlashContents& known)>;

    LabelModel(EventHub& hub, Metrics& metrics);
    ~LabelModel();
    LabelModel(const LabelModel&) = delete;
    LabelModel& operator=(const LabelModel&) = delete;

    // `access` under the lock, with every label rendered.
    void Read(const Access& access);
    // `edit` under the lock; then the events of what it changed.
    void Edit(const Access& edit);
    // For the device worker: `step` under the lock, then the store's flash
    // contents published as what the flash holds, then the events.
    void Sync(const std::function<void(LabelStore& store)>& step);

    // The store for the device worker's steps that take no lock (those that
    // talk to the device and touch only the flash image and contents).
    LabelStore& DeviceSide() { return store_; }

    // Called under the lock after an edit that the flash does not hold yet
    // (any origin but the read-back).
    void SetEditHook(std::function<void()> hook);

  private:
    void Flush();

    EventHub& hub_;
    Metrics& metrics_;
    std::mutex mutex_;
    LabelStore store_;
    FlashContents known_;
    int listener_ = 0;
    std::map<int, EditOrigin> changed_; // slot, last origin; since the last flush
    bool styleChanged_ = false;
    std::function<void()> editHook_;
};
