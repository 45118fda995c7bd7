/*
 * Moves names, colours and bitmap pages between label sets, controls, flash image and device.
 * Incoming label rows go into the boxes and shapes, Render draws from the slot table bound to
 * them, and Current copies them back out as rows. ReadDevice fills the same controls from the
 * device, so texts applied before it can be replaced.
 */
#include "cli/HeadlessLabels.h"

#include "flash/KW_RBF.h"
#include "platform/CodePage.h"
#include "platform/Message.h"

#include <algorithm>

HeadlessLabels::HeadlessLabels() { BindTo(table); }

bool HeadlessLabels::ErasedName(int slot)
{
    const auto record = image.NameRecordOf(slot);
    return std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0xFF; });
}

void HeadlessLabels::TakeUnterminatedNames()
{
    for (const SlotBinding& binding : SlotBindings) {
        // Only a record that yields no name and is not erased gets past this test, so the record
        // is taken whole, with no terminator to look for.
        if (image.NameOf(binding.Slot) || ErasedName(binding.Slot))
            continue;
        const auto record = image.NameRecordOf(binding.Slot);
        Box(binding.Slot).SetText(FromAnsi(std::string(record.begin(), record.end())));
    }
}

void HeadlessLabels::Apply(const LabelSet& set)
{
    for (const LabelRow& row : set.rows) {
        Box(row.slot).SetText(row.text);
        Shape(row.slot).SetColour(row.colour);
    }
}

void HeadlessLabels::Render(const LabelStyle& style)
{
    renderer.RenderAllSlots(table, style);
}

LabelSet HeadlessLabels::Current() const
{
    LabelSet set;
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        set.rows.push_back({SlotBindings[i].Slot, boxes[i].Text(), shapes[i].Colour(), 0});
    return set;
}

bool HeadlessLabels::ReadBitmapRegion(KW_RBF& engine, std::vector<uint8_t>& pages) const
{
    // Sized up front because each page is read straight into its place; after a failed read the
    // remaining pages stay zero.
    pages.assign(size_t(image.BitmapSize), 0);
    for (int32_t k = 0; k < image.BitmapSize / FlashPageSize; ++k) {
        if (!engine.ReadPage(LabelFlashChannel, static_cast<int32_t>(BitmapRegionStart) + FlashPageSize * k,
                             pages.data() + FlashPageSize * k)) {
            ShowMessage(ReadPageErrorMessage);
            return false;
        }
    }
    return true;
}

bool HeadlessLabels::ReadDevice(KW_RBF& engine, ITF_KV& link, std::vector<uint8_t>& pages)
{
    // The bitmap is read only when names and colours came through.
    return ReadLabelSet(transfer, engine, link) && ReadBitmapRegion(engine, pages);
}
