#pragma once
// The label service: one label store, one device, many readers and writers.
//
// Who owns what:
// - The LabelModel owns the LabelStore. Its mutex (the model lock) guards
//   the label set, the 256 slot bitmaps, the renderer and the copy of the
//   flash contents that the worker last published. Every HTTP read and edit
//   and every TSL text takes it for the whole of its work (Render, which
//   also finds what is cut, StateOf, the JSON of a label); so do the
//   worker's Prepare and ApplyRecords. The label and style events go out
//   under it, in order.
// - The DeviceWorker owns the DeviceSession (the instance lock, the link,
//   the flash engine) and its one thread. It alone touches the engine, the
//   flash image's buffers and the store's own FlashContents: EnsureRecords,
//   Transfer, ReadRecords and ReadFlash run there without the model lock, so
//   edits go on while the device works. After each operation it publishes a
//   copy of the store's contents under the model lock.
// - The worker's own mutex guards its state (busy, connected, the last
//   write, the auto-write timer, the link counters). It may be taken while
//   the model lock is held (an edit restarts the auto-write timer), never the
//   other way round. The event hub and the metrics have locks of their own,
//   taken last.
//
// A write: EnsureRecords (device), Prepare under the model lock (render,
// compose, the revisions), Transfer (device, no model lock), ReadRecords
// (device), ApplyRecords since the revisions under the model lock (a source
// edited meanwhile keeps its edit and stays pending), the contents published,
// then the memory command 131.
#include "flash/DeviceSession.h"
#include "server/DeviceWorker.h"
#include "server/EventHub.h"
#include "server/LabelModel.h"
#include "server/Metrics.h"

#include <string>
#include <vector>

class LabelService
{
  public:
    LabelService();
    ~LabelService();

    // The style of Panelmark.ini (of the profile directory in use), then the
    // device, as DeviceWorker::Start says.
    SessionResult Start(const WorkerOptions& options, std::string& explanation);
    void Stop();

    EventHub& Events() { return hub_; }
    Metrics& Counters() { return metrics_; }
    LabelModel& Model() { return model_; }
    DeviceWorker& Device() { return worker_; }
    // The installed faces, as at the start.
    const std::vector<std::string>& Faces() const { return faces_; }

  private:
    EventHub hub_;
    Metrics metrics_;
    LabelModel model_;
    DeviceWorker worker_;
    std::vector<std::string> faces_;
};
