#pragma once
#include "labels/flows/DeviceFlash.h"
#include "labels/flows/WriteFlow.h"
#include "labels/model/LabelDocument.h"

class DataFlashEngine;

// The label document and its flash side on one thread, for a program that
// drives the device from the thread that edits (the editor, a command of the
// tool, the tests and the benchmarks): the flows that move labels between
// them and the device. The server keeps the two apart (its model lock guards
// the document; its device worker owns the flash side) and runs the same
// write (WriteFlow) with its own policy and observers. The flows show
// nothing: each returns its failure.
class LabelStore
{
  public:
    using Snapshot = LabelDocument::Snapshot;

    LabelStore() = default;
    LabelStore(const LabelStore&) = delete;
    LabelStore& operator=(const LabelStore&) = delete;

    LabelDocument& Document() { return document_; }
    const LabelDocument& Document() const { return document_; }
    DeviceFlash& Flash() { return flash_; }
    const DeviceFlash& Flash() const { return flash_; }

    // The document's parts and the flash side's, as shorthand.
    LabelSet& Labels() { return document_.Labels(); }
    const LabelSet& Labels() const { return document_.Labels(); }
    LabelSlotTable& Slots() { return document_.Slots(); }
    const LabelSlotTable& Slots() const { return document_.Slots(); }
    int Render() { return document_.Render(); }
    const LabelCuts& Cuts(int slot) const { return document_.Cuts(slot); }
    LabelFlashImage& Image() { return flash_.Image(); }
    const LabelFlashImage& Image() const { return flash_.Image(); }
    const FlashContents& Contents() const { return flash_.Contents(); }
    LabelTransfer& Transfer() { return flash_.Transfer(); }
    bool WriteIncomplete() const { return flash_.WriteIncomplete(); }
    LabelState StateOf(int slot) const { return document_.StateOf(slot, flash_.Contents()); }

    // Renders, then composes the flash side's image from the document.
    void Compose() { Prepare(); }
    // The same, returning each source's revision as composed.
    Snapshot Prepare();

    // The read-back: the name and colour regions into the buffers, then each
    // source's name (when its record holds one) and colour into the set.
    FlowResult ReadBack(DataFlashEngine& engine, FlowObserver& observer);
    // Everything the flash holds in the three regions read afresh: the
    // read-back, then every bitmap page.
    FlowResult ReadFlash(DataFlashEngine& engine, FlowObserver& observer);

    // The write (WriteFlow) on the engine of the flow it runs in: the name
    // and colour regions first when the buffers do not hold them, then the
    // rendered and composed image, verified, then the read-back (a source
    // edited meanwhile keeps its edit).
    // Asked to stop (`interrupt`), it ends early and says what the flash holds.
    WriteReport Write(DataFlashEngine& engine, WriteMode mode, WriteObserver& observer,
                      const WriteInterrupt* interrupt = nullptr);
    // The same, telling `observer` the flows' phases only.
    WriteReport Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer,
                      const WriteInterrupt* interrupt = nullptr);
    // The image as last composed (Prepare), verified.
    WriteReport Transfer(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer)
    {
        return flash_.Write(engine, mode, observer);
    }

  private:
    LabelDocument document_;
    DeviceFlash flash_;
};
