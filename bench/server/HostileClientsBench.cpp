// A seeded robustness trial of panelmark-server as a process against hostile
// clients, with the simulator behind it (the datasheet's typical busy times)
// and --auto-write 300. 4 honest clients with the token edit labels of their
// own from 127.0.0.1 (PUT of one, now and then a PATCH of a few), one
// request after another on kept connections, in 12 rounds of 2 s with a
// pause of 0.5 s together between them, in which the auto-write writes
// (the next round's edits meet the write). Meanwhile, from other addresses,
//   - 16 fuzzing clients send requests of every route without a valid token
//     (none, made up, a byte off the real one, the real one where no token
//     is taken), mutated in their heads, framing, sizes and bodies by
//     HttpRequestFuzzer, some in pieces, some cut short;
//   - 32 slow clients send a request head a line every 250 ms, until the
//     server gives up on them (408), then begin again;
//   - a flood opens bursts of connections from 4 addresses, each held up to
//     1.5 s with nothing or half a head, never over the 64 an address may
//     hold.
// Judged once the last write has settled, by the server's answers and the
// simulator's flash: every label holds the last value answered 2xx to an
// honest client (or its first, never edited), and the flash holds its name,
// colour and bitmap page; no label, the style, no show, the device's address
// and no audit row holds anything a hostile client sent; every hostile
// request was answered with a status the routes give, or closed, never
// waited on past the server's limits; the honest ones were all answered 2xx.
#include "ServerRig.h"
#include "server/HttpFuzzRequests.h"
#include "support/RawHttp.h"
#include "support/TestPorts.h"

#include <arpa/inet.h>
#include <barrier>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

// The honest clients edit in rounds and pause together between them, so
// that the auto-write writes in every pause and the next round meets it.
constexpr int Rounds = 12;
constexpr auto EditFor = 2s;
constexpr auto PauseBetweenRounds = 500ms;
constexpr int AutoWriteMs = 300;
constexpr int HonestClients = 4;
constexpr int FuzzClients = 16;
constexpr int SlowClients = 32;
constexpr auto SlowLineEvery = 250ms;
constexpr int FloodAddresses = 4;
constexpr int FloodPerAddress = 60; // under the server's 64
constexpr auto FloodEvery = 200ms;
constexpr auto FloodHoldUpTo = 1500ms;
constexpr int PatchEvery = 5;
// The server's own limits are 5 s for a head and 30 s for a body; past this
// a request that got neither an answer nor a close was waited on too long.
constexpr auto HostileAnswerLimit = 40s;

// What the routes give (docs/API.md); 503 only for the health check.
const std::set<int> Statuses = {200, 201, 202, 204, 400, 401, 403, 404, 405, 408, 409, 413, 414, 415, 431, 501, 503};

struct Value {
    std::string text, colour;
};

std::string Address(int last)
{
    return "127.0.0." + std::to_string(last);
}

// An honest client: edits of its own sources, each answer's time kept.
class HonestClient
{
  public:
    HonestClient(const ServerRig& rig, int index) : api_(rig.Client()), index_(index), random_(uint32_t(index) + 77)
    {
        for (size_t p = size_t(index); p < rig.Slots().size(); p += HonestClients)
            slots_.push_back(rig.Slots()[p]);
    }

    void Run(std::barrier<>& pause)
    {
        auto roundEnds = BenchClock::now() + EditFor;
        for (int n = 0, round = 0; round < Rounds; ++n) {
            if (BenchClock::now() >= roundEnds) {
                if (++round == Rounds)
                    break;
                pause.arrive_and_wait();
                std::this_thread::sleep_for(PauseBetweenRounds);
                roundEnds = BenchClock::now() + EditFor;
            }
            std::map<int, Value> changes;
            for (int k = n % PatchEvery == PatchEvery - 1 ? 3 : 1; k > 0; --k)
                changes[slots_[random_() % slots_.size()]] = NewValue(n);
            const auto sent = BenchClock::now();
            Answer answer;
            if (changes.size() == 1) {
                const auto& [slot, value] = *changes.begin();
                answer = api_.Send("PUT", "/api/v1/labels/" + std::to_string(slot),
                                   json{{"text", value.text}, {"colour", value.colour}}.dump());
            } else {
                json entries = json::array();
                for (const auto& [slot, value] : changes)
                    entries.push_back({{"slot", slot}, {"text", value.text}, {"colour", value.colour}});
                answer = api_.Send("PATCH", "/api/v1/labels", json{{"labels", entries}}.dump());
            }
            took.push_back(MsBetween(sent, BenchClock::now()));
            ++statuses[answer.status];
            if (answer.status >= 200 && answer.status < 300)
                for (const auto& [slot, value] : changes)
                    set[slot] = value;
        }
    }

