// The label image written through a faulty link: replies late, twice or not
// at all, requests lost, as the device simulator injects them on its side of
// the link (127.0.0.2). Each write is judged by the flash the device holds,
// not by what the engine reported.
#include "device/DeviceSimulator.h"
#include "flash/DataFlashEngine.h"
#include "labels/image/FlashImage.h"
#include "link/Protocol.h"
#include "link/UdpCommandLink.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

struct Faults {
    double lostRequest = 0; // never reaches the device
    double lostReply = 0;   // never reaches the link
    double lateReply = 0;   // arrives LateMs later
    double twiceReply = 0;  // arrives, and once more TwiceMs later
    static constexpr unsigned LateMs = 300;
    static constexpr unsigned TwiceMs = 200;
};

// The device's faults for `faults`. Its one reply delay serves both late and
// doubled replies; the delay applies to every reply unless its probability
// says otherwise.
void SetFaults(DeviceOptions& options, const Faults& faults, uint64_t seed)
{
    options.seed = seed;
    options.dropRequest = faults.lostRequest;
    options.dropReply = faults.lostReply;
    options.delayReply = faults.lateReply;
    options.duplicateReply = faults.twiceReply;
    options.replyDelayMs = faults.lateReply > 0 ? Faults::LateMs : faults.twiceReply > 0 ? Faults::TwiceMs : 0;
}

struct Tally {
    uint64_t reportedOk = 0, okOverWrongFlash = 0, okOverWrongRead = 0, failed = 0;
};

// Writes a random image through the faulty link and judges it by the
// device's flash: every region erased and programmed, the names and colours
// read back, as a label write does.
void WriteImage(DeviceSimulator& device, DataFlashEngine& engine, unsigned seed, Tally& tally)
{
    LabelFlashImage image;
    const auto regions = image.Regions();
    std::mt19937 random(seed);
    std::map<uint32_t, Bytes> pages;
    for (const auto& region : regions)
        for (int32_t k = 0; k < region.Pages(); ++k) {
            Bytes page(ChipPageSize);
            for (auto& b : page)
                b = static_cast<uint8_t>(random());
            pages[region.Start + static_cast<uint32_t>(ChipPageSize * k)] = page;
        }

    bool ok = true, readRight = true;
    for (const auto id : {LabelFlashImage::Names, LabelFlashImage::Colours, LabelFlashImage::Bitmaps})
        for (int32_t b = 0; b < regions[id].Blocks(); ++b)
            ok = ok && engine.EraseBlock(FlashChannel, regions[id].FirstBlock() + b);
    for (const auto& [address, page] : pages)
        ok = ok && engine.ProgramPage(FlashChannel, static_cast<int32_t>(address), page.data());
    for (const auto& region : regions)
        for (int32_t k = 0; ok && region.Id != LabelFlashImage::Bitmaps && k < region.Pages(); ++k) {
            const uint32_t address = region.Start + static_cast<uint32_t>(ChipPageSize * k);
            Bytes out(ChipPageSize);
            ok = engine.ReadPage(FlashChannel, static_cast<int32_t>(address), out.data());
            readRight = readRight && (!ok || out == device.ReadFlash(address, ChipPageSize));
        }

    bool flashRight = true;
    for (const auto& [address, page] : pages)
        flashRight = flashRight && device.ReadFlash(address, ChipPageSize) == page;
    if (!ok) {
        ++tally.failed;
        return;
    }
    ++tally.reportedOk;
    tally.okOverWrongFlash += !flashRight;
    tally.okOverWrongRead += !readRight;
}

void LossyWrites(benchmark::State& state, int port, Faults faults)
{
    DeviceOptions options; // 127.0.0.2, the datasheet's typical busy times
    options.port = port;
    SetFaults(options, faults, 7);
    DeviceSimulator device(options);
    if (!device.Start()) {
        state.SkipWithError("device simulator did not start");
        return;
    }
    UdpCommandLink link("127.0.0.2", port);
    DataFlashEngine engine(link);
    if (engine.IdentifyChip(FlashChannel) != 0x1F27) {
        state.SkipWithError("chip not identified");
        return;
    }

    Tally tally;
    unsigned seed = 1;
    for (auto _ : state)
        WriteImage(device, engine, seed++, tally);

    const auto count = [](uint64_t n) { return benchmark::Counter(static_cast<double>(n)); };
    state.counters["reported_ok"] = count(tally.reportedOk);
    state.counters["ok_wrong_flash"] = count(tally.okOverWrongFlash);
    state.counters["ok_wrong_read"] = count(tally.okOverWrongRead);
    state.counters["failed"] = count(tally.failed);
    const DeviceStats stats = device.Stats();
    state.counters["faults"] =
        count(stats.droppedRequests + stats.droppedReplies + stats.delayedReplies + stats.duplicatedReplies);
    state.counters["dropped"] = count(link.Counters().staleDatagrams);
    state.counters["resent_reads"] = count(link.Counters().resentReads);
    state.counters["restarts"] = count(engine.RestartedOperations);
    state.counters["recovered"] = count(link.Counters().recoveredWrites);
    state.counters["violations"] = count(device.Violations());
    for (const std::string& line : device.ViolationLog())
        std::fprintf(stderr, "device violation: %s\n", line.c_str());
}
} // namespace

BENCHMARK_CAPTURE(LossyWrites, clean, TestPorts::BenchLossy.At(0), Faults{})
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(LossyWrites, late_0_2pct, TestPorts::BenchLossy.At(3), Faults{0, 0, 0.002, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK_CAPTURE(LossyWrites, twice_0_5pct, TestPorts::BenchLossy.At(6), Faults{0, 0, 0, 0.005})
    ->Unit(benchmark::kSecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK_CAPTURE(LossyWrites, lost_1pct_each_way, TestPorts::BenchLossy.At(9), Faults{0.01, 0.01, 0, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(6)
    ->UseRealTime();
