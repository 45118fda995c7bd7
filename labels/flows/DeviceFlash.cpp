/*
 * Runs each transfer of the labels between the image's buffers and the flash inside a Busy(true)
 * and Busy(false) pair and returns its outcome as a value. The flows work on the same image and
 * contents, so each builds on what the one before it learned. A write also leaves behind whether
 * it broke off after erasing.
 */
#include "labels/flows/DeviceFlash.h"

// Members are built in declaration order, so image_ must stay declared before contents_, and both
// before transfer_.
DeviceFlash::DeviceFlash() : contents_(image_), transfer_(image_, contents_) {}

FlowResult DeviceFlash::ReadRecords(DataFlashEngine& engine, FlowObserver& observer)
{
    observer.Busy(true);
    const bool read = transfer_.ReadRecords(engine, observer);
    observer.Busy(false);
    return read ? FlowResult{} : FlowResult{ReadPageErrorMessage};
}

FlowResult DeviceFlash::EnsureRecords(DataFlashEngine& engine, FlowObserver& observer)
{
    return transfer_.HoldsRecords() ? FlowResult{} : ReadRecords(engine, observer);
}

FlowResult DeviceFlash::ReadBitmaps(DataFlashEngine& engine, FlowObserver& observer)
{
    contents_.ForgetRegion(LabelFlashImage::Bitmaps);
    observer.Busy(true);
    const bool read = transfer_.LearnBitmaps(engine, observer);
    observer.Busy(false);
    return read ? FlowResult{} : FlowResult{ReadPageErrorMessage};
}

WriteReport DeviceFlash::Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer,
                               const WriteInterrupt* interrupt)
{
    observer.Busy(true);
    WriteReport report = transfer_.Write(engine, mode, observer, interrupt);
    // A write that erased nothing leaves the flag as it was; only a later write that erases and
    // succeeds clears it.
    if (report.blockErases + report.pageErases > 0)
        writeIncomplete_ = !report.ok;
    if (report.ok) {
        // The progress bar's last maximum: the name pages that the read-back reads.
        observer.Progress(FlowPhase::ReadBack, 0, image_.NameSize / LabelPage::Size);
    }
    observer.Busy(false);
    return report;
}

void DeviceFlash::Forget()
{
    for (const auto id : {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours})
        contents_.ForgetRegion(id);
}
