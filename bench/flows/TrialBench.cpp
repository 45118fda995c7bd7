// Trials of writes over a faulty link: for each class of fault, seeded
// writes of random label sets, each judged by reading the simulator's flash
// directly. A write is right when the three regions hold exactly the image
// the store composed; the one outcome that must never happen is a write that
// reports success over flash that does not hold it.
#include "device/DeviceSimulator.h"
#include "flash/DeviceSession.h"
#include "labels/flows/LabelStore.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

namespace
{
constexpr int WritesPerClass = 20;

struct FaultClass {
    const char* name;
    double dropRequest = 0, dropReply = 0, delayReply = 0, duplicateReply = 0;
    unsigned replyDelayMs = 0;
};

const FaultClass Classes[] = {
    {"0.1% of requests and 0.1% of replies lost", 0.001, 0.001},
    {"1% of requests and 1% of replies lost", 0.01, 0.01},
    {"0.2% of replies arrive 300 ms late", 0, 0, 0.002, 0, 300},
    {"0.5% of replies also arrive a second time 200 ms later", 0, 0, 0, 0.005, 200},
    {"all of them at once", 0.01, 0.01, 0.002, 0.005, 300},
};

// A random show: every source, random texts of 1 to 20 characters, random colours.
void RandomSet(LabelSet& labels, std::mt19937_64& rng)
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -";
    LabelSet::Batch batch(labels);
    for (const SlotBinding& b : SlotBindings) {
        std::string text(1 + rng() % 20, ' ');
        for (char& c : text)
            c = Letters[rng() % (sizeof Letters - 1)];
        labels.SetText(b.Slot, text, EditOrigin::File);
        labels.SetColour(b.Slot, uint32_t(rng() & 0xFFFFFF), EditOrigin::File);
    }
}

// The three regions as the store composed them for the write.
using Regions = std::array<std::vector<uint8_t>, 3>;

Regions Intended(LabelStore& store)
{
    store.Compose();
    Regions out;
    const auto regions = store.Image().Regions();
    for (size_t r = 0; r < 3; ++r)
        out[r] = *regions[r].Buffer;
    return out;
}

// The pages where the flash differs from what was intended: "bitmap 9, name 2".
std::string WrongPages(const DeviceSimulator& device, LabelStore& store, const Regions& intended)
{
    std::string wrong;
    const auto regions = store.Image().Regions();
    for (size_t r = 0; r < 3; ++r) {
        const std::vector<uint8_t> flash = device.ReadFlash(regions[r].Start, size_t(regions[r].Size));
        for (int32_t k = 0; k < regions[r].Pages(); ++k)
            if (!std::equal(flash.begin() + k * LabelPage::Size, flash.begin() + (k + 1) * LabelPage::Size,
                            intended[r].begin() + k * LabelPage::Size))
                wrong += (wrong.empty() ? "" : ", ") + std::string(regions[r].Name) + " " + std::to_string(k);
    }
    return wrong;
}

// What the tool compares after its write: the names and colours read back
// against those written.
bool ReadBackAsWritten(LabelStore& store, const Regions& intended)
{
    return store.Image().NameBuffer == intended[1] && store.Image().ColourBuffer == intended[2];
}

void Trials(benchmark::State& state)
{
    const FaultClass& fault = Classes[state.range(0)];
    DeviceOptions options;
    options.address = "127.0.0.2";
    options.port = TestPorts::BenchFlows.At(10 + int(state.range(0)));
    options.chip.eraseBusyMs = options.chip.pageEraseBusyMs = options.chip.programBusyMs = 0;
    options.seed = 1000 + uint64_t(state.range(0));
    options.dropRequest = fault.dropRequest;
    options.dropReply = fault.dropReply;
    options.delayReply = fault.delayReply;
    options.duplicateReply = fault.duplicateReply;
    options.replyDelayMs = fault.replyDelayMs;
    DeviceSimulator device(options);
    if (!device.Start()) {
        state.SkipWithError("device simulator did not start");
        return;
    }
    MessageRecorder messages;
    TempDir ledgers; // the wear ledger's, kept from run to run as the tool keeps it
    ScopedStateDirectory scopedState(ledgers.Path());
    std::mt19937_64 rng(42);
    int right = 0, failed = 0, wrongSuccess = 0;
    std::map<std::string, int> why;
    double seconds = 0;
    for (auto _ : state) {
        for (int n = 0; n < WritesPerClass; ++n) {
            // As a new run of the tool: a session, the read-back, the set, the write.
            const auto start = std::chrono::steady_clock::now();
            DeviceSession session;
            SessionOptions open;
            open.address = options.address;
            open.port = options.port;
            open.takeLock = false;
            // The engine waits for the simulated chip's busy times.
            open.typicalTimes = {options.chip.eraseBusyMs, options.chip.pageEraseBusyMs, options.chip.programBusyMs,
                                 options.chip.rewriteBusyMs};
            LabelStore store;
            FlowObserver quiet;
            WriteReport report;
            Regions intended;
            if (session.Open(open) != SessionResult::Connected) {
                report.message = "no chip identified";
            } else if (store.ReadBack(session.Engine(), quiet)) {
                RandomSet(store.Labels(), rng);
                intended = Intended(store);
                report = store.Write(session.Engine(), WriteMode::Changed, quiet);
            } else {
                report.message = "ITF_KV: Read page error.";
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const bool success = report.ok && report.readBack && ReadBackAsWritten(store, intended);
            const std::string wrong = intended[0].empty() ? "everything" : WrongPages(device, store, intended);
            if (success && wrong.empty()) {
                ++right;
            } else if (success) {
                ++wrongSuccess;
                std::fprintf(stderr, "write %d reported success over wrong pages: %s\n", n, wrong.c_str());
            } else {
                ++failed;
                ++why[!report.ok ? report.message
                                 : (!report.readBack ? "read-back: ITF_KV: Read page error."
                                                     : "read back other names or colours than written")];
            }
        }
    }
    state.counters["writes"] = WritesPerClass;
    state.counters["right"] = right;
    state.counters["failed"] = failed;
    state.counters["success_over_wrong_flash"] = wrongSuccess;
    state.counters["s_per_write"] = seconds / WritesPerClass;
    std::string reasons;
    for (const auto& [message, count] : why)
        reasons += (reasons.empty() ? " (" : ", ") + std::to_string(count) + " \"" + message + "\"";
    if (!reasons.empty())
        reasons += ")";
    std::printf("| %s | %d | %d | %d%s | %d |\n", fault.name, WritesPerClass, right, failed, reasons.c_str(),
                wrongSuccess);
    std::fflush(stdout);
}
BENCHMARK(Trials)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace
