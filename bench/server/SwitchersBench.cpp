// One server, several switchers: 1, 2, 4 and 8 simulated devices (in
// process, the datasheet's typical busy times), each a [Device dN] section of
// server.ini, every link on the server's one socket. Each run renames one
// source on every switcher, then asks every switcher for a write of what
// changed at once, and takes the time until all of them are done; against
// one switcher alone, the goal is 8 within 1.5 times of 1. Also the
// datagrams a second that the devices received during the writes (what the
// one socket carried each way), and the server's resident memory per
// switcher once all are written.
#include "ServerRig.h"
#include "support/TestPorts.h"

namespace
{
constexpr int Runs = 5;
constexpr double GoalRatio = 1.5;

double oneSwitcherMs = 0; // the median of 1, for the ratio of the others

void WriteToEverySwitcher(benchmark::State& state)
{
    const int count = int(state.range(0));
    ServerRig rig;
    RigOptions options;
    options.devicePort = TestPorts::BenchServer.At(25 + (count == 1 ? 0 : count == 2 ? 1 : count == 4 ? 2 : 3));
    options.devices = count;
    options.switchers = true;
    options.written = true;
    std::string error;
    if (!rig.Start(options, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ApiClient client = rig.Client();
    const auto path = [](int device, const std::string& rest) {
        return "/api/v1/devices/d" + std::to_string(device) + rest;
    };
    // Every switcher's full write at the start: d0's came with the rig.
    for (int d = 1; d < count; ++d)
        client.Send("POST", path(d, "/write"), R"({"mode": "full"})");
    const auto allDone = [&](const std::vector<uint64_t>& after, std::chrono::seconds limit) {
        const auto until = BenchClock::now() + limit;
        while (BenchClock::now() < until) {
            const json list = client.Get("/api/v1/devices").Json()["devices"];
            bool done = list.size() == size_t(count);
            for (int d = 0; done && d < count; ++d) {
                const json& write = list[size_t(d)]["lastWrite"];
                done = write.is_object() && write["id"].get<uint64_t>() > after[size_t(d)] && write["state"] == "done";
            }
            if (done)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    if (!allDone(std::vector<uint64_t>(size_t(count), 0), std::chrono::seconds(120))) {
        state.SkipWithError("the writes at the start did not end");
        return;
    }

    std::vector<double> allMs, eachMs;
    double datagramsPerSecond = 0;
    for (auto _ : state) {
        for (int run = 0; run < Runs; ++run) {
            std::vector<uint64_t> before;
            const json listed = client.Get("/api/v1/devices").Json();
            for (const json& s : listed["devices"])
                before.push_back(s["lastWrite"]["id"].get<uint64_t>());
            const int slot = rig.Slots()[size_t(run * 17 + 3) % rig.Slots().size()];
            for (int d = 0; d < count; ++d)
                client.Send("PUT", path(d, "/labels/" + std::to_string(slot)),
                            json{{"text", "Run " + std::to_string(run) + " on d" + std::to_string(d)}}.dump());
            int64_t datagrams = 0;
            for (int d = 0; d < count; ++d)
                datagrams -= rig.DeviceDatagrams(size_t(d));
            const BenchClock::time_point start = BenchClock::now();
            // Every write asked for at once, each on a connection of its own.
            std::vector<std::thread> askers;
            for (int d = 0; d < count; ++d)
                askers.emplace_back([&, d] {
                    ApiClient own = rig.Client(false);
                    own.Send("POST", path(d, "/write"), R"({"mode": "changed"})");
                });
            for (std::thread& asker : askers)
                asker.join();
            if (!allDone(before, std::chrono::seconds(60))) {
                Broken(state, "the writes of run " + std::to_string(run) + " did not all end done");
                return;
            }
            const double ms = MsBetween(start, BenchClock::now());
            for (int d = 0; d < count; ++d)
                datagrams += rig.DeviceDatagrams(size_t(d));
            allMs.push_back(ms);
            datagramsPerSecond += double(datagrams) / (ms / 1000);
            const json ended = client.Get("/api/v1/devices").Json();
            for (const json& s : ended["devices"])
                eachMs.push_back(s["lastWrite"]["durationMs"].get<double>());
        }
    }
    const Spread all = SpreadOf(allMs), each = SpreadOf(eachMs);
    if (count == 1)
        oneSwitcherMs = all.p50;
    const double ratio = oneSwitcherMs > 0 ? all.p50 / oneSwitcherMs : 0;
    const long rss = rig.RssKiB();
    AddTable("One changed label written to every switcher at once (medians of " + std::to_string(Runs) +
                 " runs; typical busy times)",
             {Format("%d switcher(s): all done %.0f ms (p90 %.0f), each write %.0f ms; %.2fx of 1; %.0f datagrams/s; "
                     "RSS %ld KiB, %ld KiB per switcher",
                     count, all.p50, all.p90, each.p50, ratio, datagramsPerSecond / double(allMs.size()), rss,
                     rss / count)});
    if (count == 8 && ratio > GoalRatio)
        Broken(state, Format("8 switchers took %.2fx the time of 1 (goal: within %.1fx)", ratio, GoalRatio));
    state.counters["all_ms"] = all.p50;
    state.counters["ratio"] = ratio;
    rig.Stop();
}
BENCHMARK(WriteToEverySwitcher)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace
