#pragma once
#include "labels/flows/DeviceFlash.h"
#include "labels/flows/FlowObserver.h"
#include "labels/flows/WriteInterrupt.h"
#include "labels/model/LabelDocument.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class DataFlashEngine;

// The one write of the labels, whoever asks for it: the editor, a command of
// the tool, the server's device worker. In order: the name and colour
// records read when the buffers do not hold them; every label prepared and
// composed once; the policy (if any) asked whether the write may go now;
// the image erased, programmed and verified (LabelTransfer); the records read
// back into the labels; then what it did as a value (WriteReport). What a
// front end adds (timing, a budget, a history, a status) is a policy or an
// observer handed to it; the flow itself keeps nothing between writes.

// The labels' side of a write: where they come from and where the records
// read back go. Its owner keeps whatever lock guards them.
class WriteDocument
{
  public:
    virtual ~WriteDocument() = default;
    // Every label rendered and composed, as a value, with each source's
    // revision. `flash` is the flash side as it stands.
    virtual LabelDocument::Prepared Prepare(const DeviceFlash& flash) = 0;
    // After the write's device steps, or instead of them: the records read
    // back into the labels when `since` is given (a source edited since keeps
    // its edit); what the flash side knows, either way.
    virtual void Settle(const DeviceFlash& flash, const LabelDocument::Snapshot* since) = 0;
};

// The document on the thread that runs the flow (the editor, the tool).
class DocumentOnThread : public WriteDocument
{
  public:
    explicit DocumentOnThread(LabelDocument& document) : document_(document) {}
    LabelDocument::Prepared Prepare(const DeviceFlash&) override { return document_.Prepare(); }
    void Settle(const DeviceFlash& flash, const LabelDocument::Snapshot* since) override
    {
        if (since)
            document_.ApplyRecords(flash.Image(), since);
    }

  private:
    LabelDocument& document_;
};

// Whether a write may go now.
class WritePolicy
{
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~WritePolicy() = default;
    // Asked once the labels are composed, before anything is erased, with
    // the chip pages the write would erase (a page once for each erase; none
    // when what the flash holds is not known page by page): none to let it
    // go now, else when it may (the write then ends held, nothing erased).
    virtual std::optional<TimePoint> HoldUntil(WriteMode mode, const std::optional<std::vector<int32_t>>& erases) = 0;
};

// How far a write has come, as one running count that every front end
// shows alike: the pages a full write erases (from its first block erase),
// then those it programs and verifies; `total` as far as it is known, never
// less than `done`. Neither moves back.
struct WriteProgress {
    FlowPhase phase = FlowPhase::ReadRecords;
    int done = 0;
    int total = 0;
    bool operator==(const WriteProgress&) const = default;
};

// What a write tells as it goes. The phases and the hourglass of the flows
// (FlowObserver) come too, as they are.
class WriteObserver : public FlowObserver
{
  public:
    // Let go: the labels it writes, and what the flash was known to hold
    // before it. Once, before the first erase; never for a write held, or
    // one whose records could not be read.
    virtual void Starting(WriteMode /*mode*/, const ComposedLabels& /*labels*/, const FlashContents& /*before*/) {}
    // The running count moved, or its phase changed.
    virtual void Advanced(const WriteProgress&) {}
    // The end, whatever it was: written, failed, or held (heldUntil).
    virtual void Ended(const WriteReport&) {}
};

// Several observers, told in the order they were added.
class WriteObservers : public WriteObserver
{
  public:
    WriteObservers() = default;
    WriteObservers(std::initializer_list<WriteObserver*> observers) : observers_(observers) {}
    void Add(WriteObserver& observer) { observers_.push_back(&observer); }

    void Busy(bool busy) override;
    void Progress(FlowPhase phase, int done, int total) override;
    void Starting(WriteMode mode, const ComposedLabels& labels, const FlashContents& before) override;
    void Advanced(const WriteProgress& progress) override;
    void Ended(const WriteReport& report) override;

  private:
    std::vector<WriteObserver*> observers_;
};

// Only the phases and the hourglass, for a front end that shows them itself
// (the editor's progress bar).
class PhasesOnly : public WriteObserver
{
  public:
    explicit PhasesOnly(FlowObserver& observer) : observer_(observer) {}
    void Busy(bool busy) override { observer_.Busy(busy); }
    void Progress(FlowPhase phase, int done, int total) override { observer_.Progress(phase, done, total); }

  private:
    FlowObserver& observer_;
};

class WriteFlow
{
  public:
    // A step on the device, and how the caller runs one: the editor and the
    // tool on the engine of the session flow they run the write in; the
    // server's worker each as a flow of its session of its own (the records,
    // then the write with its read-back), as it always has.
    using DeviceStep = std::function<void(DataFlashEngine&)>;
    using DeviceRunner = std::function<void(const DeviceStep&)>;

    // `policy` none: the write goes at once.
    WriteFlow(DeviceFlash& flash, WriteDocument& document, WritePolicy* policy = nullptr);

    // `interrupt`, when given, may ask it to stop: before the first erase it
    // ends with nothing erased; after it, as LabelTransfer::Write says, and
    // the records are read back only when the write was whole and reads
    // were not stopped.
    WriteReport Run(WriteMode mode, const DeviceRunner& device, WriteObserver& observer,
                    const WriteInterrupt* interrupt = nullptr);

  private:
    // What the flash holds of each source against the image as composed.
    std::array<LabelInFlash, BoundSlotCount> InFlash() const;

    DeviceFlash& flash_;
    WriteDocument& document_;
    WritePolicy* policy_;
};