    std::map<int, Value> set; // the last value answered 2xx, by slot
    std::map<int, int> statuses;
    std::vector<double> took;

  private:
    Value NewValue(int n)
    {
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%06X", unsigned(random_() & 0xFFFFFF));
        return {"Desk " + std::to_string(index_) + "-" + std::to_string(n), colour};
    }

    ApiClient api_;
    int index_;
    std::mt19937 random_;
    std::vector<int> slots_;
};

// What the hostile clients got, by kind and status (0: closed without an
// answer, -1: neither by the limit).
struct HostileTally {
    void Count(const std::string& kind, int status)
    {
        std::lock_guard lock(mutex);
        ++statuses[kind][status];
    }
    void Finding(const std::string& what)
    {
        std::lock_guard lock(mutex);
        if (findings.size() < 20)
            findings.push_back(what);
        ++findingCount;
    }
    std::mutex mutex;
    std::map<std::string, std::map<int, int>> statuses;
    std::vector<std::string> findings;
    size_t findingCount = 0;
};

// A fuzzing client: a request on a connection of its own from its address,
// whole or in pieces, and its answer judged.
void Fuzzing(int port, const std::string& token, int devicePort, int index, const std::atomic<bool>& stop,
             HostileTally& tally)
{
    std::mt19937_64 secrets(uint64_t(index) * 7919);
    auto hex = [&secrets] {
        std::string s;
        for (int i = 0; i < 64; ++i)
            s += "0123456789abcdef"[secrets() % 16];
        return s;
    };
    HttpRequestFuzzer fuzzer(0x7A1 + uint64_t(index), FuzzSecrets{token, hex(), hex()}, devicePort);
    Fuzzer& f = fuzzer.Random();
    const std::string source = Address(20 + index);
    while (!stop) {
        const FuzzRequest request = fuzzer.Next(false);
        RawHttpConnection connection(port, source);
        if (!connection.Connected()) {
            tally.Finding("a fuzzing client could not connect from " + source);
            std::this_thread::sleep_for(50ms);
            continue;
        }
        if (f.OneIn(4)) {
            for (size_t at = 0, pieces = 2 + f.Below(4); at < request.bytes.size(); --pieces) {
                const size_t n = pieces <= 1 ? request.bytes.size() - at : 1 + f.Below(request.bytes.size() - at);
                connection.Send(std::string_view(request.bytes).substr(at, n));
                at += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(f.Below(30)));
            }
        } else {
            connection.Send(request.bytes);
        }
        if (!request.whole && f.OneIn(2))
            connection.EndSending();
        const bool toHead = request.bytes.starts_with("HEAD ");
        RawHttpConnection::Answer answer = connection.Read(HostileAnswerLimit, toHead);
        while (answer.status >= 100 && answer.status < 200)
            answer = connection.Read(HostileAnswerLimit, toHead);
        const int status = answer.status != 0 ? answer.status : connection.ClosedByServer() ? 0 : -1;
        tally.Count("fuzzed", status);
        const std::string line = request.bytes.substr(0, request.bytes.find('\n'));
        if (status == -1)
            tally.Finding("neither an answer nor a close: " + Printable(request.bytes, 200));
        else if (!answer.malformed.empty())
            tally.Finding("not HTTP: " + Printable(answer.malformed, 100));
        else if (status > 0 && !Statuses.contains(status))
            tally.Finding("status " + std::to_string(status) + " to " + Printable(line, 120));
        else if (status == 503 && line.find("healthz") == std::string::npos)
            tally.Finding("503 to " + Printable(line, 120) + ": " + answer.body.substr(0, 120));
        else if (status >= 200 && status < 300 && line.find(" /api/v1") != std::string::npos)
            tally.Finding("let through without a token: " + Printable(line, 120));
    }
}

