#pragma once
#include "labels/PlainControls.h"
#include "labels/SlotTable.h"

#include <array>
#include <memory>

// A slot table bound to plain name boxes and shapes, one pair per binding row,
// as the window binds it.
struct BoundTable : PlainSourceControls {
    std::unique_ptr<LabelSlotTable> table = std::make_unique<LabelSlotTable>();

    BoundTable() { BindTo(*table); }

    void LoadDefaults()
    {
        for (int i = 0; i < BoundSlotCount; ++i) {
            boxes[size_t(i)].SetText(std::string(SlotBindings[size_t(i)].DefaultText));
            shapes[size_t(i)].SetColour(0x00FFFFFF);
        }
    }
};
