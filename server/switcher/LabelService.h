#pragma once
// The label service: one label document, one device, many readers and writers.
//
// Who owns what:
// - The LabelModel owns the LabelDocument. Its mutex (the model lock) guards
//   the label set, the 256 slot bitmaps, the renderer, the cuts, the copy
//   of the flash contents that the worker last published and the revisions
//   the flash was last known to hold. Every HTTP read and edit and every TSL
//   text takes it for the whole of its work (Render, which also finds what
//   is cut, StateOf, the JSON of a label); so do a write's Prepare and the
//   Settle of every read. The label and style events go out under it, in
//   order.
// - The DeviceWorker owns the DeviceSession (the instance lock, the link,
//   the flash engine), the DeviceFlash (the image's buffers, what the flash
//   holds, the transfer), the write's policy and observers, and its one
//   thread, which alone touches them: the write flow (WriteFlow) and the
//   reads run there without the model lock, so edits go on while the device
//   works. After each operation it publishes a copy of what the flash holds
//   under the model lock (LabelModel::Sync).
// - The worker's own mutex guards its state (busy, connected, the job, the
//   auto-write policy, the survey, the link counters). It may be taken while
//   the model lock is held (an edit tells the auto-write policy; a write's
//   Prepare too), never the other way round. The write tracker and the
//   budget's figures have locks of their own, taken after the worker's (or
//   alone); the event hub and the metrics theirs, taken last.
//
// A write: the records (device), Prepare under the model lock (render,
// compose, the revisions: a ComposedLabels value comes out), the budget
// asked, the value into the flash side's image and the write (device, no
// model lock), its read-back (device), Settle since the revisions under the
// model lock (a source edited meanwhile keeps its edit and stays pending),
// the contents published; the session sends the memory command 131 after
// each of its flows.
#include "flash/DeviceSession.h"
#include "platform/Result.h"
#include "server/events/EventHub.h"
#include "server/metrics/Metrics.h"
#include "server/store/DatabaseRestore.h"
#include "server/store/ServerStore.h"
#include "server/switcher/DeviceWorker.h"
#include "server/switcher/LabelModel.h"

#include <mutex>
#include <string>
#include <vector>

// What a restore of the database brought back.
struct RestoredStore {
    RestoreReport report; // the file's schema, what was left out, what it held
    int64_t pending = 0;  // of this switcher's labels, those the flash does not hold
    std::string kept;     // the database replaced, kept as this file
};

class LabelService
{
  public:
    LabelService();
    ~LabelService();

    // The database at `path` opened (migrated), before Start, and this
    // switcher's part of it (as "default"). Without it nothing is kept
    // between runs. `log`: where the store says what an operator should know.
    Outcome OpenStore(const std::string& path, StoreSync sync, int auditDays, ServerStore::Log log = nullptr);

    // The style of Panelmark.ini (of the profile directory in use), the
    // labels the store keeps (pending where the flash was not known to hold
    // them), then the device, as DeviceWorker::Start says.
    SessionResult Start(const WorkerOptions& options, std::string& explanation);
    void Stop();

    EventHub& Events() { return hub_; }
    Metrics& Counters() { return metrics_; }
    LabelModel& Model() { return model_; }
    DeviceWorker& Device() { return worker_; }
    // The database replaced by the one in `file` (as a backup made it): its
    // tables of the program's schema read into a copy the program makes
    // (what else it holds left out and named), migrated, the one in use kept
    // as panelmark.db.before-restore, then its contents replaced under the
    // model lock (once every edit queued before is stored) and the labels
    // taken from it; those the flash does not hold are pending (a write puts
    // them there). Edits wait meanwhile. Refused: a file that cannot be
    // restored; Failed: the server failed.
    Result<RestoredStore> RestoreStore(const std::string& file);

    // The database, and this switcher's part of it; null without a database.
    ServerStore* Store() { return store_.IsOpen() ? &store_ : nullptr; }
    SwitcherStore* Memory() { return store_.IsOpen() ? memory_ : nullptr; }
    // The installed faces, as at the start.
    const std::vector<std::string>& Faces() const { return faces_; }
    // What the start found wrong with the face Panelmark.ini names (empty:
    // nothing); a style that is saved clears it.
    std::string StyleWarning() const;
    void SetStyleWarning(const std::string& warning);

  private:
    ServerStore store_;               // before the model and the worker, which use it
    SwitcherStore* memory_ = nullptr; // the store's part of this switcher
    EventHub hub_;
    Metrics metrics_;
    LabelModel model_;
    DeviceWorker worker_;
    std::vector<std::string> faces_;
    ServerStore::Log log_; // the store's
    mutable std::mutex warningMutex_;
    std::string styleWarning_;
};