// Connections held by the slow clients and the flood, on one thread.
class Holders
{
  public:
    Holders(int port, HostileTally& tally) : port_(port), tally_(tally) {}
    ~Holders() { Stop(); }

    // Connections opened, by kind (once stopped).
    std::map<std::string, int> Opened() const { return opened_; }

    void Start()
    {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (Held& h : held_)
            ::close(h.fd);
        held_.clear();
    }

  private:
    struct Held {
        int fd;
        std::string kind; // "slow" or "flood"
        int address;
        BenchClock::time_point next; // the next line (slow), the close (flood)
        int lines = 0;
    };

    bool Open(const std::string& kind, int address, BenchClock::time_point next, const std::string& first)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, Address(address).c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(uint16_t(port_));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            tally_.Finding("a " + kind + " connection could not be made from " + Address(address));
            return false;
        }
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        held_.push_back({fd, kind, address, next});
        ++opened_[kind];
        return true;
    }

    void Run()
    {
        std::mt19937 random(0xF100D);
        const std::string head = "GET /api/v1/labels HTTP/1.1\r\n";
        for (int i = 0; i < SlowClients; ++i)
            Open("slow", 40 + i / 16, BenchClock::now() + SlowLineEvery, head);
        auto nextFlood = BenchClock::now();
        std::vector<pollfd> fds;
        char scratch[65536];
        while (!stop_) {
            const auto now = BenchClock::now();
            if (now >= nextFlood) {
                nextFlood = now + FloodEvery;
                std::map<int, int> open;
                for (const Held& h : held_)
                    open[h.address] += h.kind == "flood";
                // Each address up to its share of the server's limit, never over.
                for (int a = 50; a < 50 + FloodAddresses; ++a)
                    for (int n = int(random() % unsigned(FloodPerAddress - open[a] + 1)); n > 0; --n)
                        Open("flood", a, now + std::chrono::milliseconds(random() % FloodHoldUpTo.count()),
                             random() % 2 ? head.substr(0, random() % head.size()) : "");
            }
            fds.clear();
            for (const Held& h : held_)
                fds.push_back({h.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            for (size_t i = 0; i < held_.size();) {
                Held& h = held_[i];
                bool closed = false;
                if (fds.size() > i && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(h.fd, scratch, sizeof scratch, 0);
                    if (n > 0) {
                        const std::string start(scratch, size_t(std::min<ssize_t>(n, 12)));
                        tally_.Count(h.kind, start.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(start.c_str() + 9) : -2);
                    } else if (n == 0) {
                        tally_.Count(h.kind, 0);
                    }
                    closed = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (!closed && h.kind == "slow" && now >= h.next) {
                    const std::string line = "X-Slow-" + std::to_string(++h.lines) + ": one more line\r\n";
                    ::send(h.fd, line.data(), line.size(), MSG_NOSIGNAL);
                    h.next = now + SlowLineEvery;
                }
                if (!closed && h.kind == "flood" && now >= h.next) {
                    tally_.Count("flood", -3); // let go by the client
                    closed = true;
                }
                if (!closed) {
                    ++i;
                    continue;
                }
                ::close(h.fd);
                const Held gone = h;
                held_.erase(held_.begin() + std::ptrdiff_t(i));
                fds.erase(fds.begin() + std::ptrdiff_t(std::min(i, fds.size())));
                if (gone.kind == "slow")
                    Open("slow", gone.address, BenchClock::now() + SlowLineEvery, head);
            }
        }
    }

    int port_;
    HostileTally& tally_;
    std::vector<Held> held_;
    std::map<std::string, int> opened_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string StatusLine(const std::map<int, int>& statuses)
{
    std::string line;
    for (const auto& [status, count] : statuses) {
        const char* name = status == 0    ? "closed"
                           : status == -1 ? "no answer"
                           : status == -2 ? "not HTTP"
                           : status == -3 ? "let go"
                                          : nullptr;
        line += name ? Format(" %s: %d", name, count) : Format(" %d: %d", status, count);
    }
    return line;
}

void HostileClients(benchmark::State& state)
{
    const int devicePort = TestPorts::BenchServer.At(10);
    ServerRig rig;
    std::string error;
    if (!rig.Start({devicePort, AutoWriteMs, -1, true}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ApiClient api = rig.Client();
    std::map<int, Value> expected;
    const json initial = api.Get("/api/v1/labels").Json();
    for (const json& label : initial["labels"])
        expected[label["slot"].get<int>()] = {label["text"], label["colour"]};
    const json style = api.Get("/api/v1/style").Json();
    const json device = api.Get("/api/v1/device").Json();

    std::vector<std::unique_ptr<HonestClient>> honest;
    for (int c = 0; c < HonestClients; ++c)
        honest.push_back(std::make_unique<HonestClient>(rig, c));
    HostileTally tally;
    Holders holders(rig.HttpPort(), tally);
    double wallMs = 0;
    std::map<std::string, int> opened;
    double settleMs = 0;
    bool settledUnderLoad = false;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        const auto start = BenchClock::now();
        std::vector<std::thread> threads;
        holders.Start();
        for (int c = 0; c < FuzzClients; ++c)
            threads.emplace_back([&, c] { Fuzzing(rig.HttpPort(), rig.Token(), devicePort, c, stop, tally); });
        std::vector<std::thread> edits;
        std::barrier pause(HonestClients);
        for (auto& client : honest)
            edits.emplace_back([&pause, &client] { client->Run(pause); });
        for (std::thread& t : edits)
            t.join();
        // The last write settles while the hostile clients go on.
        const auto honestDone = BenchClock::now();
        wallMs = MsBetween(start, honestDone);
        settledUnderLoad = !rig.Settled(180s).is_null();
        settleMs = MsBetween(honestDone, BenchClock::now());
        stop = true;
        for (std::thread& t : threads)
            t.join();
        holders.Stop();
        opened = holders.Opened();
    }

    // The last write settles; then the labels, the flash, what else a
    // request may change, and the audit.
    const json labels = rig.Settled(60s);
    std::vector<std::string> failures;
    std::map<int, int> honestStatuses;
    std::vector<double> took;
    size_t edits = 0;
    for (const auto& client : honest) {
        for (const auto& [slot, value] : client->set)
            expected[slot] = value;
        for (const auto& [status, count] : client->statuses) {
            honestStatuses[status] += count;
            if (status < 200 || status >= 300)
                failures.push_back(Format("an honest edit was answered %d (%d times)", status, count));
            else
                edits += size_t(count);
        }
        took.insert(took.end(), client->took.begin(), client->took.end());
    }
    size_t lost = 0, hostileTexts = 0, flashDiffers = 0;
    if (!settledUnderLoad)
        failures.push_back("the labels did not settle to \"written\" within 180 s of the last honest edit");
    if (labels.is_null())
        failures.push_back("the labels were not all \"written\" once the hostile clients had gone");
    else
        for (const json& label : labels["labels"]) {
            const Value& want = expected[label["slot"].get<int>()];
            if (label["text"] != want.text || label["colour"] != want.colour) {
                const std::string text = label["text"];
                (text.rfind("Desk ", 0) == 0 || text == "Name" ? lost : hostileTexts) += 1;
                failures.push_back("slot " + label["slot"].dump() + " holds " + label["text"].dump() + " " +
                                   label["colour"].dump() + ", last answered \"" + want.text + "\" " + want.colour);
            }
            for (const std::string& d : rig.FlashDiffers(label)) {
                ++flashDiffers;
                failures.push_back(d);
            }
        }
    if (api.Get("/api/v1/style").Json() != style)
        failures.push_back("the style changed: " + api.Get("/api/v1/style").body);
    const json shows = api.Get("/api/v1/shows").Json();
    if (!shows.is_object() || !shows["shows"].empty())
        failures.push_back("shows appeared: " + shows.dump().substr(0, 200));
    const json deviceAfter = api.Get("/api/v1/device").Json();
    if (deviceAfter.value("address", "") != device.value("address", "") ||
        deviceAfter.value("port", 0) != device.value("port", 0))
        failures.push_back("the device's address changed: " + deviceAfter.dump().substr(0, 200));
    size_t auditRows = 0;
    for (json page = api.Get("/api/v1/audit?limit=1000").Json(); page.is_object();) {
        for (const json& row : page["entries"]) {
            ++auditRows;
            if (row.value("token", "") != "admin" && row.value("origin", "") != "device")
                failures.push_back("an audit row not of the honest token: " + row.dump().substr(0, 200));
        }
        if (page["next"].is_null())
            break;
        page = api.Get("/api/v1/audit?limit=1000&after=" + page["next"].dump()).Json();
    }
    uint64_t writesOk = 0, writesFailed = 0;
    for (const auto& [what, count] : WriteCounts(api.Get("/metrics").body))
        (what.ends_with(" ok") ? writesOk : writesFailed) += uint64_t(count);
    if (writesFailed)
        failures.push_back(std::to_string(writesFailed) + " writes failed");
    const uint64_t violations = rig.Device().Violations();
    if (violations)
        failures.push_back("the device counted " + std::to_string(violations) + " protocol violations");
    rig.Stop();

    const Spread spread = SpreadOf(took);
    uint64_t hostile = 0;
    std::vector<std::string> table = {
        Format("%.1f s: %d honest clients from 127.0.0.1, %d fuzzing clients, %d slow heads, a flood from %d "
               "addresses",
               wallMs / 1000, HonestClients, FuzzClients, SlowClients, FloodAddresses),
        Format("honest edits answered 2xx: %zu (%.0f/s);%s", edits, double(edits) / (wallMs / 1000),
               StatusLine(honestStatuses).c_str()),
        Format("honest latency: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms", spread.p50, spread.p90, spread.p99,
               spread.max)};
    for (const auto& [kind, statuses] : tally.statuses) {
        int count = 0;
        for (const auto& [status, n] : statuses)
            count += status == -3 ? 0 : n;
        if (kind == "fuzzed")
            hostile += uint64_t(count);
        table.push_back(Format("hostile %s: %d requests answered or closed;", kind.c_str(), count) +
                        StatusLine(statuses));
    }
    for (const auto& [kind, n] : opened)
        table.push_back(Format("hostile %s connections opened: %d", kind.c_str(), n));
    table.push_back(Format("lost edits: %zu; hostile texts in the labels: %zu; flash records or pages that differ: "
                           "%zu; audit rows: %zu, all the honest token's or the device's: %s",
                           lost, hostileTexts, flashDiffers, auditRows, failures.empty() ? "yes" : "see below"));
    table.push_back(Format("writes done %llu, failed %llu; device violations %llu; the last write settled %.0f ms "
                           "after the last honest edit (the hostile clients still on)",
                           static_cast<unsigned long long>(writesOk), static_cast<unsigned long long>(writesFailed),
                           static_cast<unsigned long long>(violations), settleMs));
    AddTable(Format("Hostile clients: %.0f s of honest edits among fuzzed requests, slow heads and a connection "
                    "flood, --auto-write %d",
                    wallMs / 1000, AutoWriteMs),
             table);

    state.counters["honest_edits"] = double(edits);
    state.counters["honest_p99_ms"] = spread.p99;
    state.counters["hostile_requests"] = double(hostile);
    state.counters["lost_edits"] = double(lost);

    for (const std::string& finding : tally.findings)
        failures.push_back(finding);
    if (!failures.empty()) {
        for (size_t i = 0; i < failures.size() && i < 20; ++i)
            std::cerr << "  " << failures[i] << "\n";
        Broken(state, std::to_string(failures.size() + (tally.findingCount - tally.findings.size())) +
                          " findings, the first: " + failures.front());
    }
}
} // namespace

static void BM_HostileClients(benchmark::State& state)
{
    HostileClients(state);
}
BENCHMARK(BM_HostileClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
