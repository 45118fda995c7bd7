// One complete write and read-back of the label set against the device
// simulator on loopback, with no chip busy time and with the datasheet's
// typical busy times (block erase 45 ms, page program 3 ms).
#include "StatusReads.h"
#include "device/DeviceSimulator.h"
#include "flash/DataFlashEngine.h"
#include "labels/flows/LabelStore.h"
#include "link/UdpCommandLink.h"
#include "platform/Tick.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace
{
// The erases and programs one full write is modelled to take, eight pages to a block. They feed
// only the expected busy time below, so they must follow the label set if its size changes.
constexpr int Blocks = 35, Pages = 280;

void WriteAndReadBack(benchmark::State& state, int port, unsigned eraseMs, unsigned programMs)
{
    DeviceOptions options;
    options.port = port;
    // Page erase and rewrite keep their default busy times; only these two vary between the
    // benchmarks.
    options.chip.eraseBusyMs = eraseMs;
    options.chip.programBusyMs = programMs;
    DeviceSimulator device(options);
    if (!device.Start()) {
        state.SkipWithError("device simulator did not start");
        return;
    }
    // Locals are destroyed in reverse order, so the engine goes before the link, and the link
    // before the simulator that answers it.
    UdpCommandLink link("127.0.0.2", port);
    DataFlashEngine engine(link);
    // The engine waits for the simulated chip's busy times.
    engine.SetTypicalTimes({eraseMs, options.chip.pageEraseBusyMs, programMs, options.chip.rewriteBusyMs});
    engine.IdentifyChip(15);

    // The round trip of one exchange on this machine, right now.
    constexpr int probes = 300;
    auto t0 = std::chrono::steady_clock::now();
    // The probes run one after another, so the elapsed time divided by their count is the mean of
    // one exchange.
    for (int i = 0; i < probes; ++i)
        link.SelectTarget();
    const double rttMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / probes;

    LabelStore store;
    store.Labels().RestoreDefaults();
    store.Labels().SetStyle(LabelStyle{"DejaVu Sans", 11, true, 0, false, 256}, EditOrigin::Editor);
    FlowObserver quiet;
    store.ReadBack(engine, quiet);

    uint64_t exchanges = 0, polls = 0;
    double wallMs = 0;
    for (auto _ : state) {
        // The simulator's counters keep running, so each write is charged the difference of two
        // snapshots. Both are taken outside the span added to wallMs.
        const auto before = device.Stats();
        const auto start = std::chrono::steady_clock::now();
        if (!store.Write(engine, WriteMode::Full, quiet).ok)
            state.SkipWithError("write failed");
        wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const auto after = device.Stats();
        exchanges += after.datagrams - before.datagrams;
        polls += StatusReads(after) - StatusReads(before);
    }
    const double n = static_cast<double>(state.iterations());
    // With 45 ms and 3 ms this is 35 * 45 + 280 * 3 = 2415 ms.
    const double busyMs = Blocks * eraseMs + Pages * programMs;
    const double perWriteExchanges = static_cast<double>(exchanges) / n;
    state.counters["wall_ms"] = wallMs / n;
    state.counters["exchanges"] = perWriteExchanges;
    state.counters["status_polls"] = static_cast<double>(polls) / n;
    state.counters["rtt_us"] = rttMs * 1000;
    state.counters["chip_busy_ms"] = busyMs;
    // Measured time over busy time plus exchanges made strictly in turn. For example, 1000
    // exchanges of 0.05 ms on 2415 ms give 2465 ms, so a write of 2600 ms scores about 1.05.
    state.counters["ratio"] = (wallMs / n) / (busyMs + perWriteExchanges * rttMs);
    // A total since the simulator started, set-up included, not a mean per write.
    state.counters["violations"] = static_cast<double>(device.Violations());
}
} // namespace

static void BM_WriteAndReadBack_NoBusyTime(benchmark::State& state)
{
    WriteAndReadBack(state, TestPorts::BenchFlows.At(0), 0, 0);
}
// A fixed count spares the library's trial runs, each of which would repeat the set-up.
BENCHMARK(BM_WriteAndReadBack_NoBusyTime)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void BM_WriteAndReadBack_TypicalBusyTime(benchmark::State& state)
{
    WriteAndReadBack(state, TestPorts::BenchFlows.At(3), CommonChip.typicalBlockEraseMs,
                     CommonChip.typicalPageProgramMs);
}
// Real time matters here because waiting on the chip uses little CPU time.
BENCHMARK(BM_WriteAndReadBack_TypicalBusyTime)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
