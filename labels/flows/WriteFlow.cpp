#include "labels/flows/WriteFlow.h"

#include <algorithm>

namespace
{
// The flows' phase counts turned into the write's one running count, handed
// on with the phases themselves. A full write's count is known from its
// first erase: the pages it erases, the bitmap pages it programs (as the
// Program phase counts them) and every page it verifies. A write of what
// changed learns its count at its Program phase, and takes the pages it
// verifies to be those it programs until its verification begins.
class ProgressTally : public FlowObserver
{
  public:
    ProgressTally(WriteObserver& observer, WriteMode mode, LabelFlashImage& image) : observer_(observer)
    {
        if (mode == WriteMode::Full) {
            fullProgram_ = image.RegionOf(LabelFlashImage::Bitmaps).Pages();
            for (const auto& region : image.Regions())
                fullVerify_ += region.Pages();
        }
    }

    void Busy(bool busy) override { observer_.Busy(busy); }

    void Progress(FlowPhase phase, int done, int total) override
    {
        observer_.Progress(phase, done, total);
        switch (phase) {
        case FlowPhase::Erase:
            erased_ = done;
            toErase_ = total;
            toProgram_ = std::max(toProgram_, fullProgram_);
            toVerify_ = std::max(toVerify_, fullVerify_);
            break;
        case FlowPhase::Program:
            programmed_ = done;
            toProgram_ = std::max(toProgram_, total);
            break;
        case FlowPhase::Verify:
            verified_ = done;
            toVerify_ = total;
            verifying_ = true;
            break;
        default: break; // the reads: their phase, without a count
        }
        WriteProgress next = progress_;
        next.phase = phase;
        next.done = std::max(progress_.done, erased_ + programmed_ + verified_);
        next.total = std::max({next.done, progress_.total,
                               toErase_ + toProgram_ + (verifying_ ? toVerify_ : std::max(toProgram_, toVerify_))});
        if (told_ && next == progress_)
            return;
        told_ = true;
        progress_ = next;
        observer_.Advanced(progress_);
    }

  private:
    WriteObserver& observer_;
    int fullProgram_ = 0, fullVerify_ = 0;
    int erased_ = 0, toErase_ = 0, programmed_ = 0, toProgram_ = 0, verified_ = 0, toVerify_ = 0;
    bool verifying_ = false;
    bool told_ = false;
    WriteProgress progress_;
};
} // namespace

void WriteObservers::Busy(bool busy)
{
    for (WriteObserver* o : observers_)
        o->Busy(busy);
}

void WriteObservers::Progress(FlowPhase phase, int done, int total)
{
    for (WriteObserver* o : observers_)
        o->Progress(phase, done, total);
}

void WriteObservers::Starting(WriteMode mode, const ComposedLabels& labels, const FlashContents& before)
{
    for (WriteObserver* o : observers_)
        o->Starting(mode, labels, before);
}

void WriteObservers::Advanced(const WriteProgress& progress)
{
    for (WriteObserver* o : observers_)
        o->Advanced(progress);
}

void WriteObservers::Ended(const WriteReport& report)
{
    for (WriteObserver* o : observers_)
        o->Ended(report);
}

WriteFlow::WriteFlow(DeviceFlash& flash, WriteDocument& document, WritePolicy* policy)
    : flash_(flash), document_(document), policy_(policy)
{
}

std::array<LabelInFlash, BoundSlotCount> WriteFlow::InFlash() const
{
    std::array<LabelInFlash, BoundSlotCount> held{};
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        held[i] = ::InFlash(flash_.Contents(), flash_.Image(), SlotBindings[i].Slot);
    return held;
}

WriteReport WriteFlow::Run(WriteMode mode, const DeviceRunner& device, WriteObserver& observer,
                           const WriteInterrupt* interrupt)
{
    ProgressTally progress(observer, mode, flash_.Image());
    observer.Busy(true);
    WriteReport report;
    report.mode = mode;
    // Never store records that were not read: the slots without a source
    // go back to the device as the buffers hold them.
    if (!flash_.Transfer().HoldsRecords()) {
        FlowResult records;
        device([&](DataFlashEngine& engine) { records = flash_.ReadRecords(engine, progress); });
        if (!records) {
            report.message = records.message;
            document_.Settle(flash_, nullptr);
            observer.Ended(report);
            return report;
        }
    }
    const LabelDocument::Prepared prepared = document_.Prepare(flash_);
    flash_.Compose(prepared.labels);
    if (policy_) {
        report.heldUntil = policy_->HoldUntil(mode, flash_.Transfer().PlannedErases(mode));
        if (report.heldUntil) {
            observer.Busy(false);
            observer.Ended(report);
            return report;
        }
    }
    const std::array<LabelInFlash, BoundSlotCount> before = InFlash();
    if (interrupt && interrupt->StopWriting()) {
        report.interrupted = true;
        document_.Settle(flash_, nullptr);
        report.inFlash = before;
        observer.Busy(false);
        observer.Ended(report);
        return report;
    }
    observer.Starting(mode, prepared.labels, flash_.Contents());
    device([&](DataFlashEngine& engine) {
        report = flash_.Write(engine, mode, progress, interrupt);
        if (report.ok && interrupt && interrupt->StopReading())
            report.interrupted = true;
        else if (report.ok) {
            const FlowResult readBack = flash_.ReadRecords(engine, progress);
            report.readBack = readBack.Ok();
            report.message = readBack.message;
        }
    });
    document_.Settle(flash_, report.readBack ? &prepared.since : nullptr);
    report.inFlash = InFlash();
    for (size_t i = 0; i < before.size(); ++i)
        report.labelsWritten +=
            report.inFlash[i] == LabelInFlash::Written && before[i] != LabelInFlash::Written ? 1 : 0;
    observer.Ended(report);
    return report;
}
