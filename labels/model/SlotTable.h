#pragma once
#include "labels/model/LabelBitmap.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The parts of the editor window that the sources belong to, in the window's
// reading order.
enum class SourceSection { Inputs, Clips, Buses, Aux, Boards };

// One bound source of the label table: the slot it feeds, its part of the
// window, the caption of its group, the names of its name box and colour
// shape, and the text that "Default" puts in the box. The window builds its
// groups from these rows; the input board channels share their board's group
// caption.
struct SlotBinding {
    int Slot;
    SourceSection Section;
    std::string_view Caption;
    std::string_view NameBoxName;
    std::string_view ShapeName;
    std::string_view DefaultText;
};

constexpr int BoundSlotCount = 99;
// In increasing slot order, which is also the window's reading order.
extern const std::array<SlotBinding, BoundSlotCount> SlotBindings;

// The binding row of a slot, or nullptr for an unbound slot.
const SlotBinding* BindingOfSlot(int slot);
// The row's index in SlotBindings, or -1 for an unbound slot.
int BindingIndexOfSlot(int slot);

// The caption of a bound slot's source as files and reports name it: "In 1",
// "ME1 PGM", "Aux 3", "Input board 2 channel 3"; empty for an unbound slot.
std::string SourceCaption(int slot);
// The slots the sources are bound to, as runs: "0-35,54-55,58,...". Two
// switchers of the same layout hold a label of the same source in the same
// slot, so a set of labels of one fits the other.
std::string BoundSlotLayout();
// The bound slot whose source has this caption (in any case), or NoSlot.
int SlotOfCaption(std::string_view caption);

// "inputs", "clips", "buses", "aux", "boards".
const char* SectionName(SourceSection section);

constexpr int NoSlot = -1;

// One label of the device's multiviewer: its picture, and the source it
// belongs to (none for the 157 unbound slots).
struct LabelSlot {
    LabelBitmap Bitmap;
    const SlotBinding* Binding = nullptr;
};

// The 256 label slots, numbered 0 to 255.
class LabelSlotTable
{
  public:
    static constexpr int SlotCount = 256;

    // The 256 bitmaps (blank), every bound slot with its binding row.
    LabelSlotTable();

    LabelSlot& operator[](int slot) { return slots_[size_t(slot)]; }
    const LabelSlot& operator[](int slot) const { return slots_[size_t(slot)]; }

  private:
    std::vector<LabelSlot> slots_;
};
