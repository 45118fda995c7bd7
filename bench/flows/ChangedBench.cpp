// Writes of what changed only against writes of everything, with the chip's
// typical busy times (block erase 45 ms, page erase 15 ms, page program 3 ms):
// in a store that has just made a verified write (the editor's or a server's
// session), and as whole runs of panelmark-cli against panelmark-device,
// whose store must first read the bitmap region. Every case ends with the
// same flash as the full write of its set; the figures say so.
#include "StatusReads.h"
#include "device/DeviceSimulator.h"
#include "device/StatusProbe.h"
#include "flash/DataFlashEngine.h"
#include "flash/DeviceSession.h"
#include "labels/flows/LabelStore.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "support/ChildProcess.h"
#include "support/LabelFiles.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

// The simulator on 127.0.0.2:`port`, its chip with the typical busy times.
DeviceOptions TypicalDevice(int port)
{
    DeviceOptions options;
    options.address = "127.0.0.2";
    options.port = port;
    return options;
}

std::vector<LabelRow> Show(const std::string& renamed = {})
{
    std::vector<LabelRow> rows;
    for (const SlotBinding& b : SlotBindings)
        rows.push_back({b.Slot, "Source " + std::to_string(b.Slot), 0x00FFFFFF, 0});
    if (!renamed.empty())
        rows[4].text = renamed;
    return rows;
}

struct Figures {
    double ms = 0;
    uint64_t exchanges = 0;
    uint64_t polls = 0; // exchanges of status polls while the chip was busy
    double chipMs = 0;
    bool sameImage = true;
};

void Publish(benchmark::State& state, const Figures& f, int n)
{
    state.counters["wall_ms"] = f.ms / n;
    state.counters["exchanges"] = double(f.exchanges) / n;
    state.counters["exchanges_besides_polls"] = double(f.exchanges - f.polls) / n;
    state.counters["chip_ms"] = f.chipMs / n;
    state.counters["same_image"] = f.sameImage ? 1 : 0;
}

// The chip's own busy time: its erases, programs and auto page rewrites at
// their typical times.
double ChipMs(const DeviceStats& before, const DeviceStats& after)
{
    const ChipSettings typical;
    return double(after.erases - before.erases) * typical.eraseBusyMs +
           double(after.pageErases - before.pageErases) * typical.pageEraseBusyMs +
           double(after.programs - before.programs) * typical.programBusyMs +
           double(after.rewrites - before.rewrites) * typical.rewriteBusyMs;
}

bool FlashHoldsImage(const DeviceSimulator& device, LabelFlashImage& image)
{
    for (const auto& region : image.Regions())
        if (device.ReadFlash(region.Start, size_t(region.Size)) != *region.Buffer)
            return false;
    return true;
}

// The write as it was before every page was read back: erase, program, then
// the names and colours read back. The reference for what verification costs.
bool UnverifiedWrite(LabelStore& store, DataFlashEngine& engine)
{
    store.Compose();
    LabelFlashImage& image = store.Image();
    const auto regions = image.Regions();
    for (int r : {1, 2, 0})
        for (int32_t b = 0; b < regions[size_t(r)].Blocks(); ++b)
            if (!engine.EraseBlock(FlashChannel, regions[size_t(r)].FirstBlock() + b))
                return false;
    for (const auto& region : regions)
        for (int32_t k = 0; k < region.Pages(); ++k)
            if (!engine.ProgramPage(FlashChannel, int32_t(region.Start) + k * LabelPage::Size,
                                    region.Buffer->data() + size_t(k) * LabelPage::Size))
                return false;
    FlowObserver quiet;
    return store.Transfer().ReadRecords(engine, quiet);
}

enum Case { Unverified, Full, OneLabel, Nothing };

