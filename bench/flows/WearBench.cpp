// The flash chip's limits at the rate a control room writes: 20,000 writes
// of one label's text (what changed only) in-process against the simulator,
// its chip never busy and with its real disturb limit, with the refreshes
// and without them; the one-label warm write against the full write; and
// the life the busiest page has left at one label change a minute, with the
// server's budget of erases and without it.
//
// The figures are printed after Google Benchmark's lines; the program ends
// with exit code 1 when the refreshes left a page past the limit.
#include "device/DeviceSimulator.h"
#include "flash/DeviceSession.h"
#include "flash/FlashWear.h"
#include "labels/LabelStore.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "server/FlashBudget.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int Writes = 20000;
std::vector<std::string> report;
bool broken = false;

void Line(const char* format, auto... values)
{
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    report.emplace_back(text);
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The simulator never busy, the store and a session with its wear (or none).
struct Rig {
    TempDir state;
    ScopedStateDirectory scoped{state.Path()};
    std::unique_ptr<DeviceSimulator> device;
    DeviceSession session;
    LabelStore store;
    FlowObserver quiet;
    MessageRecorder messages;

    Rig(int port, WearSettings wear)
    {
        device = std::make_unique<DeviceSimulator>(TestDeviceOptions(port));
        std::string error;
        if (!device->Start(&error))
            throw std::runtime_error(error);
        SessionOptions open;
        open.address = "127.0.0.2";
        open.port = port;
        open.takeLock = false;
        open.wear = wear;
        if (session.Open(open) != SessionResult::Connected)
            throw std::runtime_error("no chip");
        LabelStyle style;
        style.FontName = "DejaVu Sans";
        store.Labels().SetStyle(style, EditOrigin::Api);
        for (const SlotBinding& b : SlotBindings)
            store.Labels().SetText(b.Slot, "Source " + std::to_string(b.Slot), EditOrigin::File);
        if (!store.ReadBack(session.Engine(), quiet) || !store.Write(session.Engine(), WriteMode::Full, quiet).ok)
            throw std::runtime_error("the show was not written");
    }

    // One label's text changed and written as the server writes it; its time in ms.
    double WriteOne(int n, WriteReport& written, WriteMode mode = WriteMode::Changed)
    {
        store.Labels().SetText(4, "Camera " + std::to_string(n % 2), EditOrigin::Api);
        const auto start = std::chrono::steady_clock::now();
        written = store.Write(session.Engine(), mode, quiet);
        return Since(start);
    }
};

struct RunFigures {
    double meanMs = 0, worstMs = 0;
    double meanRefreshes = 0;
    int mostRefreshes = 0;
    uint64_t refreshes = 0;
};
RunFigures runs[2]; // without, with

// 20,000 writes of one label; `state.range(0)`: the refreshes on.
void OneLabelManyTimes(benchmark::State& state)
{
    const bool refresh = state.range(0) != 0;
    WearSettings wear;
    wear.refresh = refresh;
    Rig rig(TestPorts::BenchFlows.At(40 + int(state.range(0))), wear);
    RunFigures f;
    int done = 0;
    double total = 0;
    for (auto _ : state) {
        for (int n = 0; n < Writes; ++n) {
            WriteReport written;
            const double ms = rig.WriteOne(n, written);
            if (!written.ok) {
                state.SkipWithError(("write " + std::to_string(n) + " failed: " + written.message).c_str());
                return;
            }
            total += ms;
            f.worstMs = std::max(f.worstMs, ms);
            f.mostRefreshes = std::max(f.mostRefreshes, written.refreshes);
            f.refreshes += uint64_t(written.refreshes);
            ++done;
        }
    }
    f.meanMs = total / done;
    f.meanRefreshes = double(f.refreshes) / done;
    runs[refresh ? 1 : 0] = f;

    // What the chip suffered: its limit, the sectors the writes touched.
    const DeviceStats stats = rig.device->Stats();
    const uint32_t limit = uint32_t(FindChip(0x1F27)->disturbLimit);
    uint32_t longest = 0;
    int32_t pages = 0;
    for (int sector : rig.session.Wear()->Ledger().Tracked()) {
        const ChipSectors& sectors = rig.session.Wear()->Ledger().Sectors();
        for (int32_t p = sectors.First(sector); p < sectors.First(sector) + sectors.Size(sector); ++p, ++pages)
            longest = std::max(longest, stats.mostSinceRewriteByPage[size_t(p)]);
    }
    const uint64_t violations = rig.device->Violations();
    Line("%s: %d writes, %llu disturb violations; sector 0b %llu operations, sector 2 %llu; the longest any of "
         "the %d pages of the sectors written went without a rewrite: %u operations of %u",
         refresh ? "with refreshes" : "without refreshes", done, static_cast<unsigned long long>(violations),
         static_cast<unsigned long long>(stats.operationsBySector[1]),
         static_cast<unsigned long long>(stats.operationsBySector[2]), pages, longest, limit);
    Line("  write: mean %.2f ms, worst %.2f ms; refreshes %llu (%.3f a write, at most %d in one write)", f.meanMs,
         f.worstMs, static_cast<unsigned long long>(f.refreshes), f.meanRefreshes, f.mostRefreshes);
    if (refresh && (violations != 0 || longest >= limit))
        broken = true;
    state.counters["violations"] = double(violations);
    state.counters["mean_ms"] = f.meanMs;
    state.counters["worst_ms"] = f.worstMs;
    state.counters["refreshes_per_write"] = f.meanRefreshes;
}
BENCHMARK(OneLabelManyTimes)->ArgName("refresh")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// The one-label warm write against the full write, with the wear kept and
// without any (an engine on its own), 50 of each.
void WarmAgainstFull(benchmark::State& state)
{
    constexpr int Rounds = 50;
    double ms[2][2] = {}; // [kept][full]
    for (auto _ : state) {
        for (int kept = 0; kept < 2; ++kept) {
            WearSettings wear;
            wear.keep = kept != 0;
            Rig rig(TestPorts::BenchFlows.At(42 + kept), wear);
            WriteReport written;
            for (int n = 0; n < Rounds; ++n) {
                ms[kept][0] += rig.WriteOne(n, written) / Rounds;
                ms[kept][1] += rig.WriteOne(n + 1, written, WriteMode::Full) / Rounds;
            }
        }
    }
    Line("one-label warm write %.2f ms, full write %.1f ms: %.2f%% of it (the wear kept); without any wear kept "
         "%.2f ms and %.1f ms: the ledger and the refreshes add %.2f ms, %.2f%% of the full write",
         ms[1][0], ms[1][1], 100 * ms[1][0] / ms[1][1], ms[0][0], ms[0][1], ms[1][0] - ms[0][0],
         100 * (ms[1][0] - ms[0][0]) / ms[1][1]);
    state.counters["warm_share_of_full"] = ms[1][0] / ms[1][1];
}
BENCHMARK(WarmAgainstFull)->Iterations(1)->Unit(benchmark::kSecond);

// One label changed a minute for 60 days, on the engine's own figures: its
// name page and its bitmap page erased by each write, the server's budget
// (500 erases, 10 years) letting the automatic writes through or holding
// them; the busiest page's life at the last day's rate.
void LifeAtOneChangeAMinute(benchmark::State& state)
{
    constexpr int Days = 60;
    TempDir dir;
    ScopedStateDirectory nothingSaved(dir.Path());
    for (auto _ : state) {
        for (int budgeted = 0; budgeted < 2; ++budgeted) {
            int64_t now = 1'700'000'000;
            FlashWear wear("127.0.0.2", *FindChip(0x1F27), {});
            wear.SetClock([&] { return now; });
            wear.Load(); // a new ledger, begun now
            FlashBudget budget({}, FindChip(0x1F27)->endurance);
            const auto origin = FlashBudget::Clock::time_point{};
            int writes = 0;
            bool pending = false;
            for (int minute = 0; minute < Days * 24 * 60; ++minute, now += 60) {
                pending = true; // an edit
                const auto at = origin + std::chrono::seconds(now);
                if (budgeted && budget.AvailableAt({32, 256}, at) > at)
                    continue; // held: the edit stays pending
                for (int32_t page : {32, 256}) {
                    wear.Count(WearOperation::Erase, page, 1, true);
                    wear.Count(WearOperation::Program, page, 1, true);
                }
                budget.Spend(wear.TakeErases(), at);
                pending = false;
                ++writes;
            }
            const WearFigures f = wear.Figures();
            Line("one change a minute for %d days %s: %d writes; busiest page %d: %llu erases, %llu in the last "
                 "%.0f hours: %.2f years left at that rate (%.0f days)%s",
                 Days, budgeted ? "with the budget" : "without a budget", writes, f.busiestPage,
                 static_cast<unsigned long long>(f.busiestErases), static_cast<unsigned long long>(f.recentErases),
                 f.recentHours, f.lifeYears.value_or(0), f.lifeYears.value_or(0) * 365.25,
                 pending ? "; an edit pending at the end" : "");
        }
    }
}
BENCHMARK(LifeAtOneChangeAMinute)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (runs[0].meanMs > 0 && runs[1].meanMs > 0)
        Line("the refreshes cost %.3f ms a write on average (%.2f ms against %.2f ms); the worst write %.2f ms "
             "against %.2f ms",
             runs[1].meanMs - runs[0].meanMs, runs[1].meanMs, runs[0].meanMs, runs[1].worstMs, runs[0].worstMs);
    std::printf("\n");
    for (const std::string& line : report)
        std::printf("%s\n", line.c_str());
    if (broken)
        std::printf("BROKEN: a page went past the disturb limit with the refreshes on\n");
    return broken ? 1 : 0;
}
