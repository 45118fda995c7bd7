// A soak of panelmark-server as a process: 20,000 mixed requests from 8
// clients while writes run, against the simulator with the datasheet's
// typical busy times. HTTP: PUT of a label, PATCH of a few, GET of the
// labels, of a label, of the device and of labels.csv, now and then a POST
// write (a 409 while one runs is an answer, not a failure) and a PUT of the
// style; TSL: 5.0 packets over UDP, some with several displays. Each client
// edits sources of its own (some by HTTP, some by TSL), so the last value it
// set for each is the value the server must end with. Auto-write is on
// (200 ms) and the clients pause together between ten rounds, so a write
// starts in every pause and the next round's edits meet it. A page's event
// stream is open throughout.
//
// At the end, once the last write has settled: every label is "written" and
// holds the last value set for it, the flash holds every name, colour and
// bitmap page as the labels show them, no write failed, the device counted
// no protocol violation, and the server's resident set size after the last
// thousand requests is within a bound of what it was after the first
// thousand.
#include "ServerRig.h"
#include "support/TestPorts.h"

#include <array>
#include <barrier>
#include <iostream>
#include <map>
#include <random>

namespace
{
using namespace std::chrono_literals;

constexpr int Clients = 8;
constexpr int Requests = 20000;
constexpr int Rounds = 10;
constexpr int AutoWriteMs = 200;
// Longer than the auto-write's wait: a write starts before the next round.
constexpr auto PauseBetweenRounds = 300ms;
constexpr int StyleEvery = 600; // client 0 changes the style every this many requests
constexpr int SampleEvery = 1000;
// Resident set growth from the first thousand requests to the last that
// still counts as flat: the allocator's arenas and caches settle within it.
constexpr long FlatKiB = 8 * 1024;

enum Kind { PutLabel, PatchLabels, GetLabels, GetLabel, GetDevice, GetCsv, PostWrite, PutStyle, Tsl, Kinds };
constexpr const char* KindNames[Kinds] = {"PUT label",      "PATCH labels", "GET labels", "GET label", "GET device",
                                          "GET labels.csv", "POST write",   "PUT style",  "TSL packet"};

// The mix, in percent (PUT style apart: client 0, every StyleEvery requests).
Kind Draw(int percent)
{
    constexpr std::pair<int, Kind> mix[] = {{30, PutLabel},  {40, PatchLabels}, {50, GetLabels}, {65, GetLabel},
                                            {73, GetDevice}, {77, GetCsv},      {78, PostWrite}, {100, Tsl}};
    for (const auto& [upTo, kind] : mix)
        if (percent < upTo)
            return kind;
    return Tsl;
}

bool Expected(Kind kind, int status)
{
    if (kind == PostWrite)
        return status == 202 || status == 409;
    return status == 200;
}

struct Value {
    std::string text;
    std::string colour; // empty: as it was (a TSL text keeps the colour)
};

// What one client did and what it set.
struct ClientLog {
    std::map<int, Value> set;                       // slot: the last value this client set
    std::array<std::map<int, int>, Kinds> statuses; // TSL: packets sent, as status 0
    uint64_t tslMessages = 0;                       // display texts sent
    int lastSize = 0;                               // the last style size set (client 0), 0: none
};

class Client
{
  public:
    Client(ServerRig& rig, int index, const std::vector<int>& slots, int tslPort)
        : api_(rig.Client()), tsl_(tslPort), index_(index), random_(uint32_t(index) + 1)
    {
        // Sources in slot order: client c has positions c, c + 8, ...; every
        // fourth of them takes its texts from TSL (display = position).
        for (size_t p = size_t(index); p < slots.size(); p += Clients)
            ((p / Clients) % 4 == 3 ? displays_ : http_).push_back({uint16_t(p), slots[p]});
    }

