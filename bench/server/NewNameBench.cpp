// A new name on the multiviewer: panelmark-server with --auto-write against
// the simulator with the datasheet's typical busy times (block erase 45 ms,
// page erase 15 ms, page program 3 ms, auto rewrite 17 ms).
//
// - One new name at a time, from a TSL 5.0 UDP packet and from an API PUT,
//   spaced 0.5 s apart: the time from the packet or the request to the
//   write event that says its write done (verified page by page and read
//   back), the flash checked after each; beside it the chip's own busy time
//   for that write and its exchanges (datagrams, status polls). The goal:
//   p95 within 100 ms.
// - A burst of 99 new names in 50 ms, a packet each: at most 2 writes, every
//   label verified in the flash within 2.5 s of the last packet.
// - Repeats: the whole table of 99 names in one packet every second with
//   nothing new: no write, and the server under 2% of one core.
//
// PANELMARK_BENCH_CHANGES (200) and PANELMARK_BENCH_REPEAT_S (600) make the
// runs shorter for a quick look.
#include "ServerRig.h"
#include "support/TestPorts.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{
constexpr int AutoWriteMs = 300; // the quiet period of the style; names go at once
constexpr double GoalP95Ms = 100;
constexpr auto Spacing = std::chrono::milliseconds(500);
constexpr auto BurstSpan = std::chrono::milliseconds(50);
constexpr int BurstMostWrites = 2;
constexpr double BurstPromisedMs = 2500;
constexpr double RepeatMostCpuPercent = 2;

int EnvInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The chip's own time for what it did between two readings of its counters,
// at the busy times it was given.
double ChipBusyMs(const DeviceStats& before, const DeviceStats& after, const ChipSettings& chip)
{
    return double(after.erases - before.erases) * chip.eraseBusyMs +
           double(after.pageErases - before.pageErases) * chip.pageEraseBusyMs +
           double(after.programs - before.programs) * chip.programBusyMs +
           double(after.rewrites - before.rewrites) * chip.rewriteBusyMs;
}

// User and system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    const size_t end = line.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

enum Sender { Tsl = 0, Put = 1 };

struct Rig {
    ServerRig server;
    std::unique_ptr<EventWatch> events;
    std::unique_ptr<TslSender> tsl;
};

