// A soak across a crash: 8 clients edit labels of their own (PUT) against
// the real server with auto-write on (200 ms) and synchronous=FULL; half way
// the server is killed with SIGKILL while edits and writes run, started
// again on the same state directory, and the clients go on. At the end:
// every edit answered 2xx is in the audit trail, every label holds the last
// value answered for it, and once the last write has settled the flash holds
// every label (names, colours, bitmap pages). Reported: the edits, those
// answered, the losses (the promise: none) and the database's size, its
// write-ahead log included.
#include "ServerRig.h"
#include "support/TestPorts.h"

#include <iostream>
#include <map>
#include <set>
#include <shared_mutex>

namespace
{
using namespace std::chrono_literals;

constexpr int Clients = 8;
constexpr int EditsPerClient = 400;

void KillSoak(benchmark::State& state)
{
    ServerRig rig;
    std::string error;
    RigOptions options{TestPorts::BenchServer.At(21), 200, -1};
    options.written = true;
    if (!rig.Start(options, error))
        return Broken(state, error);
    const std::vector<int> slots = rig.Slots();

    // The rig's server changes at the restart: the clients take the new one.
    std::shared_mutex serverLock;
    std::atomic<int> generation{0};
    std::atomic<int> answered{0}, unanswered{0}, refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::map<int, std::string>> last(Clients);               // slot, last text answered 2xx
    std::vector<std::vector<std::pair<int, std::string>>> sent(Clients); // answered 2xx
    const auto started = BenchClock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c)
        threads.emplace_back([&, c] {
            int seen = -1;
            std::optional<ApiClient> client;
            for (int n = 0; n < EditsPerClient && !stop;) {
                if (seen != generation) {
                    std::shared_lock lock(serverLock);
                    seen = generation;
                    client.emplace(rig.Client());
                }
                const int slot = slots[size_t(c + Clients * (n % 4)) % slots.size()];
                const std::string text = "c" + std::to_string(c) + " e" + std::to_string(n);
                const Answer answer =
                    client->Send("PUT", "/api/v1/labels/" + std::to_string(slot), json{{"text", text}}.dump());
                if (answer.status == 0) { // the server is away: wait for the next one
                    ++unanswered;
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                ++n;
                if (answer.status / 100 != 2) {
                    ++refused;
                    continue;
                }
                ++answered;
                last[size_t(c)][slot] = text;
                sent[size_t(c)].push_back({slot, text});
            }
        });

    // Half way, while edits and auto-writes run: SIGKILL, and a new start.
    while (answered < Clients * EditsPerClient / 2 && BenchClock::now() - started < 120s)
        std::this_thread::sleep_for(1ms);
    const int atKill = answered;
    {
        std::unique_lock lock(serverLock);
        if (!rig.KillAndRestart(error))
            stop = true;
        ++generation;
    }
    if (stop) {
        for (std::thread& thread : threads)
            thread.join();
        return Broken(state, "the restart after SIGKILL: " + error);
    }
    for (std::thread& thread : threads)
        thread.join();
    const double wallMs = MsBetween(started, BenchClock::now());

    // Every answered edit has its row in the audit.
    std::vector<std::string> failures;
    std::set<std::pair<int, std::string>> audited;
    ApiClient client = rig.Client();
    for (int64_t after = 0;;) {
        const json page = client.Get("/api/v1/audit?limit=1000&after=" + std::to_string(after)).Json();
        if (!page.is_object()) {
            failures.push_back("the audit cannot be read");
            break;
        }
        for (const json& row : page["entries"])
            if (row["slot"].is_number() && row["after"].is_object())
                audited.insert({row["slot"].get<int>(), row["after"].value("text", "")});
        if (page["next"].is_null())
            break;
        after = page["next"].get<int64_t>();
    }
    size_t lost = 0;
    for (const auto& edits : sent)
        for (const auto& edit : edits)
            if (!audited.count(edit)) {
                ++lost;
                if (failures.size() < 20)
                    failures.push_back(Format("slot %d: \"%s\" was answered and is not in the audit", edit.first,
                                              edit.second.c_str()));
            }
    // The labels hold the last value answered, and the flash holds them.
    const json labels = rig.Settled(120s);
    if (labels.is_null())
        failures.push_back("the writes did not settle within 120 s");
    else
        for (const json& label : labels["labels"]) {
            const int slot = label["slot"].get<int>();
            for (const auto& mine : last)
                if (const auto it = mine.find(slot); it != mine.end() && label["text"] != it->second) {
                    ++lost;
                    failures.push_back(Format("slot %d holds \"%s\", the last answered was \"%s\"", slot,
                                              label["text"].get<std::string>().c_str(), it->second.c_str()));
                }
            for (const std::string& differs : rig.FlashDiffers(label))
                failures.push_back(differs);
        }
    const int64_t bytes = rig.DatabaseBytes();
    rig.Stop();

    AddTable("Soak across SIGKILL: 8 clients, 3,200 PUTs, --auto-write 200, synchronous=full",
             {Format("%d edits answered 2xx (%d before the kill), %d refused, %d sent while the server was away; "
                     "%.1f s",
                     int(answered), atKill, int(refused), int(unanswered), wallMs / 1000),
              Format("lost: %zu (answered 2xx and missing from the audit or the labels)", lost),
              Format("final check: flash compared with every label: %s", failures.empty() ? "equal" : "DIFFERS"),
              Format("database after the soak: %lld bytes (panelmark.db and its write-ahead log)",
                     static_cast<long long>(bytes))});
    state.counters["answered"] = double(answered);
    state.counters["lost"] = double(lost);
    state.counters["db_bytes"] = double(bytes);
    if (!failures.empty()) {
        for (const std::string& failure : failures)
            std::cerr << "  " << failure << "\n";
        Broken(state, std::to_string(failures.size()) + " findings, the first: " + failures.front());
    }
}
} // namespace

static void BM_KillSoak(benchmark::State& state)
{
    for (auto _ : state)
        KillSoak(state);
}
BENCHMARK(BM_KillSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