// A store that has just written the show, verified (warm), or a new store
// that knows only what the read-back told it (cold, as every run of the
// tool); then the case, timed.
void InProcess(benchmark::State& state)
{
    const Case which = Case(state.range(0));
    const bool cold = state.range(1) != 0;
    DeviceSimulator device(TypicalDevice(TestPorts::BenchFlows.At(20 + int(state.range(0) + 4 * state.range(1)))));
    if (!device.Start()) {
        state.SkipWithError("device simulator did not start");
        return;
    }
    MessageRecorder messages;
    TempDir ledgers; // the wear ledger's, kept from write to write
    ScopedStateDirectory scopedState(ledgers.Path());
    DeviceSession session;
    SessionOptions open;
    open.address = "127.0.0.2";
    open.port = device.Port();
    open.takeLock = false;
    if (session.Open(open) != SessionResult::Connected) {
        state.SkipWithError("no chip");
        return;
    }
    DataFlashEngine& engine = session.Engine();
    const LabelStyle style{"DejaVu Sans", 11, false, -2, false, 256};
    auto store = std::make_unique<LabelStore>();
    FlowObserver quiet;
    store->Labels().SetStyle(style, EditOrigin::Api);
    store->ReadBack(engine, quiet);
    Figures f;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ApplyRows(Show("Camera " + std::to_string(n % 2)), store->Labels(), EditOrigin::File);
        if (!store->Write(engine, WriteMode::Full, quiet).ok)
            state.SkipWithError("the show was not written");
        DeviceStats before = device.Stats();
        double ms = 0;
        auto start = std::chrono::steady_clock::now();
        if (cold) { // a new program: the start-up read-back is part of its run
            store = std::make_unique<LabelStore>();
            store->Labels().SetStyle(style, EditOrigin::Api);
            ApplyRows(Show("Camera " + std::to_string(n % 2)), store->Labels(), EditOrigin::File);
            start = std::chrono::steady_clock::now();
            store->ReadBack(engine, quiet);
        }
        if (which == OneLabel)
            store->Labels().SetText(4, "Camera " + std::to_string(n % 2 + 2), EditOrigin::Api);
        if (which == Full || which == Unverified)
            store->Labels().SetText(4, "Camera " + std::to_string(n % 2 + 4), EditOrigin::Api);
        state.ResumeTiming();

        bool ok = false;
        if (which == Unverified)
            ok = UnverifiedWrite(*store, engine);
        else
            ok = store->Write(engine, which == Full ? WriteMode::Full : WriteMode::Changed, quiet).ok;
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(ms / 1000);

        state.PauseTiming();
        const DeviceStats after = device.Stats();
        if (n == 0)
            std::printf("| InProcess case %d cold %d | %.1f ms | %.0f ms | %s |\n", int(which), int(cold), ms,
                        ChipMs(before, after), ExchangeKinds(before, after).Text().c_str());
        f.ms += ms;
        f.exchanges += after.datagrams - before.datagrams;
        // Every status read is three exchanges: descriptor, bits, release.
        f.polls += 3 * (StatusReads(after) - StatusReads(before));
        f.chipMs += ChipMs(before, after);
        f.sameImage = f.sameImage && ok && FlashHoldsImage(device, store->Image());
        ++n;
        state.ResumeTiming();
    }
    Publish(state, f, n);
}
BENCHMARK(InProcess)
    ->ArgNames({"case", "cold"})
    ->ArgsProduct({{Unverified, Full, OneLabel, Nothing}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// A program run to its end, its output dropped; its wall time in ms, or a
// negative value when it failed or ran for more than a minute.
double RunProgram(std::vector<std::string> args)
{
    const auto start = std::chrono::steady_clock::now();
    ChildProcess program(std::move(args));
    const int code = program.Wait(60s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return code == 0 ? ms : -1;
}

// panelmark-cli against panelmark-device, each its own process: the tool's
// whole run from start to exit, its store cold.
void ColdTool(benchmark::State& state)
{
    const Case which = Case(state.range(0));
    TempDir dir;
    const int port = TestPorts::BenchFlows.At(30 + int(state.range(0)));
    const std::string portText = std::to_string(port);
    const std::string deviceOutput = dir.File("device.txt");
    ChildProcess device(
        {PANELMARK_DEVICE_PROGRAM, "--address", "127.0.0.2", "--port", portText, "--image", dir.File("flash.bin")},
        {deviceOutput, deviceOutput});
    if (!DeviceAnswers("127.0.0.2", port, 5s)) {
        state.SkipWithError(("panelmark-device does not answer: " + device.Out()).c_str());
        return;
    }

    TempDir::WriteFile(dir.File("show.csv"), LabelFileOf(Show()));
    const auto tool = [&](const std::string& file, bool full, const char* command = "write") {
        std::vector<std::string> args = {
            PANELMARK_CLI_PROGRAM, command,    file,          "--device", "127.0.0.2", "--port",      portText,
            "--config-dir",        dir.Path(), "--state-dir", dir.Path(), "--font",    "DejaVu Sans", "--adjust=-2",
            "--no-fixed"};
        if (full)
            args.push_back("--full");
        return RunProgram(args);
    };
    Figures f;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (tool(dir.File("show.csv"), true) < 0)
            state.SkipWithError("the show was not written");
        ::usleep(500 * 1000); // the device saves its image after a quiet moment, not during the run
        const std::string file = dir.File("case.csv");
        TempDir::WriteFile(file, LabelFileOf(which == Nothing ? Show() : Show("Camera " + std::to_string(n))));
        state.ResumeTiming();
        const double ms = tool(file, which == Full);
        state.SetIterationTime(ms / 1000);
        state.PauseTiming();
        f.ms += ms;
        f.sameImage = f.sameImage && ms >= 0 && tool(file, false, "verify") >= 0;
        ++n;
        state.ResumeTiming();
    }
    device.Signal(SIGTERM);
    device.Wait(10s);
    Publish(state, f, n);
}
BENCHMARK(ColdTool)
    ->ArgName("case")
    ->Arg(Full)
    ->Arg(OneLabel)
    ->Arg(Nothing)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
} // namespace
