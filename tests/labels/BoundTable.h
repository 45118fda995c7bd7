#pragma once
#include "labels/model/LabelSet.h"
#include "labels/model/SlotTable.h"
#include "labels/render/Renderer.h"

#include <memory>
#include <string>

// A slot table with a label set, and short ways to change a source's label
// and to render in a given style.
struct BoundTable {
    LabelSet labels;
    std::unique_ptr<LabelSlotTable> table = std::make_unique<LabelSlotTable>();

    // One source's label, as a test changes it.
    struct Source {
        LabelSet& labels;
        int slot;
        void SetText(const std::string& text) const { labels.SetText(slot, text, EditOrigin::Editor); }
        void SetColour(uint32_t colour) const { labels.SetColour(slot, colour, EditOrigin::Editor); }
        uint32_t Colour() const { return labels.Colour(slot); }
    };
    Source Box(int slot) { return {labels, slot}; }
    Source Row(size_t row) { return {labels, SlotBindings[row].Slot}; }

    void LoadDefaults() { labels.RestoreDefaults(); }

    LabelLayout Render(LabelRenderer& renderer, int slot, const LabelStyle& style)
    {
        labels.SetStyle(style, EditOrigin::Editor);
        return renderer.RenderSlot(*table, labels, slot);
    }
    void RenderAll(LabelRenderer& renderer, const LabelStyle& style)
    {
        labels.SetStyle(style, EditOrigin::Editor);
        renderer.RenderAllSlots(*table, labels);
    }
};
