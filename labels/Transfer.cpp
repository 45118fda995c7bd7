/*
 * Moves labels between the window's controls and the flash through the buffers of one shared
 * image. A write makes sure the name and colour records are in the buffers, composes the slots
 * over them, erases the three regions, programs them and ends with the same read-back that can
 * also run alone. The flag holdsReadBack_ links the flows: it tells a write whether the records
 * must be fetched first. The two free functions at the end run a flow and then send the memory
 * command.
 */
#include "labels/Transfer.h"

#include "flash/KW_RBF.h"
#include "link/ITF_KV.h"
#include "platform/Message.h"

namespace {
// The buffer is a reference, so page reads land directly in the image, and its address can tell
// which region a row stands for.
struct Region {
    uint32_t start;
    std::vector<uint8_t>& buffer;
    int32_t size; // held size: whole erase blocks
};
} // namespace

LabelTransfer::LabelTransfer(LabelSlotTable& table, LabelFlashImage& image, ProgressBar& progress,
                             ScreenCursor& cursor)
    : table_(table), image_(image), progress_(progress), cursor_(cursor)
{
}

bool LabelTransfer::Fail(const char* message)
{
    ShowMessage(message);
    cursor_.Set(CursorShape::Default);
    return false;
}

bool LabelTransfer::ReadRecordRegions(KW_RBF& engine)
{
    const Region regions[] = {{NameRegionStart, image_.NameBuffer, image_.NameSize},
                              {ColourRegionStart, image_.ColourBuffer, image_.ColourSize}};
    for (const Region& region : regions) {
        for (int32_t k = 0; k < region.size / FlashPageSize; ++k) {
            if (!engine.ReadPage(LabelFlashChannel, static_cast<int32_t>(region.start) + FlashPageSize * k,
                                 region.buffer.data() + FlashPageSize * k)) {
                holdsReadBack_ = false; // part of a region is old, part new
                return false;
            }
        }
    }
    // Set once both regions are complete; names alone would not do, because a write sends the
    // colour records back as well.
    holdsReadBack_ = true;
    return true;
}

bool LabelTransfer::ReadBackFromFlash(KW_RBF& engine)
{
    cursor_.Set(CursorShape::HourGlass);
    if (!ReadRecordRegions(engine))
        return Fail(ReadPageErrorMessage);
    for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot) {
        LabelSlot& s = table_[slot];
        // A slot without a box has its record in the buffer alone, from where the next write
        // returns it to the device.
        if (s.NameBox) {
            if (auto name = image_.NameOf(slot))
                s.NameBox->SetText(*name);
        }
        if (s.Shape)
            s.Shape->SetColour(image_.ColourOf(slot));
    }
    cursor_.Set(CursorShape::Default);
    return true;
}

bool LabelTransfer::WriteToFlash(KW_RBF& engine)
{
    cursor_.Set(CursorShape::HourGlass);
    // Never store records the program did not read: fetch them first.
    if (!holdsReadBack_ && !ReadRecordRegions(engine))
        return Fail(ReadPageErrorMessage);

    // Must follow the fetch above, which overwrites the name and colour buffers and would wipe out
    // freshly composed labels.
    image_.Compose(table_);

    const Region regions[] = {{NameRegionStart, image_.NameBuffer, image_.NameSize},
                              {ColourRegionStart, image_.ColourBuffer, image_.ColourSize},
                              {BitmapRegionStart, image_.BitmapBuffer, image_.BitmapSize}};
    for (const Region& region : regions) {
        // Block numbers count from the start of the flash, so a region has to begin on an erase
        // block boundary; the division would otherwise round down into the block before it.
        const int32_t first = static_cast<int32_t>(region.start) / EraseBlockSize;
        for (int32_t b = 0; b < region.size / EraseBlockSize; ++b) {
            if (!engine.EraseBlock(LabelFlashChannel, first + b))
                return Fail(EraseErrorMessage);
        }
    }
    // A write that stops part way keeps the buffers as they are: they still
    // hold the records the next write must restore.
    const int32_t bitmapPages = image_.BitmapSize / FlashPageSize;
    progress_.SetMax(bitmapPages);
    progress_.SetPosition(0);
    // Bitmaps go first, then names, then colours. The progress bar's maximum counts bitmap pages,
    // so the other two regions do not move it.
    const Region programOrder[] = {regions[2], regions[0], regions[1]};
    for (const Region& region : programOrder) {
        const bool bitmaps = &region.buffer == &image_.BitmapBuffer;
        for (int32_t k = 0; k < region.size / FlashPageSize; ++k) {
            if (!engine.ProgramPage(LabelFlashChannel, static_cast<int32_t>(region.start) + FlashPageSize * k,
                                    region.buffer.data() + FlashPageSize * k))
                return Fail(WritePageErrorMessage);
            if (bitmaps)
                progress_.SetPosition(progress_.Position() + 1);
        }
    }
    progress_.SetMax(image_.NameSize / FlashPageSize);
    cursor_.Set(CursorShape::Default);
    // The result covers this step too: a failed read-back returns false although all pages were
    // programmed.
    return ReadBackFromFlash(engine);
}

bool WriteLabelSet(LabelTransfer& transfer, KW_RBF& engine, ITF_KV& link)
{
    const bool ok = transfer.WriteToFlash(engine);
    link.SendMemWrite();
    return ok;
}

bool ReadLabelSet(LabelTransfer& transfer, KW_RBF& engine, ITF_KV& link)
{
    const bool ok = transfer.ReadBackFromFlash(engine);
    link.SendMemWrite();
    return ok;
}
