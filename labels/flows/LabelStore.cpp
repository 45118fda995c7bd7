/*
 * Runs the label flows in order on one thread: the document is composed into the image, the image
 * goes to the flash, and the records read back go into the document.
 */
#include "labels/flows/LabelStore.h"

LabelStore::Snapshot LabelStore::Prepare()
{
    LabelDocument::Prepared prepared = document_.Prepare();
    flash_.Compose(prepared.labels);
    return prepared.since;
}

FlowResult LabelStore::ReadBack(DataFlashEngine& engine, FlowObserver& observer)
{
    FlowResult result = flash_.ReadRecords(engine, observer);
    if (result)
        document_.ApplyRecords(flash_.Image());
    return result;
}

FlowResult LabelStore::ReadFlash(DataFlashEngine& engine, FlowObserver& observer)
{
    FlowResult result = ReadBack(engine, observer);
    return result ? flash_.ReadBitmaps(engine, observer) : result;
}

WriteReport LabelStore::Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer)
{
    observer.Busy(true);
    // This comes before Prepare because a complete read replaces the name buffer, and with it any
    // names composed earlier.
    if (FlowResult records = flash_.EnsureRecords(engine, observer); !records) {
        WriteReport report;
        report.mode = mode;
        report.message = records.message;
        return report;
    }
    const Snapshot since = Prepare();
    WriteReport report = flash_.Write(engine, mode, observer);
    if (report.ok) {
        const FlowResult readBack = flash_.ReadRecords(engine, observer);
        report.readBack = readBack.Ok();
        // A failed read-back leaves ok true, since the write itself was verified; only readBack
        // and the message show it.
        report.message = readBack.message;
        if (report.readBack)
            document_.ApplyRecords(flash_.Image(), &since);
    }
    return report;
}
