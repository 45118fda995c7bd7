#pragma once
#include "labels/flows/FlashWriter.h"
#include "labels/flows/FlowObserver.h"
#include "labels/image/FlashContents.h"
#include "labels/image/FlashImage.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class DataFlashEngine;

// The messages of the flows, one per failure.
inline constexpr const char* EraseErrorMessage = "ITF_KV: Erase error.";
inline constexpr const char* WritePageErrorMessage = "ITF_KV: Write page error.";
inline constexpr const char* ReadPageErrorMessage = "ITF_KV: Read page error.";
inline constexpr const char* VerifyErrorMessage = "ITF_KV: Verify error.";

// Moves the composed image to the device's flash and the name and colour
// regions back, and keeps track of what the flash holds. It shows no
// messages: its caller returns them (DeviceFlash).
class LabelTransfer
{
  public:
    LabelTransfer(LabelFlashImage& image, FlashContents& contents);

    // Reads the name and colour regions. Only a complete read replaces the
    // image's name and colour buffers (the records of the slots without a
    // source go back to the device from there); every page read is known.
    bool ReadRecords(DataFlashEngine& engine, FlowObserver& observer);
    // Whether the name and colour buffers hold the device's records: a
    // complete read of both regions was made, and nothing but our own writes
    // came since.
    bool HoldsRecords() const { return holdsRecords_; }

    // Reads the pages of the bitmap region that are not known yet.
    bool LearnBitmaps(DataFlashEngine& engine, FlowObserver& observer);

    // Writes the composed image and verifies every page it wrote. Full: the
    // three regions erased, then the bitmap, name and colour pages programmed.
    // Changed: only the pages that differ from what the flash holds, each by
    // a page erase where that is cheaper than the block erase (until a page
    // so written fails to verify); when the bitmap region cannot be learnt,
    // the full write. The buffers must hold the records (HoldsRecords).
    // With the engine's wear (DataFlashEngine::Wear): its ledger read first and checked
    // against what the flash holds, the refreshes the write's plan asks for
    // made before it, and the ledger saved after it, its notes in the report.
    // Asked to stop (`interrupt`), it ends after the step under way, reads
    // back what it touched (FlashWriter) and reports itself interrupted.
    WriteReport Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer,
                      const WriteInterrupt* interrupt = nullptr);

    // The chip pages a write would erase now, a page once for each erase:
    // for a budget of erases. Empty when a write of what changed finds every
    // page as the image wants it; nothing when what the flash holds is not
    // known page by page.
    std::optional<std::vector<int32_t>> PlannedErases(WriteMode mode) const;

  private:
    // A write's erases and programs, by chip page, before it makes them: for
    // each region, the blocks that differ and their pages that differ.
    struct Plan {
        std::vector<std::pair<LabelFlashImage::RegionId, std::map<int32_t, std::vector<int32_t>>>> blocks;
        int pagesChanged = 0;
        std::vector<int32_t> erased;     // a chip page once for each of its erases
        std::vector<int32_t> programmed; // and for each of its programs
    };
    Plan PlanChanged() const;
    Plan PlanFull() const;
    WriteReport WriteFull(DataFlashEngine& engine, FlowObserver& observer);
    WriteReport WriteChanged(DataFlashEngine& engine, FlowObserver& observer);
    WriteReport WriteUnkept(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer);
    bool StopWriting() const { return interrupt_ && interrupt_->StopWriting(); }
    // A write asked to stop: what `writer` touched read back (nothing mended),
    // and the report marked interrupted.
    static WriteReport& Stopped(WriteReport& report, FlashWriter* writer = nullptr, FlowObserver* observer = nullptr);
    bool LearnRegion(DataFlashEngine& engine, LabelFlashImage::RegionId region, FlowObserver& observer,
                     FlowPhase phase);
    // The wear's refreshes before a write of `plan` (none without a wear),
    // each page that the write does not then program read back and compared
    // with what it held before; a label page left otherwise is forgotten in
    // the contents (the write then programs it). False when one failed, or
    // left a page Panelmark does not own otherwise: nothing was written.
    bool Refresh(DataFlashEngine& engine, const Plan& plan, WriteReport& report);
    // The label page at a chip page; none outside the regions.
    std::optional<RegionPage> LabelPageAt(int32_t chipPage) const;
    // What the label pages hold, by chip page, for those known.
    std::map<int32_t, uint64_t> Fingerprints() const;
    int32_t ChipPage(LabelFlashImage::RegionId region, int32_t page) const;

    LabelFlashImage& image_;
    FlashContents& contents_;
    const WriteInterrupt* interrupt_ = nullptr; // during a write
    bool holdsRecords_ = false;
    bool pageEraseTrusted_ = true;
};