bool StartRig(Rig& rig, int portIndex, benchmark::State& state)
{
    const int devicePort = TestPorts::BenchServer.At(portIndex);
    const int tslPort = TestPorts::BenchServer.At(portIndex + 1);
    std::string error;
    if (!rig.server.Start({devicePort, AutoWriteMs, tslPort, true}, error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    rig.events = std::make_unique<EventWatch>(rig.server.HttpPort(), rig.server.Token(), "write");
    rig.tsl = std::make_unique<TslSender>(tslPort);
    if (!rig.events->WaitOpen(std::chrono::seconds(10))) {
        state.SkipWithError("the event stream did not open");
        return false;
    }
    return true;
}

uint64_t StatusReads(const DeviceStats& stats)
{
    const auto it = stats.opcodes.find(AT45_STATUS);
    return it == stats.opcodes.end() ? 0 : it->second;
}

// A server just installed does not know the history of the pages around the
// labels and rewrites a few of them with every write until it does (the
// first minutes of a new installation; a write of nothing new rewrites
// none): names given until it knows them all, so that what follows is
// measured as a control room runs it. The writes it took; -1 when it did
// not come to know them.
int LearnTheFlash(ServerRig& server)
{
    ApiClient client = server.Client();
    const std::string path = "/api/v1/labels/" + std::to_string(server.Slots().back());
    for (int writes = 0; writes < 1000; ++writes) {
        if (UnknownPages(client) == 0)
            return writes;
        if (client.Send("PUT", path, json{{"text", "Learning " + std::to_string(writes)}}.dump()).status != 200 ||
            server.Settled(std::chrono::seconds(20)).is_null())
            return -1;
    }
    return -1;
}

void NewName(benchmark::State& state, Sender sender)
{
    const int changes = EnvInt("PANELMARK_BENCH_CHANGES", 200);
    Rig rig;
    if (!StartRig(rig, sender == Tsl ? 11 : 13, state))
        return;
    ServerRig& server = rig.server;
    const ChipSettings chip{}; // the rig's device: the datasheet's typical busy times
    const std::vector<int>& slots = server.Slots();
    ApiClient client = server.Client();
    const int learning = LearnTheFlash(server);
    if (learning < 0) {
        state.SkipWithError("the server did not come to know the flash's pages");
        return;
    }

    std::vector<double> toFlash, toWorker, chipMs, datagrams, polls;
    std::vector<std::string> failures, summaries;
    for (auto _ : state) {
        auto next = BenchClock::now();
        for (int change = 0; change < changes && failures.empty(); ++change) {
            std::this_thread::sleep_until(next);
            next += Spacing;
            const size_t display = size_t(change * 13 + 5) % slots.size();
            const int slot = slots[display];
            const std::string text = (sender == Tsl ? "Router " : "Desk ") + std::to_string(change + 1);
            const uint64_t lastWrite = LastWriteId(client);
            const size_t seen = rig.events->Kept();
            const DeviceStats before = server.Device().Stats();

            const BenchClock::time_point sent = BenchClock::now();
            if (sender == Tsl) {
                if (!rig.tsl->Send({{uint16_t(display), text}}))
                    failures.push_back("the TSL packet was not sent");
            } else if (const Answer put =
                           client.Send("PUT", "/api/v1/labels/" + std::to_string(slot), json{{"text", text}}.dump());
                       put.status != 200) {
                failures.push_back("PUT answered " + std::to_string(put.status) + " " + put.body);
            }
            const auto ended = rig.events->WaitFor(
                seen,
                [&](const EventWatch::Event& e) {
                    return e.data.value("id", uint64_t{0}) > lastWrite && e.data.value("state", "") != "running";
                },
                std::chrono::seconds(20));
            if (!ended) {
                failures.push_back("no write ended within 20 s of the new name of slot " + std::to_string(slot));
                break;
            }
            if (ended->data.value("state", "") != "done")
                failures.push_back("the write failed: " + ended->data.dump());
            toFlash.push_back(MsBetween(sent, ended->at));
            // Its first event: the worker has begun the write.
            if (const auto begun = rig.events->WaitFor(
                    seen, [&](const EventWatch::Event& e) { return e.data.value("id", uint64_t{0}) > lastWrite; },
                    std::chrono::seconds(1)))
                toWorker.push_back(MsBetween(sent, begun->at));
            summaries.push_back(ended->data.value("summary", ""));
            const DeviceStats after = server.Device().Stats();
            chipMs.push_back(ChipBusyMs(before, after, chip));
            datagrams.push_back(double(after.datagrams - before.datagrams));
            polls.push_back(double(StatusReads(after) - StatusReads(before)));

            const json label = client.Get("/api/v1/labels/" + std::to_string(slot) + "?bitmap=1").Json();
            if (label.value("text", "") != text || label.value("state", "") != "written")
                failures.push_back("slot " + std::to_string(slot) + " is " + label.dump().substr(0, 160));
            for (const std::string& d : server.FlashDiffers(label))
                failures.push_back(d);
        }
    }
    const uint64_t violations = server.Device().Violations();
    server.Stop();

    const Spread edit = SpreadOf(toFlash), begun = SpreadOf(toWorker), own = SpreadOf(chipMs),
                 sent = SpreadOf(datagrams), polled = SpreadOf(polls);
    state.counters["changes"] = double(edit.count);
    state.counters["median_ms"] = edit.p50;
    state.counters["p95_ms"] = edit.p95;
    state.counters["max_ms"] = edit.max;
    state.counters["begun_median_ms"] = begun.p50;
    state.counters["chip_median_ms"] = own.p50;
    state.counters["datagrams_median"] = sent.p50;
    state.counters["violations"] = double(violations);
    AddTable(
        Format("A new name to the flash, %s, --auto-write %d, %zu changes %lld ms apart",
               sender == Tsl ? "TSL 5.0 over UDP" : "API PUT", AutoWriteMs, edit.count,
               static_cast<long long>(Spacing.count())),
        {Format("(after %d writes of a name that the server took to come to know the flash's pages)", learning),
         Format("sent to write done: median %.0f ms   p95 %.0f ms   max %.0f ms", edit.p50, edit.p95, edit.max),
         Format("of which sent to the write begun (its first event): median %.1f ms   p95 %.1f ms", begun.p50,
                begun.p95),
         Format("the chip's own busy time for the write: median %.0f ms   p95 %.0f ms", own.p50, own.p95),
         Format("exchanges of the write: median %.0f datagrams to the device; %.0f chip status reads", sent.p50,
                polled.p50),
         Format("flash checked after each change; device violations %llu", static_cast<unsigned long long>(violations)),
         "the first write: " + (summaries.empty() ? std::string() : summaries.front()),
         "the last write: " + (summaries.empty() ? std::string() : summaries.back())});
    if (!failures.empty())
        Broken(state, failures.front());
    else if (violations != 0)
        Broken(state, "the device counted protocol violations");
    else if (edit.p95 > GoalP95Ms)
        Broken(state, Format("p95 %.0f ms from a new name to its write done, the goal is within %.0f ms", edit.p95,
                             GoalP95Ms));
}

void Burst(benchmark::State& state)
{
    Rig rig;
    if (!StartRig(rig, 15, state))
        return;
    ServerRig& server = rig.server;
    ApiClient client = server.Client();
    const std::vector<int>& slots = server.Slots();
    std::vector<std::string> failures;
    double lastToFlash = 0;
    size_t writes = 0;
    for (auto _ : state) {
        const uint64_t lastWrite = LastWriteId(client);
        const BenchClock::time_point start = BenchClock::now();
        BenchClock::time_point last = start;
        for (size_t i = 0; i < slots.size(); ++i) {
            std::this_thread::sleep_until(start + BurstSpan * i / slots.size());
            last = BenchClock::now();
            if (!rig.tsl->Send({{uint16_t(i), "Burst " + std::to_string(i + 1)}}))
                failures.push_back("a TSL packet was not sent");
        }
        const json settled = server.Settled(std::chrono::seconds(30));
        if (settled.is_null()) {
            failures.push_back("the labels were not all written within 30 s");
            break;
        }
        BenchClock::time_point lastEnd = last;
        for (const EventWatch::Event& e : rig.events->Events())
            if (e.data.value("id", uint64_t{0}) > lastWrite && e.data.value("state", "") != "running") {
                ++writes;
                lastEnd = std::max(lastEnd, e.at);
                if (e.data.value("state", "") != "done")
                    failures.push_back("a write failed: " + e.data.dump());
            }
        lastToFlash = MsBetween(last, lastEnd);
        for (const json& label : settled.value("labels", json::array())) {
            const int display = int(std::find(slots.begin(), slots.end(), label.value("slot", -1)) - slots.begin());
            if (label.value("text", "") != "Burst " + std::to_string(display + 1))
                failures.push_back("slot " + std::to_string(label.value("slot", -1)) + " holds " +
                                   label.value("text", ""));
            for (const std::string& d : server.FlashDiffers(label))
                failures.push_back(d);
        }
    }
    server.Stop();
    state.counters["writes"] = double(writes);
    state.counters["last_to_flash_ms"] = lastToFlash;
    AddTable(Format("A burst of %zu new names in %lld ms, a TSL packet each", slots.size(),
                    static_cast<long long>(BurstSpan.count())),
             {Format("%zu writes; the last packet to the last write done: %.0f ms; every label checked in the flash",
                     writes, lastToFlash)});
    if (!failures.empty())
        Broken(state, failures.front());
    else if (writes > size_t(BurstMostWrites))
        Broken(state, Format("%zu writes for the burst, promised at most %d", writes, BurstMostWrites));
    else if (lastToFlash > BurstPromisedMs)
        Broken(state, Format("the last write ended %.0f ms after the last packet, promised within %.0f ms", lastToFlash,
                             BurstPromisedMs));
}

void Repeats(benchmark::State& state)
{
    const int seconds = EnvInt("PANELMARK_BENCH_REPEAT_S", 600);
    Rig rig;
    if (!StartRig(rig, 17, state))
        return;
    ServerRig& server = rig.server;
    const std::vector<int>& slots = server.Slots();
    std::vector<std::pair<uint16_t, std::string>> table;
    for (size_t i = 0; i < slots.size(); ++i)
        table.push_back({uint16_t(i), "Table " + std::to_string(i + 1)});
    std::vector<std::string> failures;
    double cpuPercent = 0, repeats = 0, rowsChanged = -1;
    size_t writes = 0;
    for (auto _ : state) {
        // The table once as new names, written; then only repeats.
        rig.tsl->Send(table);
        if (server.Settled(std::chrono::seconds(30)).is_null()) {
            failures.push_back("the table was not written within 30 s");
            break;
        }
        ApiClient client = server.Client();
        const double rowsBefore = MetricValue(client.Get("/metrics").body, "panelmark_database_rows_changed_total");
        const uint64_t lastWrite = LastWriteId(client);
        const size_t seen = rig.events->Kept();
        const double cpuBefore = CpuSeconds(server.Pid());
        const BenchClock::time_point start = BenchClock::now();
        for (int second = 1; second <= seconds; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            if (!rig.tsl->Send(table))
                failures.push_back("a TSL packet was not sent");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the last one taken
        const double spent = CpuSeconds(server.Pid()) - cpuBefore;
        cpuPercent = 100 * spent / (MsBetween(start, BenchClock::now()) / 1000);
        const std::string metrics = client.Get("/metrics").body;
        repeats = MetricValue(metrics, "panelmark_tsl_repeats_total");
        rowsChanged = MetricValue(metrics, "panelmark_database_rows_changed_total") - rowsBefore;
        writes = rig.events->Kept() - seen;
        if (LastWriteId(client) != lastWrite)
            failures.push_back("a write ran for repeats");
    }
    server.Stop();
    state.counters["writes"] = double(writes);
    state.counters["cpu_percent"] = cpuPercent;
    state.counters["rows_changed"] = rowsChanged;
    AddTable(Format("Repeats: %zu names every second for %d s, nothing new", slots.size(), seconds),
             {Format("%zu writes; %.0f repeats counted; %.0f rows of the database changed; the server used %.2f%% "
                     "of one core",
                     writes, repeats, rowsChanged, cpuPercent)});
    if (!failures.empty())
        Broken(state, failures.front());
    else if (writes != 0 || rowsChanged != 0)
        Broken(state, "repeats wrote or committed");
    else if (cpuPercent >= RepeatMostCpuPercent)
        Broken(state, Format("the server used %.2f%% of one core for repeats, promised under %.0f%%", cpuPercent,
                             RepeatMostCpuPercent));
}
} // namespace

static void BM_NewName_Tsl(benchmark::State& state)
{
    NewName(state, Tsl);
}
BENCHMARK(BM_NewName_Tsl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_NewName_Put(benchmark::State& state)
{
    NewName(state, Put);
}
BENCHMARK(BM_NewName_Put)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_NewName_Burst(benchmark::State& state)
{
    Burst(state);
}
BENCHMARK(BM_NewName_Burst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_NewName_Repeats(benchmark::State& state)
{
    Repeats(state);
}
BENCHMARK(BM_NewName_Repeats)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
