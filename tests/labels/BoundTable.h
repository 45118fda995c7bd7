#pragma once
#include "labels/PlainControls.h"
#include "labels/SlotTable.h"

#include <array>
#include <memory>

// A slot table bound to plain name boxes and shapes, one pair per binding row,
// as the window binds it.
struct BoundTable {
    std::unique_ptr<LabelSlotTable> table = std::make_unique<LabelSlotTable>();
    std::array<PlainNameBox, BoundSlotCount> boxes;
    std::array<PlainShape, BoundSlotCount> shapes;

    BoundTable()
    {
        std::array<NameBox*, BoundSlotCount> b{};
        std::array<ColourShape*, BoundSlotCount> s{};
        for (int i = 0; i < BoundSlotCount; ++i) {
            b[size_t(i)] = &boxes[size_t(i)];
            s[size_t(i)] = &shapes[size_t(i)];
        }
        table->BindAll(b, s);
    }

    // The box and shape of a bound slot.
    PlainNameBox& Box(int slot) { return boxes[Row(slot)]; }
    PlainShape& Shape(int slot) { return shapes[Row(slot)]; }

    void LoadDefaults()
    {
        for (int i = 0; i < BoundSlotCount; ++i) {
            boxes[size_t(i)].SetText(std::string(SlotBindings[size_t(i)].DefaultText));
            shapes[size_t(i)].SetColour(0x00FFFFFF);
        }
    }

  private:
    static size_t Row(int slot)
    {
        for (size_t i = 0; i < SlotBindings.size(); ++i)
            if (SlotBindings[i].Slot == slot)
                return i;
        return SlotBindings.size(); // out of range: a test asked for an unbound slot
    }
};
