// The flash chip's limits at the rate a control room writes: 20,000 writes
// of one label's text (what changed only) in-process against the simulator,
// its chip never busy and with its real disturb limit, with the refreshes
// and without them (every refreshed page is read back, so a refresh's
// exchanges include the page reads that check it); the one-label warm write
// against the full write; and the life the busiest page has left at one
// label change a minute, with the server's budget of erases and without it.
//
// The figures are printed after Google Benchmark's lines; the program ends
// with exit code 1 when the refreshes left a page past the limit.
#include "device/DeviceSimulator.h"
#include "flash/DeviceSession.h"
#include "flash/FlashWear.h"
#include "labels/flows/LabelStore.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "server/switcher/FlashBudget.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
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
        store.Labels().SetStyle(TestLabelStyle(), EditOrigin::Api);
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
    double meanMs = 0, medianMs = 0, p99Ms = 0, worstMs = 0;
    double meanExchanges = 0;
    double meanReads = 0; // page reads: the verification's, and those that check the refreshed pages
    uint64_t refreshes = 0;
    int mostRefreshes = 0;
    // By the number of refreshes a write made: writes, their mean time, exchanges and page reads.
    std::array<int, MaxRefreshesPerWrite + 2> writes{};
    std::array<double, MaxRefreshesPerWrite + 2> ms{}, exchanges{}, reads{};
};
RunFigures runs[2]; // without, with

// What one run's writes were: times, exchanges and refreshes.
struct Run {
    explicit Run(int port, bool refresh) : rig(port, Settings(refresh)), refresh(refresh) {}
    static WearSettings Settings(bool refresh)
    {
        WearSettings wear;
        wear.refresh = refresh;
        return wear;
    }

    // One write; false when it failed.
    bool Write(int n, std::string& error)
    {
        WriteReport written;
        const uint64_t datagrams = rig.device->Stats().datagrams;
        const double ms = rig.WriteOne(n, written);
        const double exchanges = double(rig.device->Stats().datagrams - datagrams);
        if (!written.ok) {
            error = "write " + std::to_string(n) + " failed: " + written.message;
            return false;
        }
        times.push_back(ms);
        f.meanExchanges += exchanges;
        f.meanReads += written.pageReads;
        const size_t k = size_t(std::min(written.refreshes, MaxRefreshesPerWrite + 1));
        ++f.writes[k];
        f.ms[k] += ms;
        f.exchanges[k] += exchanges;
        f.reads[k] += written.pageReads;
        f.mostRefreshes = std::max(f.mostRefreshes, written.refreshes);
        f.refreshes += uint64_t(written.refreshes);
        return true;
    }