    void Request(int n)
    {
        Kind kind = Draw(int(random_() % 100));
        if (index_ == 0 && n > 0 && n % StyleEvery == 0)
            kind = PutStyle;
        const std::string path = "/api/v1/labels";
        Answer answer;
        switch (kind) {
        case PutLabel: {
            const auto& [_, slot] = Pick(http_);
            const Value value = NewValue(n);
            answer = api_.Send("PUT", path + "/" + std::to_string(slot),
                               json{{"text", value.text}, {"colour", value.colour}}.dump());
            if (answer.status == 200)
                log.set[slot] = value;
            break;
        }
        case PatchLabels: {
            std::map<int, Value> changes;
            for (int k = int(random_() % 3) + 2; k > 0; --k)
                changes[Pick(http_).second] = NewValue(n);
            json entries = json::array();
            for (const auto& [slot, value] : changes)
                entries.push_back({{"slot", slot}, {"text", value.text}, {"colour", value.colour}});
            answer = api_.Send("PATCH", path, json{{"labels", entries}}.dump());
            if (answer.status == 200)
                for (const auto& [slot, value] : changes)
                    log.set[slot] = value;
            break;
        }
        case GetLabels: answer = api_.Get(path); break;
        case GetLabel: answer = api_.Get(path + "/" + std::to_string(Pick(http_).second)); break;
        case GetDevice: answer = api_.Get("/api/v1/device"); break;
        case GetCsv: answer = api_.Get(path + ".csv"); break;
        case PostWrite: answer = api_.Send("POST", "/api/v1/write", R"({"mode": "changed"})"); break;
        case PutStyle: {
            const int size = log.lastSize == 10 ? 11 : 10;
            answer = api_.Send("PUT", "/api/v1/style", json{{"size", size}}.dump());
            if (answer.status == 200)
                log.lastSize = size;
            break;
        }
        case Tsl: {
            std::map<uint16_t, std::pair<int, std::string>> texts;
            for (int k = random_() % 4 == 0 ? 3 : 1; k > 0; --k) {
                const auto& [display, slot] = Pick(displays_);
                texts[display] = {slot, "Router " + std::to_string(index_) + "-" + std::to_string(n)};
            }
            std::vector<std::pair<uint16_t, std::string>> packet;
            for (const auto& [display, target] : texts)
                packet.emplace_back(display, target.second);
            if (tsl_.Send(packet)) {
                for (const auto& [display, target] : texts)
                    log.set[target.first] = {target.second, ""};
                log.tslMessages += packet.size();
            }
            ++log.statuses[kind][0]; // no answer to wait for
            return;
        }
        case Kinds: break;
        }
        ++log.statuses[kind][answer.status];
    }

    ClientLog log;

  private:
    const std::pair<uint16_t, int>& Pick(const std::vector<std::pair<uint16_t, int>>& from)
    {
        return from[random_() % from.size()];
    }

    Value NewValue(int n)
    {
        // Some names use ISO-8859-1 letters beyond ASCII.
        static const char* const words[] = {"Cam", "Caméra", "Bühne", "Desk", "Señal"};
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%06X", unsigned(random_() & 0xFFFFFF));
        return {std::string(words[random_() % 5]) + " " + std::to_string(index_) + "-" + std::to_string(n), colour};
    }

