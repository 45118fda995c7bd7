// The flash engine against the device simulator on loopback, with no chip
// busy time: what the link and the engine cost by themselves.
#include "device/DeviceSimulator.h"
#include "flash/DataFlashEngine.h"
#include "link/UdpCommandLink.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

namespace
{
// Construction starts the simulator, connects to it and identifies the chip, so a benchmark that
// holds a Rig can use the engine at once. A failed step throws, and the members already made are
// destroyed.
struct Rig {
    explicit Rig(int port)
    {
        DeviceOptions options;
        options.port = port;
        options.chip.eraseBusyMs = 0;
        options.chip.programBusyMs = 0;
        device = std::make_unique<DeviceSimulator>(options);
        if (!device->Start())
            throw std::runtime_error("device simulator did not start");
        link = std::make_unique<UdpCommandLink>("127.0.0.2", port);
        engine = std::make_unique<DataFlashEngine>(*link);
        if (engine->IdentifyChip(15) != 0x1F27)
            throw std::runtime_error("chip not identified");
    }
    uint64_t Datagrams() const { return device->Stats().datagrams; }

    // Declared in order of dependence: destruction runs backwards, so the engine goes before the
    // link it was built on, and the simulator goes last.
    std::unique_ptr<DeviceSimulator> device;
    std::unique_ptr<UdpCommandLink> link;
    std::unique_ptr<DataFlashEngine> engine;
};

// Takes totals for the whole run. The rates divide them by the measured time, the plain exchange
// count by the iterations: 3000 exchanges in 3 iterations show as 1000.
void Report(benchmark::State& state, uint64_t exchanges, double pages)
{
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kIsRate);
    state.counters["exchanges"] =
        benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kAvgIterations);
    state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsRate);
}
} // namespace

// One page erased once, then programmed (without erase the device would count
// a violation, so each iteration erases its block) and read back.
static void BM_ProgramAndReadPage(benchmark::State& state)
{
    Rig rig(TestPorts::BenchFlash.At(0));
    DataFlashEngine& engine = *rig.engine;
    uint8_t page[512], out[512];
    // The product wraps at 256: i = 37 gives 259, stored as 3.
    for (int i = 0; i < 512; ++i)
        page[i] = static_cast<uint8_t>(i * 7);
    // Read after the Rig is built, so the datagrams of identification stay out of the figures.
    const uint64_t before = rig.Datagrams();
    for (auto _ : state) {
        state.PauseTiming();
        engine.EraseBlock(15, 40);
        state.ResumeTiming();
        // Block 40 starts at 40 * 4096, so this is the first page of the block just erased. A
        // failed program skips the read.
        if (!engine.ProgramPage(15, 40 * 4096, page) || !engine.ReadPage(15, 40 * 4096, out))
            state.SkipWithError("flash operation failed");
        benchmark::DoNotOptimize(out);
    }
    // The erases are outside the timing; count only the program and the read.
    const uint64_t all = rig.Datagrams() - before;
    // Pausing stops the clock but not the device's counter. This takes five exchanges for each
    // erase, 500 for 100 iterations, and must follow any change in what EraseBlock sends.
    const uint64_t eraseExchanges = 5 * state.iterations();
    Report(state, all - eraseExchanges, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProgramAndReadPage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The whole label image: 35 block erases, 280 page programs, 24 page reads.
static void BM_LabelImage(benchmark::State& state)
{
    Rig rig(TestPorts::BenchFlash.At(3));
    DataFlashEngine& engine = *rig.engine;
    uint8_t page[512], out[512];
    for (int i = 0; i < 512; ++i)
        page[i] = static_cast<uint8_t>(i * 13);
    const uint64_t before = rig.Datagrams();
    for (auto _ : state) {
        // After the first failure the && chains send nothing more in this iteration.
        bool ok = true;
        // Blocks 4 and 5 hold the 16 pages from 0x4000, block 8 the 8 pages from 0x8000.
        for (int block : {4, 5, 8})
            ok = ok && engine.EraseBlock(15, block);
        // 32 blocks of 8 pages cover the 256 pages from 0x20000 (32 * 4096).
        for (int block = 32; block < 64; ++block)
            ok = ok && engine.EraseBlock(15, block);
        for (int k = 0; k < 256; ++k)
            ok = ok && engine.ProgramPage(15, 0x20000 + 512 * k, page);
        for (int k = 0; k < 16; ++k)
            ok = ok && engine.ProgramPage(15, 0x4000 + 512 * k, page);
        for (int k = 0; k < 8; ++k)
            ok = ok && engine.ProgramPage(15, 0x8000 + 512 * k, page);
        for (int k = 0; k < 16; ++k)
            ok = ok && engine.ReadPage(15, 0x4000 + 512 * k, out);
        for (int k = 0; k < 8; ++k)
            ok = ok && engine.ReadPage(15, 0x8000 + 512 * k, out);
        if (!ok)
            state.SkipWithError("flash operation failed");
    }
    // 304 is 280 programs plus 24 reads. The erases are timed here, so their exchanges stay in the
    // count.
    Report(state, rig.Datagrams() - before, 304.0 * static_cast<double>(state.iterations()));
    if (rig.device->Violations() != 0)
        state.SkipWithError("the device counted protocol violations");
}
BENCHMARK(BM_LabelImage)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
