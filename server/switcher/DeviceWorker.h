#pragma once
#include "flash/DeviceSession.h"
#include "labels/flows/DeviceFlash.h"
#include "labels/flows/FlowObserver.h"
#include "labels/model/LabelDocument.h"
#include "labels/render/Picture.h"
#include "platform/Result.h"
#include "server/events/DeviceState.h"
#include "server/switcher/AutoWritePolicy.h"
#include "server/switcher/FlashBudget.h"
#include "server/switcher/WriteObservers.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class EventHub;
class LabelModel;
class SwitcherStore;

// How long a stop waits for the write of the edits not yet written; then the
// write is abandoned (every exchange fails at once) and what it did not write
// is said.
inline constexpr std::chrono::seconds StopWriteLimit{30};

struct WorkerOptions {
    SessionOptions session;
    int autoWriteMs = 0; // auto-write on: names at once, the style this long after its last change; 0: never
    int probeMs = 3000;  // the device is opened again and asked for its chip after this long without device work
    // A request that waits for the device (a read, a snapshot) gives up after this.
    std::chrono::milliseconds waitLimit{std::chrono::minutes(2)};
    std::chrono::milliseconds stopWriteLimit{StopWriteLimit};
    std::function<void(const std::string&)> log; // the worker's notes and the system's messages
    FlashBudgetOptions budget;                   // of the writes the server starts on its own
    // Where the device's address may change while the server runs (itf_ip.ini,
    // which an administrator sets): asked before every probe, and an address
    // or port other than the one in use is opened from then on. False: none
    // there (the one in use stays). Empty: session.address is fixed.
    std::function<bool(std::string& address, int& port)> addressSource;
};

// The one thread that talks to the device: the start-up read-back, writes,
// reads, snapshots and the health probe, one at a time, from its job queue.
// See LabelService.h for what it owns and how it shares the label store.
// A write is the one write flow (WriteFlow) on its thread, with the server's
// policy (the budget of erases, for writes nobody asked for) and observers
// (the budget's erases and the wear's figures, the history, the write's
// state); when the server writes by itself is AutoWritePolicy's to say.
//
// Every probe runs the opening sequence again (the link forgets what it
// learnt of the device, the target is selected twice, the chip identified):
// an interface processor that restarted has no target selected, and nothing
// may reach it before one is. A device that comes (back) is read again: the
// names and colours, every bitmap page, then whether each source's label is
// whole in the flash. With auto-write on, what is pending then is written.
// A write that fails is not written again by itself (what failed may fail
// again), unless the device went away during it (its exchanges went
// unanswered: a restart cut it): once it answers again it is read again and,
// with auto-write on, what is pending is written, as for a device that came
// back.
class DeviceWorker
{
  public:
    DeviceWorker(LabelModel& model, EventHub& hub);
    ~DeviceWorker();
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // Opens the device (the instance lock, the link and the chip's
    // identification) and starts the thread. Without an address (none
    // configured) nothing is opened and nothing is sent until the address
    // source gives one. The thread reads the names, colours and bitmap
    // pages first: the caller may serve at once, the labels
    // unknown and the device busy until that read ends. A device that answers
    // with no recognised chip (NoChip) still starts: the probe finds it when
    // it comes. Any other failure starts nothing, with the reason in
    // `explanation`.
    SessionResult Start(const WorkerOptions& options, std::string& explanation);
    // New requests are refused; the operation that runs finishes; one
    // accepted but not begun is dropped. With auto-write on and the device
    // there, the edits not yet written are written first, for at most
    // stopWriteLimit. Then every edit that the flash does not hold is noted,
    // by slot and source, as lost.
    void Stop();

    // Starts a write and returns at once with its state. A write that no
    // person asked for (a control system's) waits for the budget of erases:
    // it ends "held" when the budget does not allow it now, and what it
    // would have written is written when the budget allows.
    //
    // A request the worker does not take fails as Busy (a write, read or
    // snapshot is accepted or runs), Unavailable (no recognised chip
    // answers; the worker has stopped, or stopped before the request ran)
    // or TimedOut (it still runs after the wait limit); one the device
    // fails, as DeviceFailed with the system's message.
    Result<WriteStatus> Write(WriteMode mode, bool byPerson = true, const std::string& token = "");
    // The names and colours read back into the set.
    Outcome ReadBack();
    // Every label as the flash holds it, a tile per source, framed when the
    // name is cut in the current style.
    Result<std::vector<LabelTile>> Snapshot();

    // A label or the style changed: the auto-write policy learns it, and how
    // soon it may be written. Called under the model lock.
    void Edited(EditPace pace);

