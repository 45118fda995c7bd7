/*
 * Joins the document and the flash side: composing carries labels to the flash image, reading back
 * carries records to the document, and a write gives both to WriteFlow, whose device steps run at
 * once on the caller's engine.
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
    // The document takes records only from a read that succeeded; after a failure it stays
    // unchanged.
    if (result)
        document_.ApplyRecords(flash_.Image());
    return result;
}

FlowResult LabelStore::ReadFlash(DataFlashEngine& engine, FlowObserver& observer)
{
    FlowResult result = ReadBack(engine, observer);
    // Without the records the bitmaps are not read.
    return result ? flash_.ReadBitmaps(engine, observer) : result;
}

WriteReport LabelStore::Write(DataFlashEngine& engine, WriteMode mode, WriteObserver& observer,
                              const WriteInterrupt* interrupt)
{
    DocumentOnThread document(document_);
    return WriteFlow(flash_, document)
        .Run(
            mode, [&engine](const WriteFlow::DeviceStep& step) { step(engine); }, observer, interrupt);
}

WriteReport LabelStore::Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer,
                              const WriteInterrupt* interrupt)
{
    PhasesOnly phases(observer);
    return Write(engine, mode, phases, interrupt);
}