    ApiClient api_;
    TslSender tsl_;
    int index_;
    std::mt19937 random_;
    std::vector<std::pair<uint16_t, int>> http_, displays_; // (position, slot)
};

void Soak(benchmark::State& state)
{
    const int devicePort = TestPorts::BenchServer.At(6), tslPort = TestPorts::BenchServer.At(7);
    ServerRig rig;
    std::string error;
    if (!rig.Start({devicePort, AutoWriteMs, tslPort, true}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::map<int, Value> expected;
    const json initial = rig.Client().Get("/api/v1/labels").Json();
    for (const json& label : initial["labels"])
        expected[label["slot"].get<int>()] = {label["text"], label["colour"]};
    EventWatch page(rig.HttpPort(), rig.Token(), "write");
    if (!page.WaitOpen(10s)) {
        state.SkipWithError("the event stream did not open");
        return;
    }

    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < Clients; ++c)
        clients.push_back(std::make_unique<Client>(rig, c, rig.Slots(), tslPort));
    std::atomic<int> done{0};
    std::mutex samplesMutex;
    std::vector<std::pair<int, long>> rss{{0, rig.RssKiB()}}; // (requests done, KiB)
    double wallMs = 0;
    for (auto _ : state) {
        std::barrier pause(Clients, []() noexcept { std::this_thread::sleep_for(PauseBetweenRounds); });
        const auto start = BenchClock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < Clients; ++c)
            threads.emplace_back([&, c] {
                constexpr int perRound = Requests / Clients / Rounds;
                for (int n = 0; n < Requests / Clients; ++n) {
                    clients[size_t(c)]->Request(n);
                    if (const int total = ++done; total % SampleEvery == 0) {
                        const long kib = rig.RssKiB();
                        std::lock_guard lock(samplesMutex);
                        rss.emplace_back(total, kib);
                    }
                    if ((n + 1) % perRound == 0 && n + 1 < Requests / Clients)
                        pause.arrive_and_wait();
                }
            });
        for (std::thread& t : threads)
            t.join();
        wallMs = MsBetween(start, BenchClock::now());
    }

    // The last write settles; then the labels, the flash and the counters.
    const auto settling = BenchClock::now();
    const json labels = rig.Settled(180s);
    const double settleMs = MsBetween(settling, BenchClock::now());
    ApiClient api = rig.Client();
    const std::string metrics = api.Get("/metrics").body;
    const json style = api.Get("/api/v1/style").Json();
    const uint64_t violations = rig.Device().Violations();

    std::vector<std::string> failures;
    std::array<std::map<int, int>, Kinds> statuses;
    uint64_t tslMessages = 0;
    int lastSize = 0;
    for (const auto& client : clients) {
        for (const auto& [slot, value] : client->log.set) {
            Value& want = expected[slot];
            want.text = value.text;
            if (!value.colour.empty())
                want.colour = value.colour;
        }
        for (int k = 0; k < Kinds; ++k)
            for (const auto& [status, count] : client->log.statuses[size_t(k)]) {
                statuses[size_t(k)][status] += count;
                if (k != Tsl && !Expected(Kind(k), status))
                    failures.push_back(std::string(KindNames[k]) + " answered " + std::to_string(status));
            }
        tslMessages += client->log.tslMessages;
        lastSize = std::max(lastSize, client->log.lastSize);
    }
    if (labels.is_null())
        failures.push_back("the labels did not settle to \"written\" within 180 s of the last request");
    else
        for (const json& label : labels["labels"]) {
            const Value& want = expected[label["slot"].get<int>()];
            if (label["text"] != want.text || label["colour"] != want.colour)
                failures.push_back("slot " + label["slot"].dump() + " holds " + label["text"].dump() + " " +
                                   label["colour"].dump() + ", last set \"" + want.text + "\" " + want.colour);
            for (const std::string& d : rig.FlashDiffers(label))
                failures.push_back(d);
        }
    if (lastSize != 0 && style.value("size", 0) != lastSize)
        failures.push_back("the style's size is " + style.dump() + ", last set " + std::to_string(lastSize));
    const auto writes = WriteCounts(metrics);
    uint64_t writesOk = 0, writesFailed = 0, autoWrites = 0;
    for (const auto& [what, count] : writes)
        (what.ends_with(" ok") ? writesOk : writesFailed) += uint64_t(count);
    for (const EventWatch::Event& e : page.Events())
        autoWrites += e.data.value("auto", false) && e.data.value("state", "") == "done";
    if (writesFailed)
        failures.push_back(std::to_string(writesFailed) + " writes failed");
    if (violations)
        failures.push_back("the device counted " + std::to_string(violations) + " protocol violations");
    const double tslReceived = MetricValue(metrics, "panelmark_tsl_datagrams_total");

    rig.Stop();

    const long first = rss.size() > 1 ? rss[1].second : -1, last = rss.back().second;
    long peak = 0;
    std::string trend;
    for (const auto& [_, kib] : rss) {
        peak = std::max(peak, kib);
        trend += Format(" %.1f", double(kib) / 1024);
    }
    uint64_t http = 0, tsl = 0;
    std::vector<std::string> table;
    for (int k = 0; k < Kinds; ++k) {
        std::string line = Format("%-15s", KindNames[k]);
        for (const auto& [status, count] : statuses[size_t(k)]) {
            (k == Tsl ? tsl : http) += uint64_t(count);
            line += k == Tsl ? Format(" sent %d", count) : Format(" %d: %d", status, count);
        }
        table.push_back(line);
    }
    const double seconds = wallMs / 1000;
    table.insert(
        table.begin(),
        {Format("%d requests in %.1f s: %.0f/s (HTTP %.0f/s, TSL %.0f packets/s, %llu display texts)", int(http + tsl),
                seconds, double(http + tsl) / seconds, double(http) / seconds, double(tsl) / seconds,
                static_cast<unsigned long long>(tslMessages)),
         Format("writes done %llu (%llu by auto-write), failed %llu; last write settled %.0f ms after the "
                "last request",
                static_cast<unsigned long long>(writesOk), static_cast<unsigned long long>(autoWrites),
                static_cast<unsigned long long>(writesFailed), settleMs),
         Format("server RSS: %ld KiB after 1000 requests, %ld KiB after %d, difference %+ld KiB, peak %ld "
                "KiB",
                first, last, Requests, last - first, peak),
         "server RSS every 1000 requests, MiB:" + trend,
         Format("TSL datagrams received %.0f of %llu sent; device violations %llu", tslReceived,
                static_cast<unsigned long long>(tsl), static_cast<unsigned long long>(violations)),
         Format("final check: %zu labels \"written\" with the last value set, flash compared: %s",
                labels.is_null() ? size_t(0) : labels["labels"].size(), failures.empty() ? "equal" : "DIFFERS"),
         "answers by request:"});
    AddTable("Soak: 8 clients, 20,000 mixed requests, --auto-write 200", table);

    state.counters["requests"] = double(http + tsl);
    state.counters["req_per_s"] = double(http + tsl) / seconds;
    state.counters["writes"] = double(writesOk);
    state.counters["auto_writes"] = double(autoWrites);
    state.counters["rss_first_kib"] = double(first);
    state.counters["rss_last_kib"] = double(last);
    state.counters["rss_growth_kib"] = double(last - first);
    state.counters["violations"] = double(violations);
    state.counters["settle_ms"] = settleMs;

    if (!failures.empty()) {
        for (size_t i = 0; i < failures.size() && i < 20; ++i)
            std::cerr << "  " << failures[i] << "\n";
        Broken(state, std::to_string(failures.size()) + " findings, the first: " + failures.front());
    } else if (first < 0 || last - first > FlatKiB)
        Broken(state,
               Format("the server's RSS grew by %ld KiB from the first thousand requests to the last", last - first));
}
} // namespace

static void BM_Soak(benchmark::State& state)
{
    Soak(state);
}
BENCHMARK(BM_Soak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