    // The figures, and the report's lines.
    RunFigures Finish()
    {
        const int done = int(times.size());
        for (double ms : times)
            f.meanMs += ms / done;
        f.meanExchanges /= done;
        f.meanReads /= done;
        for (size_t k = 0; k < f.writes.size(); ++k)
            if (f.writes[k]) {
                f.ms[k] /= f.writes[k];
                f.exchanges[k] /= f.writes[k];
                f.reads[k] /= f.writes[k];
            }
        std::sort(times.begin(), times.end());
        f.medianMs = times[times.size() / 2];
        f.p99Ms = times[times.size() * 99 / 100];
        f.worstMs = times.back();

        // What the chip suffered: its limit, the sectors the writes touched.
        const DeviceStats stats = rig.device->Stats();
        const uint32_t limit = uint32_t(FindChip(0x1F27)->disturbLimit);
        uint32_t longest = 0;
        int32_t pages = 0;
        const WearLedger& ledger = rig.session.Wear()->Ledger();
        for (int sector : ledger.Tracked())
            for (int32_t p = ledger.Sectors().First(sector);
                 p < ledger.Sectors().First(sector) + ledger.Sectors().Size(sector); ++p, ++pages)
                longest = std::max(longest, stats.mostSinceRewriteByPage[size_t(p)]);
        const uint64_t violations = rig.device->Violations();
        Line("%s: %d writes, %llu disturb violations; sector 0b %llu operations, sector 2 %llu; the longest any of "
             "the %d pages of the sectors written went without a rewrite: %u operations of %u",
             refresh ? "with refreshes" : "without refreshes", done, static_cast<unsigned long long>(violations),
             static_cast<unsigned long long>(stats.operationsBySector[1]),
             static_cast<unsigned long long>(stats.operationsBySector[3]), pages, longest, limit);
        Line("  write: mean %.2f ms, median %.2f, 99th percentile %.2f, worst %.2f; %.1f exchanges, %.2f page reads; "
             "refreshes %llu (%.4f a write, at most %d in one write)",
             f.meanMs, f.medianMs, f.p99Ms, f.worstMs, f.meanExchanges, f.meanReads,
             static_cast<unsigned long long>(f.refreshes), double(f.refreshes) / done, f.mostRefreshes);
        for (size_t k = 0; k < f.writes.size(); ++k)
            if (f.writes[k] && refresh)
                Line("  writes with %zu refreshes: %d, mean %.2f ms, %.1f exchanges, %.2f page reads (the two pages "
                     "verified and the reads that check the refreshed pages)",
                     k, f.writes[k], f.ms[k], f.exchanges[k], f.reads[k]);
        if (refresh && (violations != 0 || longest >= limit))
            broken = true;
        return f;
    }

    Rig rig;
    bool refresh;
    RunFigures f;
    std::vector<double> times;
};

// 20,000 writes of one label with the refreshes and 20,000 without, by
// turns on two devices, so that both runs meet the same load.
void OneLabelManyTimes(benchmark::State& state)
{
    Run without(TestPorts::BenchFlows.At(40), false);
    Run with(TestPorts::BenchFlows.At(41), true);
    for (auto _ : state) {
        std::string error;
        for (int n = 0; n < Writes; ++n)
            if (!without.Write(n, error) || !with.Write(n, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
    }
    runs[0] = without.Finish();
    runs[1] = with.Finish();
    state.counters["violations"] = double(with.rig.device->Violations());
    state.counters["refreshes_per_write"] = double(runs[1].refreshes) / Writes;
}
BENCHMARK(OneLabelManyTimes)->Iterations(1)->Unit(benchmark::kSecond);

// The lowest, the quartile and the median of a series.
struct Spread {
    double low = 0, quartile = 0, median = 0;
};
Spread SpreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values.front(), values[values.size() / 4], values[values.size() / 2]};
}

