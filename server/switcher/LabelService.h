#pragma once
// The label service: the server's switchers (each one label document and
// one device, many readers and writers), their database and their events.
//
// Who owns what (for each switcher, server/switcher/Switcher.h, alike; the
// switchers share the database, the event hub and the metrics, and no lock
// of one switcher is ever taken while another's is held, but for a
// restore, which takes every model lock in the registry's order):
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
#include "server/events/EventHub.h"
#include "server/metrics/Metrics.h"
#include "server/store/DatabaseRestore.h"
#include "server/store/ServerStore.h"
#include "server/switcher/SwitcherRegistry.h"

#include <memory>
#include <string>
#include <vector>

// What a restore of the database brought back.
struct RestoredStore {
    RestoreReport report; // the file's schema, what was left out, what it held
    int64_t pending = 0;  // of the switchers' labels, those their flash does not hold
    std::string kept;     // the database replaced, kept as this file
};

// What a switcher starts with: its name, the file its style is kept in, its
// device and the worker's settings.
struct SwitcherStart {
    std::string name = DefaultSwitcher;
    std::string styleFile = SettingsFile;
    WorkerOptions worker;
};

class LabelService
{
  public:
    LabelService();
    ~LabelService();

    // The database at `path` opened (migrated), before any switcher starts.
    // Without it nothing is kept between runs. `log`: where the store says
    // what an operator should know.
    Outcome OpenStore(const std::string& path, StoreSync sync, int auditDays, ServerStore::Log log = nullptr);

    // The switcher `start.name` started and added to the registry: its
    // part of the database, the style of its style file (of the profile
    // directory in use), the labels the store keeps (pending where the flash was not
    // known to hold them), then its device, as DeviceWorker::Start says. A
    // start that fails (other than NoChip) adds nothing. `switcher`: the one
    // added, when it was.
    SessionResult Start(const SwitcherStart& start, std::string& explanation,
                        std::shared_ptr<Switcher>* switcher = nullptr);
    // The switcher `default` alone, as a setup of one device starts it.
    SessionResult Start(const WorkerOptions& options, std::string& explanation)
    {
        return Start(SwitcherStart{DefaultSwitcher, SettingsFile, options}, explanation);
    }
    // Every switcher stopped (a write that runs finishes), in the order they came.
    void Stop();

    EventHub& Events() { return hub_; }
    Metrics& Counters() { return metrics_; }
    SwitcherRegistry& Switchers() { return switchers_; }
    // The database replaced by the one in `file` (as a backup made it): its
    // tables of the program's schema read into a copy the program makes
    // (what else it holds left out and named), migrated, the one in use kept
    // as panelmark.db.before-restore, then its contents replaced under every
    // switcher's model lock (once every edit queued before is stored) and
    // each switcher's labels taken from it; those its flash does not hold
    // are pending (a write puts them there). Edits wait meanwhile. Refused:
    // a file that cannot be restored; Failed: the server failed.
    Result<RestoredStore> RestoreStore(const std::string& file);

    // The database; null without one.
    ServerStore* Store() { return store_.IsOpen() ? &store_ : nullptr; }
    // The installed faces, as at the first start.
    const std::vector<std::string>& Faces() const { return faces_; }

  private:
    ServerStore store_; // before the switchers, which use it
    EventHub hub_;
    Metrics metrics_;
    SwitcherRegistry switchers_;
    std::vector<std::string> faces_;
    bool facesListed_ = false;
    ServerStore::Log log_; // the store's
};
