// How fast panelmark-server answers an edit: PUT /api/v1/labels/{slot}
// against the real process on loopback while no write runs, from one client
// and from 8 at once, each on a kept connection as a browser keeps it (the
// server closes it after a few requests, so reconnects are part of the
// figures), and from one client that opens a connection per request as a
// script with curl does. Every client sets TCP_NODELAY, as browsers and curl
// do. A page's event stream is open throughout, so each edit is rendered,
// judged (state and cut), answered as JSON and sent to the stream, as in use.
// Every edit is committed to the database before its answer, with SQLite's
// synchronous=FULL (the server's default) and NORMAL. The promise: under 5 ms
// at the 99th percentile.
#include "ServerRig.h"
#include "support/TestPorts.h"

#include <map>

namespace
{
constexpr double PromisedP99Ms = 5;
constexpr int WarmUpPerClient = 50;

void PutLatency(benchmark::State& state, int devicePort)
{
    const int clients = int(state.range(0));
    const int perClient = int(state.range(1));
    const bool keepAlive = state.range(2) != 0;
    const std::string synchronous = state.range(3) ? "normal" : "full";
    ServerRig rig;
    std::string error;
    RigOptions options{devicePort, 0, -1};
    options.synchronous = synchronous;
    if (!rig.Start(options, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<int>& slots = rig.Slots();
    EventWatch page(rig.HttpPort(), rig.Token());
    if (!page.WaitOpen(std::chrono::seconds(10))) {
        state.SkipWithError("the event stream did not open");
        return;
    }

    std::vector<std::vector<double>> took(static_cast<size_t>(clients));
    std::vector<std::map<int, int>> statuses(static_cast<size_t>(clients));
    double wallMs = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        BenchClock::time_point start;
        std::atomic<int> ready{0};
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                ApiClient client = rig.Client(keepAlive);
                // Client c edits its own sources: slots c, c + clients, ...
                const auto put = [&](int i) {
                    const int slot = slots[size_t(c + clients * i) % slots.size()];
                    json body{{"text", "Cam " + std::to_string(c) + "-" + std::to_string(i)}};
                    if (i % 4 == 0)
                        body["colour"] = i % 8 == 0 ? "#FF4040" : "#FFFFFF";
                    return client.Send("PUT", "/api/v1/labels/" + std::to_string(slot), body.dump());
                };
                for (int i = 0; i < WarmUpPerClient; ++i)
                    put(perClient + i);
                ++ready;
                while (ready < clients)
                    std::this_thread::yield();
                took[size_t(c)].reserve(size_t(perClient));
                for (int i = 0; i < perClient; ++i) {
                    const auto sent = BenchClock::now();
                    const Answer answer = put(i);
                    took[size_t(c)].push_back(MsBetween(sent, BenchClock::now()));
                    ++statuses[size_t(c)][answer.status];
                }
            });
        while (ready < clients)
            std::this_thread::yield();
        start = BenchClock::now();
        for (std::thread& t : threads)
            t.join();
        wallMs = MsBetween(start, BenchClock::now());
    }

    std::vector<double> all;
    std::map<int, int> byStatus;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), took[size_t(c)].begin(), took[size_t(c)].end());
        for (const auto& [status, count] : statuses[size_t(c)])
            byStatus[status] += count;
    }
    const Spread s = SpreadOf(all);
    const json write = rig.Client().Get("/api/v1/write").Json();
    const double rate = double(all.size()) / (wallMs / 1000);
    state.counters["requests"] = double(all.size());
    state.counters["p50_ms"] = s.p50;
    state.counters["p90_ms"] = s.p90;
    state.counters["p99_ms"] = s.p99;
    state.counters["max_ms"] = s.max;
    state.counters["req_per_s"] = rate;

    std::string answers;
    for (const auto& [status, count] : byStatus)
        answers += Format(" %d: %d", status, count);
    AddTable(Format("PUT /api/v1/labels/{slot}, %d client%s, %s, synchronous=%s, %zu requests", clients,
                    clients > 1 ? "s" : "", keepAlive ? "kept connections" : "a connection per request",
                    synchronous.c_str(), all.size()),
             {Format("p50 %.2f ms   p90 %.2f ms   p99 %.2f ms   max %.2f ms", s.p50, s.p90, s.p99, s.max),
              Format("%.0f requests/s, answers by status:%s", rate, answers.c_str()),
              Format("writes run meanwhile: %d", write.value("id", 0))});

    rig.Stop();
    if (byStatus.size() != 1 || !byStatus.count(200))
        Broken(state, "an edit was not answered 200:" + answers);
    else if (write.value("id", 0) != 0)
        Broken(state, "a write ran during the measurement");
    else if (s.p99 >= PromisedP99Ms)
        Broken(state, Format("p99 %.2f ms, promised under %.0f ms", s.p99, PromisedP99Ms));
}
} // namespace

static void BM_PutLatency(benchmark::State& state)
{
    // The ports of the other benchmarks of bench/server are 3 to 7 and 20.
    static constexpr int Ports[] = {0, 1, 2, 8, 9};
    static size_t runs = 0;
    PutLatency(state, TestPorts::BenchServer.At(Ports[runs++ % std::size(Ports)]));
}
// {clients, requests per client, kept connections, synchronous=NORMAL}
BENCHMARK(BM_PutLatency)
    ->ArgNames({"clients", "each", "keep", "normal"})
    ->Args({1, 3000, 1, 0})
    ->Args({8, 500, 1, 0})
    ->Args({1, 1000, 0, 0})
    ->Args({1, 3000, 1, 1})
    ->Args({8, 500, 1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
