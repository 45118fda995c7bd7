#pragma once
#include "labels/Controls.h"
#include "labels/LabelBitmap.h"

#include <array>
#include <string_view>
#include <vector>

// One bound source of the label table: the slot it feeds, the caption of its
// group in the editor window, the names of its name box and colour shape, and
// the text that "Default" puts in the box. The window builds its groups from
// these rows; the input board channels share their board's group caption.
struct SlotBinding {
    int Slot;
    std::string_view Caption;
    std::string_view NameBoxName;
    std::string_view ShapeName;
    std::string_view DefaultText;
};

constexpr int BoundSlotCount = 99;
// In increasing slot order.
extern const std::array<SlotBinding, BoundSlotCount> SlotBindings;

// The binding row of a slot, or nullptr for an unbound slot.
const SlotBinding* BindingOfSlot(int slot);

// One label of the device's multiviewer. The bitmap belongs to the slot; the
// name box and shape belong to the window and are only referred to. A slot
// has a shape exactly when it has a name box.
struct LabelSlot {
    LabelBitmap Bitmap;
    ::NameBox* NameBox = nullptr;
    ::ColourShape* Shape = nullptr;
};

constexpr int NoSlot = -1;

// The 256 label slots, numbered 0 to 255.
class LabelSlotTable
{
  public:
    static constexpr int SlotCount = 256;

    // Creates the 256 bitmaps (blank) with no references; SelectedSlot is 0.
    LabelSlotTable();

    LabelSlot& operator[](int slot) { return slots_[size_t(slot)]; }
    const LabelSlot& operator[](int slot) const { return slots_[size_t(slot)]; }

    // Binds one slot to a name box and its colour shape (nullptr for none).
    void Bind(int slot, NameBox* box, ColourShape* shape);
    // Binds every row of SlotBindings: boxes[i] and shapes[i] belong to
    // SlotBindings[i].
    void BindAll(const std::array<NameBox*, BoundSlotCount>& boxes,
                 const std::array<ColourShape*, BoundSlotCount>& shapes);

    // The first slot, from 0 up, whose name box (shape) is that very control;
    // NoSlot when none is.
    int SlotOfNameBox(const NameBox* box) const;
    int SlotOfShape(const ColourShape* shape) const;

    // The slot that the window's preview shows.
    int SelectedSlot = 0;

  private:
    std::vector<LabelSlot> slots_;
};
