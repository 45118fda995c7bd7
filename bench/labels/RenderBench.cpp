// Rendering cost of the label set: one pass over all 256 slots, as a change
// of style runs it, the pass after one edited text, and a first pass with
// empty caches.
#include "labels/flows/LabelStore.h"

#include <benchmark/benchmark.h>

namespace
{

LabelStyle BenchStyle(bool bold)
{
    LabelStyle s;
    s.FontName = "DejaVu Sans";
    s.FontSize = 11;
    s.FontBold = bold;
    s.FixedBkgdSize = false;
    s.BkgdWidth = 0;
    return s;
}

void RenderAllSlotsOnce(benchmark::State& state)
{
    LabelSet labels;
    labels.RestoreDefaults();
    labels.SetStyle(BenchStyle(state.range(0) != 0), EditOrigin::Editor);
    LabelSlotTable table;
    LabelRenderer renderer;
    renderer.RenderAllSlots(table, labels); // faces and glyphs loaded once
    for (auto _ : state) {
        renderer.RenderAllSlots(table, labels);
        benchmark::DoNotOptimize(table[0].Bitmap.Bytes());
    }
    state.SetItemsProcessed(state.iterations() * LabelSlotTable::SlotCount);
}
BENCHMARK(RenderAllSlotsOnce)->ArgName("bold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the store renders after one text changed: that label only.
void RenderAfterOneEdit(benchmark::State& state)
{
    LabelStore store;
    store.Labels().RestoreDefaults();
    store.Labels().SetStyle(BenchStyle(false), EditOrigin::Editor);
    store.Render();
    int n = 0;
    for (auto _ : state) {
        store.Labels().SetText(62, "Program " + std::to_string(n++ % 10), EditOrigin::Editor);
        benchmark::DoNotOptimize(store.Render());
    }
}
BENCHMARK(RenderAfterOneEdit)->Unit(benchmark::kMicrosecond);

// The first pass of a fresh renderer, which opens the faces and renders the glyphs.
void FirstPassWithEmptyCaches(benchmark::State& state)
{
    LabelSet labels;
    labels.RestoreDefaults();
    labels.SetStyle(BenchStyle(false), EditOrigin::Editor);
    LabelSlotTable table;
    for (auto _ : state) {
        LabelRenderer renderer;
        renderer.RenderAllSlots(table, labels);
        benchmark::DoNotOptimize(table[0].Bitmap.Bytes());
    }
}
BENCHMARK(FirstPassWithEmptyCaches)->Unit(benchmark::kMillisecond);

} // namespace
