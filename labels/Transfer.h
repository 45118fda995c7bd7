#pragma once
#include "labels/Controls.h"
#include "labels/FlashImage.h"
#include "labels/SlotTable.h"

class ITF_KV;
class KW_RBF;

// The messages of the two flows, one per failure.
inline constexpr const char* EraseErrorMessage = "ITF_KV: Erase error.";
inline constexpr const char* WritePageErrorMessage = "ITF_KV: Write page error.";
inline constexpr const char* ReadPageErrorMessage = "ITF_KV: Read page error.";

// The flash channel the label store uses.
inline constexpr int LabelFlashChannel = 15;

// Moves the label set between the window's controls and the device's flash:
// the write (compose, erase, program, read back) and the read-back of names
// and colours. Failures are shown through ShowMessage, one message per flow,
// and stop the flow; the cursor shows the hourglass while the device works.
class LabelTransfer {
public:
    LabelTransfer(LabelSlotTable& table, LabelFlashImage& image, ProgressBar& progress, ScreenCursor& cursor);

    // Composes the image from the slots (their bitmaps must be rendered),
    // erases the three regions, programs every page and reads names and
    // colours back. When the buffers do not hold a complete read-back of the
    // name and colour regions (the one at start failed, or never ran), those
    // regions are read into the buffers first, so that the records of slots
    // without a box go back to the device as the device held them; if that
    // read fails, nothing is erased or programmed.
    // True when everything, the read-back included, succeeded.
    bool WriteToFlash(KW_RBF& engine);

    // Reads the name and colour regions into the buffers, then sets each name
    // box whose record holds a name (firing its change handler when the text
    // differs) and every shape's colour. A failed page read changes no control.
    bool ReadBackFromFlash(KW_RBF& engine);

    // Whether the name and colour buffers hold what the device held at the
    // last complete read of both regions (nothing written since but by us).
    bool HoldsReadBack() const { return holdsReadBack_; }

private:
    bool ReadRecordRegions(KW_RBF& engine);
    bool Fail(const char* message);

    LabelSlotTable& table_;
    LabelFlashImage& image_;
    ProgressBar& progress_;
    ScreenCursor& cursor_;
    bool holdsReadBack_ = false;
};

// The callers' one way to run a flow: the flow, then memory command 131
// whatever its outcome. They return the flow's result.
bool WriteLabelSet(LabelTransfer& transfer, KW_RBF& engine, ITF_KV& link);
bool ReadLabelSet(LabelTransfer& transfer, KW_RBF& engine, ITF_KV& link);