    // Whether the address comes from the address source (and may change),
    // not fixed by the command line. Set by Start.
    bool AddressMayChange() const { return bool(options_.addressSource); }
    // The address source is asked now, not at the next probe (it changed).
    void LookUpAddress();
    // Where each write is kept in the history (none: nowhere). Before Start.
    void SetStore(SwitcherStore* store);

    DeviceStatus Device() const;
    WriteStatus LastWrite() const;

  private:
    using Clock = std::chrono::steady_clock;
    // A request's work and the promise its caller waits on: the promise is
    // kept only once the worker is free again, so the caller's next request
    // is not refused as busy by the one it just saw end.
    struct Job {
        std::function<void()> work;
        std::promise<void> done;
    };

    void Run();
    // Why a request is not taken now; Ok when it is.
    Outcome RefusalLocked() const;
    Outcome Submit(std::function<void()> work);
    // The write flow on the session, each of its device steps a flow of the
    // session; `mayHold`: the budget of erases is asked first.
    void RunWrite(WriteMode mode, bool mayHold);
    // The budget's hold, published when it changes.
    void PublishHoldLocked(std::optional<Clock::time_point> before);
    // The names and colours read back into the set, except for the sources
    // edited since `since`; the system's message when the device failed.
    FlowResult SyncReadBack(const LabelDocument::Snapshot* since);
    // The device came (at start, or back), or a write failed: `note` noted
    // (when given), then the read-back since the flash was last known, then
    // (`resume`) the pending labels resumed as the auto-write policy says.
    void CatchUp(const std::string& note, bool resume);
    void Probe();
    // Worker thread: the session opened at the address in use; false (the
    // reason noted once) when it could not be.
    bool OpenSession();
    // Worker thread: the device at `address`, `port` from now on; what the
    // flash of the last one held is forgotten.
    void Readdress(const std::string& address, int port);
    // Whether each source's label is whole in the flash, from the store's
    // contents; the device event when that changed.
    void Survey();
    void NoteLost(const std::string& why, const std::vector<int>& slots);
    void CopyLinkCounters();
    // The device event, when the device or its flash is not as the last one said.
    void PublishDevice();
    // The wear's event, when the budget took a write's figures or the device came.
    void PublishWear();
    static std::string DeviceEventKey(const DeviceStatus& device);
    DeviceStatus DeviceLocked() const;
    void Note(const std::string& text) const;

    LabelModel& model_;
    SwitcherStore* store_ = nullptr;
    EventHub& hub_;
    WorkerOptions options_;
    std::thread thread_;

    // Worker thread only (and Start, before the thread runs; Stop abandons
    // the link's exchanges): the device and
    // the flash side of the labels (the image's buffers, what the flash holds,
    // the transfer). The model gets a copy of what the flash holds after each
    // operation (LabelModel::Sync).
    DeviceSession session_;
    DeviceFlash flash_;
    // The write's policy and observers (the budget also for the wear's
    // figures, which any thread reads; the tracker has a lock of its own).
    EraseBudget budget_;
    WriteHistory history_{store_};
    WriteTracker tracker_;

    // Worker thread only (and Start, before the thread runs).
    bool startupRead_ = false;  // the thread reads the flash first
    bool relearn_ = false;      // a write failed: the probe reads what the flash holds now
    bool cutByAbsence_ = false; // and exchanges of it went unanswered: the device went away during it
    std::string openFailure_;   // why the session could not be opened, as last noted

    mutable std::mutex mutex_; // guards what follows; taken after the model lock, never before it
    std::condition_variable wake_;
    bool running_ = false;
    bool stop_ = false;
    bool stopping_ = false;    // Stop began: requests are refused
    bool finalWrite_ = false;  // Stop asks for the write of what is pending, then the end
    bool threadEnded_ = false; // Run has returned
    std::condition_variable ended_;
    FlashSurvey survey_;    // of the flash as last read or written
    std::string published_; // what the last device event said of the device and its flash
    std::optional<Job> job_;
    bool busy_ = false;
    bool writing_ = false;      // what keeps it busy is a write
    AutoWritePolicy autoWrite_; // when the server writes by itself
    Clock::time_point nextProbe_{};
    const ChipInfo* chip_ = nullptr;
    uint16_t chipId_ = 0;
    ExchangeCounters link_;
    bool probeSoon_ = false;
    std::optional<std::chrono::system_clock::time_point> silentSince_; // the device has not answered since
    ExchangeCounters atSilence_;                                       // the link's counters then
};
