// Rendering cost of the label set: one pass over all 256 slots, as a change
// of style runs it, the pass after one edited text (in Latin-1, and beyond it,
// shaped afresh), one label of each script, and a first pass with empty caches.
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

// One label drawn (measured, laid out, drawn, its header written), its glyphs
// already loaded: Latin-1, Cyrillic, Japanese (a fallback face), Arabic.
void RenderOneLabel(benchmark::State& state)
{
    static const char* const texts[] = {"Cam 7 Caf\xC3\xA9", "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 7",
                                        "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 7",
                                        "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 7"};
    LabelSet labels;
    labels.SetStyle(BenchStyle(false), EditOrigin::Editor);
    labels.SetText(6, texts[state.range(0)], EditOrigin::Editor);
    LabelSlotTable table;
    LabelRenderer renderer;
    renderer.RenderSlot(table, labels, 6);
    for (auto _ : state) {
        benchmark::DoNotOptimize(renderer.RenderSlot(table, labels, 6));
        benchmark::DoNotOptimize(table[6].Bitmap.Bytes());
    }
}
BENCHMARK(RenderOneLabel)->ArgName("script")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// What the store renders after one text beyond Latin-1 changed: a text never
// shaped before each time (Cyrillic, Japanese, Arabic), its cuts found.
void RenderAfterOneEditBeyondLatin1(benchmark::State& state)
{
    static const char* const texts[] = {"", "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 ",
                                        "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 ",
                                        "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 "};
    LabelStore store;
    store.Labels().RestoreDefaults();
    store.Labels().SetStyle(BenchStyle(false), EditOrigin::Editor);
    store.Labels().SetText(62, texts[state.range(0)], EditOrigin::Editor);
    store.Render(); // the faces, the fallback's among them, opened
    int n = 0;
    for (auto _ : state) {
        store.Labels().SetText(62, texts[state.range(0)] + std::to_string(n++), EditOrigin::Editor);
        benchmark::DoNotOptimize(store.Render());
    }
}
BENCHMARK(RenderAfterOneEditBeyondLatin1)->ArgName("script")->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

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
