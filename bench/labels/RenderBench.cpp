// Rendering cost of the label set: one pass over all 256 slots, as every
// change in the editor runs it, and the 99 passes that precede a write.
#include "BoundTable.h"
#include "labels/Renderer.h"

#include <benchmark/benchmark.h>

namespace
{

LabelStyle BenchStyle(bool bold)
{
    LabelStyle s;
    s.FontName = "DejaVu Sans";
    s.FontSize = 11;
    s.FontBold = bold;
    return s;
}

void RenderAllSlotsOnce(benchmark::State& state)
{
    BoundTable t;
    t.LoadDefaults();
    LabelRenderer renderer;
    const LabelStyle style = BenchStyle(state.range(0) != 0);
    renderer.RenderAllSlots(*t.table, style); // faces and glyphs loaded once
    for (auto _ : state) {
        renderer.RenderAllSlots(*t.table, style);
        benchmark::DoNotOptimize((*t.table)[0].Bitmap.Bytes());
    }
    state.SetItemsProcessed(state.iterations() * LabelSlotTable::SlotCount);
}
BENCHMARK(RenderAllSlotsOnce)->ArgName("bold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Before a write the window's change handling runs once per bound name box in
// slot order: each run renders every slot and selects the box's slot.
void PassesBeforeWrite(benchmark::State& state)
{
    BoundTable t;
    t.LoadDefaults();
    LabelRenderer renderer;
    const LabelStyle style = BenchStyle(state.range(0) != 0);
    for (auto _ : state) {
        for (int n = 0; n < LabelSlotTable::SlotCount; ++n) {
            NameBox* box = (*t.table)[n].NameBox;
            if (!box)
                continue;
            renderer.RenderAllSlots(*t.table, style);
            const int slot = t.table->SlotOfNameBox(box);
            if (slot != NoSlot)
                t.table->SelectedSlot = slot;
        }
        benchmark::DoNotOptimize(t.table->SelectedSlot);
    }
    state.SetItemsProcessed(state.iterations() * BoundSlotCount * LabelSlotTable::SlotCount);
}
BENCHMARK(PassesBeforeWrite)->ArgName("bold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first pass of a fresh renderer, which opens the faces and renders the glyphs.
void FirstPassWithEmptyCaches(benchmark::State& state)
{
    BoundTable t;
    t.LoadDefaults();
    for (auto _ : state) {
        LabelRenderer renderer;
        renderer.RenderAllSlots(*t.table, BenchStyle(false));
        benchmark::DoNotOptimize((*t.table)[0].Bitmap.Bytes());
    }
}
BENCHMARK(FirstPassWithEmptyCaches)->Unit(benchmark::kMillisecond);

} // namespace