// The one-label warm write against the full write, with the wear kept and
// without any (an engine on its own), by turns on two devices so that both
// meet the same load: 200 one-label writes and 20 full writes each, after
// the first writes have refreshed every page of unknown history. On a
// loaded machine a write now and then waits tens of milliseconds for a
// thread, so the figures are the lowest, the quartile and the median, and
// the exchanges (datagrams) a write takes, which no load changes.
void WarmAgainstFull(benchmark::State& state)
{
    constexpr int Rounds = 200, FullRounds = 20;
    std::vector<double> ms[2][2]; // [kept][full]
    double exchanges[2][2] = {};  // means
    for (auto _ : state) {
        WearSettings none;
        none.keep = false;
        Rig bare(TestPorts::BenchFlows.At(42), none);
        Rig kept(TestPorts::BenchFlows.At(43), {});
        Rig* rigs[2] = {&bare, &kept};
        WriteReport written;
        for (int n = 0; kept.session.Wear()->Ledger().UnknownPages() > 0 && n < 1000; ++n)
            kept.WriteOne(n, written);
        for (int full = 0; full < 2; ++full) {
            const int rounds = full ? FullRounds : Rounds;
            for (int n = 0; n < rounds; ++n)
                for (int k = 0; k < 2; ++k) {
                    const uint64_t before = rigs[k]->device->Stats().datagrams;
                    ms[k][full].push_back(rigs[k]->WriteOne(n, written, full ? WriteMode::Full : WriteMode::Changed));
                    exchanges[k][full] += double(rigs[k]->device->Stats().datagrams - before) / rounds;
                }
        }
    }
    for (int k = 1; k >= 0; --k) {
        const Spread warm = SpreadOf(ms[k][0]), full = SpreadOf(ms[k][1]);
        Line("%s: one-label warm write %.2f / %.2f / %.2f ms (lowest / quartile / median), %.0f exchanges; full "
             "write %.1f / %.1f / %.1f ms, %.0f exchanges; the warm write is %.2f%% of the full write (lowest), "
             "%.2f%% (quartile), %.2f%% of its exchanges",
             k ? "the wear kept" : "no wear kept", warm.low, warm.quartile, warm.median, exchanges[k][0], full.low,
             full.quartile, full.median, exchanges[k][1], 100 * warm.low / full.low,
             100 * warm.quartile / full.quartile, 100 * exchanges[k][0] / exchanges[k][1]);
    }
    state.counters["warm_share_of_full"] = SpreadOf(ms[1][0]).quartile / SpreadOf(ms[1][1]).quartile;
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
            FlashWear wear("127.0.0.2", DefaultDevicePort, *FindChip(0x1F27), {});
            wear.SetClock([&] { return now; });
            wear.LoadLedger(); // a new ledger, begun now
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
            const double perYear = double(f.recentErases) / f.recentHours * 24 * 365.25;
            Line("one change a minute for %d days %s: %d writes; busiest page %d: %llu erases, %llu in the last "
                 "%.1f hours: a life of %.2f years from new at that rate (%.0f days), %.2f years left%s",
                 Days, budgeted ? "with the budget" : "without a budget", writes, f.busiestPage,
                 static_cast<unsigned long long>(f.busiestErases), static_cast<unsigned long long>(f.recentErases),
                 f.recentHours, f.endurance / perYear, f.endurance / perYear * 365.25, f.lifeYears.value_or(0),
                 pending ? "; an edit pending at the end, written when the budget allows" : "");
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
    const RunFigures& with = runs[1];
    const RunFigures& without = runs[0];
    if (without.meanMs > 0 && with.meanMs > 0) {
        // A refresh: its exchanges and time over a write without one, and
        // what it costs a chip with the typical busy time of a rewrite.
        const ChipSettings typical;
        const int most = with.mostRefreshes;
        const double perRefreshMs = most > 0 ? (with.ms[size_t(most)] - with.ms[0]) / most : 0;
        const double perRefreshExchanges = most > 0 ? (with.exchanges[size_t(most)] - with.exchanges[0]) / most : 0;
        const double perRefreshReads = most > 0 ? (with.reads[size_t(most)] - with.reads[0]) / most : 0;
        const double perWrite = double(with.refreshes) / Writes;
        Line("the refreshes cost a write %.3f ms on average against the run without them (%.2f ms against %.2f; "
             "median %.2f against %.2f); a refresh is %.1f exchanges and %.2f ms here, its rewrite and the %.2f page "
             "reads that check it (one after the rewrite for a label page, one before and one after for any other)",
             with.meanMs - without.meanMs, with.meanMs, without.meanMs, with.medianMs, without.medianMs,
             perRefreshExchanges, perRefreshMs, perRefreshReads);
        Line("  the worst single write pays %d refreshes: %.2f ms here; with the chip's typical %u ms a rewrite, "
             "%.1f ms of chip time a write on average and %u ms in the worst",
             most, most * perRefreshMs, typical.rewriteBusyMs, perWrite * typical.rewriteBusyMs,
             unsigned(most) * typical.rewriteBusyMs);
    }
    std::printf("\n");
    for (const std::string& line : report)
        std::printf("%s\n", line.c_str());
    if (broken)
        std::printf("BROKEN: a page went past the disturb limit with the refreshes on\n");
    return broken ? 1 : 0;
}
