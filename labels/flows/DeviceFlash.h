#pragma once
#include "labels/flows/FlowObserver.h"
#include "labels/flows/Transfer.h"
#include "labels/image/FlashContents.h"
#include "labels/image/FlashImage.h"

class DataFlashEngine;

// The flash side of the labels: the image's three buffers (what a write
// sends, and the records read), FlashContents (what the flash is known to
// hold, page by page) and the transfer that moves them. Owned by whoever
// drives the device (the editor, a command of the tool, the server's device
// worker) and touched on that thread only; the labels come in as a composed
// value (ComposedLabels) and the records go out to the document
// (LabelDocument::ApplyRecords). Its flows show nothing: each returns its
// failure, the system's message, as a value.
class DeviceFlash
{
  public:
    DeviceFlash();
    DeviceFlash(const DeviceFlash&) = delete;
    DeviceFlash& operator=(const DeviceFlash&) = delete;

    LabelFlashImage& Image() { return image_; }
    const LabelFlashImage& Image() const { return image_; }
    const FlashContents& Contents() const { return contents_; }
    LabelTransfer& Transfer() { return transfer_; }

    // The name and colour regions into the buffers.
    FlowResult ReadRecords(DataFlashEngine& engine, FlowObserver& observer);
    // ReadRecords unless the buffers hold the records already: never store
    // records that were not read.
    FlowResult EnsureRecords(DataFlashEngine& engine, FlowObserver& observer);
    // Every page of the bitmap region read afresh.
    FlowResult ReadBitmaps(DataFlashEngine& engine, FlowObserver& observer);

    // The composed labels into the image, as the next write sends them.
    void Compose(const ComposedLabels& labels) { image_.Compose(labels); }
    // The image as composed, verified; the buffers must hold the records.
    // Asked to stop (`interrupt`), it ends early (LabelTransfer::Write).
    WriteReport Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer,
                      const WriteInterrupt* interrupt = nullptr);

    // Nothing of the three regions is known any more (the device went away:
    // it may come back with other contents).
    void Forget();

    // A write failed after it had begun to erase: the device may hold no
    // labels until a write succeeds.
    bool WriteIncomplete() const { return writeIncomplete_; }

  private:
    LabelFlashImage image_;
    FlashContents contents_;
    LabelTransfer transfer_;
    bool writeIncomplete_ = false;
};
