#pragma once
#include "cli/LabelSetFile.h"
#include "labels/FlashImage.h"
#include "labels/PlainControls.h"
#include "labels/Renderer.h"
#include "labels/SlotTable.h"
#include "labels/Transfer.h"

#include <array>

// The editor's label store without its window: a plain name box and colour
// shape for each of the 99 sources bound to the slot table, the renderer, the
// flash image and the write and read-back flows over them. Changes of text do
// not render by themselves: Render draws every slot once, which gives the
// same bitmaps as the editor's rendering after each change.
class HeadlessLabels : public PlainSourceControls
{
  public:
    HeadlessLabels();
    HeadlessLabels(const HeadlessLabels&) = delete;
    HeadlessLabels& operator=(const HeadlessLabels&) = delete;

    // After a complete read-back: a name record without terminator holds the
    // first 32 characters of a longer name; its box takes those 32 so that
    // the slot keeps what the device holds. An erased record (all 0xFF) holds
    // no name and leaves the box as it is.
    void TakeUnterminatedNames();
    // Sets the text and colour of every slot that has a row.
    void Apply(const LabelSet& set);
    void Render(const LabelStyle& style);
    // Reads the bitmap region, every page, into `pages` (the buffer's held
    // size); a failed read shows the read-back's message.
    bool ReadBitmapRegion(KW_RBF& engine, std::vector<uint8_t>& pages) const;
    // What the device holds: the read-back of names and colours (into the
    // buffers and the controls, then command 131), then every bitmap page.
    bool ReadDevice(KW_RBF& engine, ITF_KV& link, std::vector<uint8_t>& pages);
    // A name record that reads as erased flash: all 0xFF.
    bool ErasedName(int slot);
    // The text and colour of all 99 sources, in slot order.
    LabelSet Current() const;

    LabelSlotTable table;
    LabelRenderer renderer;
    LabelFlashImage image;
    PlainProgressBar progress;
    PlainCursor cursor;
    LabelTransfer transfer{table, image, progress, cursor};
};
