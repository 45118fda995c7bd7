// From a route change at the router to the label in the flash:
// panelmark-server with --auto-write 20 against the simulator with the
// datasheet's typical busy times, following panelmark-router (Videohub, 100
// inputs, 99 outputs): every source's label follows one destination. A route
// change is a "route" command on the router's standard input; each run takes
// the time from the command to the end of the write that stores its label
// (its write event with state done), then reads the simulator's flash: name
// record, colour record and bitmap page hold the label. Then a salvo: 99
// route changes written to the router at once, every label changed: the
// writes counted, and the time until every label is in the flash.
// The time from the command to the label's event is taken too, and the
// write's own duration, so that the figure says which part is the router's
// and which the flash's. The promises: p95 of a change within 100 ms; the
// salvo in at most 2 writes, all in the flash within 2.5 s.
#include "ServerRig.h"
#include "labels/model/SlotTable.h"
#include "support/RouterProgram.h"
#include "support/TestPorts.h"

namespace
{
constexpr int AutoWriteMs = 20;
constexpr int Changes = 200;
constexpr double PromisedP95Ms = 100;
constexpr size_t PromisedSalvoWrites = 2;
constexpr double PromisedSalvoMs = 2500;
constexpr int Inputs = 100;
constexpr int Outputs = 99;

// The 95th percentile of a set of durations.
double P95(std::vector<double> ms)
{
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
}

std::string FollowMap(const std::vector<int>& slots)
{
    std::string map = "slot,router,destination\n";
    for (size_t i = 0; i < slots.size(); ++i)
        map += std::to_string(slots[i]) + ",hub," + std::to_string(i + 1) + "\n";
    return map;
}

// Whether the flash holds every label of `slots` with the text `textOf` gives.
std::vector<std::string> Unheld(ServerRig& rig, ApiClient& client, const std::vector<size_t>& places,
                                const std::function<std::string(size_t)>& textOf)
{
    std::vector<std::string> failures;
    const json labels = client.Get("/api/v1/labels?bitmap=1").Json()["labels"];
    for (size_t place : places) {
        const json& label = labels.at(place);
        if (label.value("text", "") != textOf(place) || label.value("state", "") != "written")
            failures.push_back("slot " + std::to_string(label.value("slot", -1)) + " is " +
                               label.dump().substr(0, 160));
        for (const std::string& d : rig.FlashDiffers(label))
            failures.push_back(d);
    }
    return failures;
}

void RouteToFlash(benchmark::State& state)
{
    const int devicePort = TestPorts::BenchServer.At(20);
    const int routerPort = TestPorts::BenchServer.At(21);
    TempDir routerDir;
    RouterProgram router(PANELMARK_ROUTER_PROGRAM, routerDir, "videohub", routerPort);
    if (!router.Start(Inputs, Outputs)) {
        state.SkipWithError("panelmark-router did not start");
        return;
    }
    ServerRig rig;
    RigOptions options{devicePort, AutoWriteMs, -1, true};
    std::vector<int> sources;
    for (const SlotBinding& binding : SlotBindings)
        sources.push_back(binding.Slot);
    options.configFiles = {
        {"server.ini",
         "[Router hub]\nProtocol = videohub\nHost = 127.0.0.1\nPort = " + std::to_string(routerPort) + "\n"},
        {"follow.csv", FollowMap(sources)},
    };
    std::string error;
    if (!rig.Start(options, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<int>& slots = rig.Slots();
    ApiClient client = rig.Client();
    EventWatch events(rig.HttpPort(), rig.Token(), "write");
    EventWatch labelEvents(rig.HttpPort(), rig.Token(), "label");
    if (!events.WaitOpen(std::chrono::seconds(10)) || !labelEvents.WaitOpen(std::chrono::seconds(10))) {
        state.SkipWithError("the event stream did not open");
        return;
    }
    // Destination d carries input d at the start ("Input d").
    std::vector<int> routed(slots.size());
    for (size_t i = 0; i < routed.size(); ++i)
        routed[i] = int(i) + 1;
    const auto textOf = [&](size_t place) { return "Input " + std::to_string(routed[place]); };
    std::vector<std::string> failures;
    std::vector<size_t> all(slots.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    if (slots != sources)
        failures.push_back("the server's sources are not the slot table's");
    else if (rig.Settled(std::chrono::seconds(20)).is_null())
        failures.push_back("the labels were not all written at the start");
    else
        failures = Unheld(rig, client, all, textOf);

    // Measured as a control room runs it: the server first comes to know the
    // history of the flash's pages (one just installed rewrites a few of them
    // with every write until it does: about 70 ms of the chip's time more), by
    // route changes of the first destination that are not measured.
    int learning = 0;
    for (; failures.empty() && UnknownPages(client) > 0; ++learning) {
        routed[0] = routed[0] == Inputs ? 1 : routed[0] + 1;
        const uint64_t lastWrite = LastWriteId(client);
        const size_t seen = events.Kept();
        if (learning == 1000 || !router.Send("route 1 " + std::to_string(routed[0]) + "\n") ||
            !WriteEnded(events, seen, lastWrite, std::chrono::seconds(20)) ||
            rig.Settled(std::chrono::seconds(20)).is_null())
            failures.push_back("the server did not come to know the flash's pages");
    }

    std::vector<double> toFlash, writeMs, toLabel;
    size_t salvoWrites = 0;
    double salvoMs = 0;
    for (auto _ : state) {
        for (int run = 0; run < Changes && failures.empty(); ++run) {
            const size_t place = size_t(run * 13 + 5) % slots.size();
            routed[place] = routed[place] == Inputs ? 1 : routed[place] + 1;
            const uint64_t lastWrite = LastWriteId(client);
            const size_t seen = events.Kept(), labelsSeen = labelEvents.Kept();
            const BenchClock::time_point sent = BenchClock::now();
            if (!router.Send("route " + std::to_string(place + 1) + " " + std::to_string(routed[place]) + "\n")) {
                failures.push_back("the route was not sent");
                break;
            }
            const auto ended = WriteEnded(events, seen, lastWrite, std::chrono::seconds(20));
            if (!ended) {
                failures.push_back("no write ended within 20 s of route change " + std::to_string(run));
                break;
            }
            toFlash.push_back(MsBetween(sent, ended->at));
            const auto named = labelEvents.WaitFor(
                labelsSeen,
                [&](const EventWatch::Event& e) {
                    return e.data.value("slot", -1) == slots[place] && e.data.value("text", "") == textOf(place);
                },
                std::chrono::seconds(5));
            if (named)
                toLabel.push_back(MsBetween(sent, named->at));
            else
                failures.push_back("no label event for route change " + std::to_string(run));
            writeMs.push_back(ended->data.value("durationMs", 0.0));
            if (ended->data.value("state", "") != "done")
                failures.push_back("the write failed: " + ended->data.dump());
            for (const std::string& f : Unheld(rig, client, {place}, textOf))
                failures.push_back(f);
        }

        // The salvo: every destination to another input, in one write to the router.
        if (failures.empty() && rig.Settled(std::chrono::seconds(20)).is_null())
            failures.push_back("the writes did not settle before the salvo");
        const size_t writesBefore = client.Get("/api/v1/history?limit=1000").Json()["writes"].size();
        std::string salvo;
        for (size_t place = 0; place < slots.size(); ++place) {
            routed[place] = (routed[place] + 49) % Inputs + 1;
            salvo += "route " + std::to_string(place + 1) + " " + std::to_string(routed[place]) + "\n";
        }
        const BenchClock::time_point sent = BenchClock::now();
        if (failures.empty() && !router.Send(salvo))
            failures.push_back("the salvo was not sent");
        json settled;
        while (failures.empty() && BenchClock::now() - sent < std::chrono::seconds(20)) {
            settled = rig.Settled(std::chrono::seconds(20));
            if (settled.is_null() || Unheld(rig, client, all, textOf).empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        salvoMs = MsBetween(sent, BenchClock::now());
        salvoWrites = client.Get("/api/v1/history?limit=1000").Json()["writes"].size() - writesBefore;
        if (failures.empty())
            for (const std::string& f : Unheld(rig, client, all, textOf))
                failures.push_back(f);
    }
    const uint64_t violations = rig.Device().Violations();
    rig.Stop();
    router.Quit();

    const Spread spread = SpreadOf(toFlash), write = SpreadOf(writeMs), label = SpreadOf(toLabel);
    const double p95 = P95(toFlash);
    state.counters["changes"] = double(spread.count);
    state.counters["median_ms"] = spread.p50;
    state.counters["p95_ms"] = p95;
    state.counters["salvo_writes"] = double(salvoWrites);
    state.counters["salvo_ms"] = salvoMs;
    AddTable(
        Format("Route change to flash, Videohub, --auto-write %d, %zu changes", AutoWriteMs, spread.count),
        {Format("(after %d writes of route changes that the server took to come to know the flash's pages)", learning),
         Format("route command to write done: min %.0f ms   median %.0f ms   p95 %.0f ms   max %.0f ms", spread.min,
                spread.p50, p95, spread.max),
         Format("route command to the label's event: min %.0f ms   median %.0f ms   p95 %.0f ms   max %.0f ms",
                label.min, label.p50, P95(toLabel), label.max),
         Format("of which the write itself: min %.0f ms   median %.0f ms   p95 %.0f ms   max %.0f ms", write.min,
                write.p50, P95(writeMs), write.max),
         Format("salvo of %d route changes at once: %zu write(s), every label in the flash %.0f ms after", Outputs,
                salvoWrites, salvoMs),
         Format("flash checked after each change and after the salvo; device violations %llu",
                static_cast<unsigned long long>(violations))});
    if (!failures.empty())
        Broken(state, failures.front());
    else if (violations != 0)
        Broken(state, "the device counted protocol violations");
    else if (p95 > PromisedP95Ms)
        Broken(state,
               Format("p95 of a route change to the flash %.0f ms, promised within %.0f ms", p95, PromisedP95Ms));
    else if (salvoWrites > PromisedSalvoWrites)
        Broken(state, Format("the salvo took %zu writes, promised at most %zu", salvoWrites, PromisedSalvoWrites));
    else if (salvoMs > PromisedSalvoMs)
        Broken(state,
               Format("the salvo was in the flash after %.0f ms, promised within %.0f ms", salvoMs, PromisedSalvoMs));
}
} // namespace

static void BM_RouteToFlash(benchmark::State& state)
{
    RouteToFlash(state);
}
BENCHMARK(BM_RouteToFlash)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
