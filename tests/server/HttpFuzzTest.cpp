// A seeded fuzz of the HTTP interface over loopback: requests of every route
// drawn and mutated by HttpRequestFuzzer (heads, bodies, framing, sizes),
// honest ones with a token and others without one, some sent in pieces over
// time, on new and on kept connections, from a few clients at once, against
// the server in-process and the device simulator. Rounds alternate: a batch
// of requests without a token, then an honest batch.
//
// Whatever comes, the server answers every request it can frame with a
// well-formed HTTP status that its routes give (no 5xx but a documented
// 503), and closes a connection whose request never became whole, within
// its limits; a batch without a token changes no label, the style, no show,
// not the device's address, the audit trail, the writes or the flash; and
// once the clients are gone an ordinary request is answered at once and no
// connection stays open.
#include "ServerFixture.h"
#include "server/HttpFuzzRequests.h"
#include "server/access/TokenStore.h"
#include "server/routes/PathPattern.h"
#include "server/routes/RouteTable.h"
#include "support/Has.h"
#include "support/RawHttp.h"
#include "support/Succeeded.h"
#include "support/TestPorts.h"

#include <fstream>
#include <iostream>
#include <map>
#include <set>

namespace
{
// Far over what an answer takes, or the server's own limits below (a head,
// a body): a request without an answer or a close by then hangs.
constexpr auto AnswerLimit = 4s;

// The server's limits, shorter than its defaults so that a request that
// never ends costs the run less; the same code keeps them.
constexpr ConnectionLimits FuzzLimits()
{
    ConnectionLimits limits;
    limits.headTimeout = 200ms;
    limits.idleTimeout = 600ms;
    limits.bodyTimeout = 400ms;
    limits.readTimeout = 200ms;
    limits.writeTimeout = 600ms;
    return limits;
}

// A kept connection is used again within this of its last answer.
constexpr auto KeepFor = FuzzLimits().idleTimeout / 4;
// What is not one whole request is waited for this long before the client
// goes on to the next.
constexpr auto WaitingLimit = 20ms;

// The statuses the routes and the connections give (docs/API.md).
const std::set<int> Statuses = {200, 201, 202, 204, 400, 401, 403, 404, 405, 408, 409, 413, 414, 415, 431, 501, 503};

const std::string ViewerSecret(64, 'v'), OperatorSecret(64, 'e');

struct Findings {
    void Add(const std::string& what, const FuzzRequest& request)
    {
        std::lock_guard lock(mutex);
        if (list.size() < 12)
            list.push_back(what + "\n    " + request.route + " (" + request.credential +
                           "): " + Printable(request.bytes));
        ++count;
    }
    std::mutex mutex;
    std::vector<std::string> list;
    size_t count = 0;
};

// Answers by whose request it was and its status.
struct Tally {
    void Count(const FuzzRequest& request, int status)
    {
        std::lock_guard lock(mutex);
        ++statuses[request.honest ? "honest" : "without a token"][status];
    }
    std::mutex mutex;
    std::map<std::string, std::map<int, int>> statuses; // status 0: closed without an answer
};

// The request line's target as sent.
std::string TargetOf(const std::string& bytes)
{
    const size_t first = bytes.find(' ');
    const size_t second = first == std::string::npos ? first : bytes.find(' ', first + 1);
    return second == std::string::npos ? "" : bytes.substr(first + 1, second - first - 1);
}

bool UnderApi(const std::string& target)
{
    return target == "/api/v1" || target.starts_with("/api/v1/") || target.starts_with("/api/v1?");
}

// One client: requests on a connection of its own or on the one it kept,
// whole or in pieces, and each answer judged.
class FuzzClient
{
  public:
    FuzzClient(int port, uint64_t seed, FuzzSecrets secrets, int devicePort, FuzzMix mix, int piecesIn,
               Findings& findings, Tally& tally)
        : port_(port), fuzzer_(seed, std::move(secrets), devicePort, mix), piecesIn_(piecesIn), findings_(findings),
          tally_(tally)
    {
    }

    void Run(int count, bool honest)
    {
        for (int i = 0; i < count; ++i)
            One(fuzzer_.Next(honest));
    }

    // The requests left waiting get their answers, or their closes.
    void FinishWaiting()
    {
        for (Waiting& w : waiting_) {
            const auto left =
                AnswerLimit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w.sent);
            Judge(w.request, *w.connection, std::max(left, std::chrono::milliseconds(0)));
        }
        waiting_.clear();
    }

    // The connection it keeps, left open: the server must close it.
    std::unique_ptr<RawHttpConnection> TakeKept() { return std::move(kept_); }

  private:
    using Clock = std::chrono::steady_clock;

    struct Waiting {
        FuzzRequest request;
        std::unique_ptr<RawHttpConnection> connection;
        Clock::time_point sent;
    };

    void One(const FuzzRequest& request)
    {
        Fuzzer& f = fuzzer_.Random();
        // A kept connection is taken again while the server surely keeps it.
        const bool reuse = kept_ && f.OneIn(2) && Clock::now() - keptSince_ < KeepFor;
        std::unique_ptr<RawHttpConnection> connection =
            reuse ? std::move(kept_) : std::make_unique<RawHttpConnection>(port_);
        kept_.reset();
        if (!connection->Connected())
            return findings_.Add("no connection", request);
        const Clock::time_point sent = Clock::now();
        if (piecesIn_ > 0 && f.OneIn(size_t(piecesIn_))) {
            // In pieces, a few milliseconds apart.
            size_t at = 0;
            for (size_t pieces = 2 + f.Below(5); pieces > 0 && at < request.bytes.size(); --pieces) {
                const size_t n = pieces == 1 ? request.bytes.size() - at : 1 + f.Below(request.bytes.size() - at);
                connection->Send(std::string_view(request.bytes).substr(at, n));
                at += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(f.Below(10)));
            }
        } else {
            connection->Send(request.bytes);
        }
        // Now and then nothing more is sent; what is not one whole request
        // often ends so.
        const bool ended = f.OneIn(request.whole ? 12 : 2);
        if (ended)
            connection->EndSending();
        if (!request.whole) {
            // It may keep the server waiting for the rest until its limits:
            // the client goes on, and takes the answer at the end of its batch.
            const auto early = Clock::now() + WaitingLimit;
            while (Clock::now() < early && !connection->Received() && !connection->ClosedByServer())
                std::this_thread::sleep_for(1ms);
            if (!connection->Received() && !connection->ClosedByServer()) {
                waiting_.push_back({request, std::move(connection), sent});
                return;
            }
        }
        const bool answered = Judge(request, *connection, AnswerLimit);
        if (answered && request.whole && !ended) {
            kept_ = std::move(connection);
            keptSince_ = Clock::now();
        }
    }

    // Reads the answer to `request` within `limit` and judges it; true when
    // the connection may carry the next request.
    bool Judge(const FuzzRequest& request, RawHttpConnection& connection, std::chrono::milliseconds limit)
    {
        const bool toHead = request.bytes.starts_with("HEAD ");
        RawHttpConnection::Answer answer = connection.Read(limit, toHead);
        while (answer.status >= 100 && answer.status < 200) // 100 Continue before the answer
            answer = connection.Read(limit, toHead);
        tally_.Count(request, answer.status);
        if (!answer.malformed.empty()) {
            findings_.Add("an answer that is not HTTP: " + Printable(answer.malformed, 120), request);
            return false;
        }
        if (answer.status == 0) {
            if (!connection.ClosedByServer())
                findings_.Add("neither an answer nor a close within " + std::to_string(AnswerLimit.count()) + " ms",
                              request);
            else if (request.whole)
                findings_.Add("a whole request closed without an answer", request);
            return false;
        }
        const int status = answer.status;
        const std::string target = TargetOf(request.bytes);
        if (!Statuses.contains(status))
            findings_.Add("status " + std::to_string(status) + ": " + answer.body.substr(0, 200), request);
        // 503: the health check, and a device operation while no chip
        // answers (the device's address was just set again).
        const bool deviceOperation = Has(target, "/write") || Has(target, "/read") || Has(target, "/recall") ||
                                     Has(target, "/revert") || Has(target, "snapshot");
        if (status == 503 && !Has(target, "healthz") && !(deviceOperation && Has(answer.body, "no recognised")))
            findings_.Add("503 from a route that does not give it: " + answer.body.substr(0, 200), request);
        if (answer.Header("x-frame-options") != "DENY" || answer.Header("x-content-type-options") != "nosniff")
            findings_.Add("an answer without the headers of every answer", request);
        // A body the client asked to have compressed is not read here; the
        // health check's 503 is its own JSON.
        const bool readable = !toHead && answer.Header("content-encoding").empty();
        if (readable && status >= 400 && !Has(target, "healthz")) {
            const json error = json::parse(answer.body, nullptr, false);
            if (!error.is_object() || !error.contains("error") || !error["error"].is_string())
                findings_.Add("an error that is not {\"error\": ...}: " + Printable(answer.body, 200), request);
        }
        if (readable && Has(answer.Header("content-type"), "application/json") &&
            json::parse(answer.body, nullptr, false).is_discarded())
            findings_.Add("JSON that does not parse: " + Printable(answer.body, 200), request);
        if (!request.honest && status >= 200 && status < 300 && UnderApi(target)) {
            const std::string method = request.bytes.substr(0, request.bytes.find_first_of(" \t"));
            // The viewer's token reads (alone, or beside a wrong one).
            const bool viewer = request.credential == "viewer" || request.credential == "two";
            if (!viewer || (method != "GET" && method != "HEAD"))
                findings_.Add("let through without a token: " + std::to_string(status), request);
        }
        return answer.Header("connection") != "close" && !Has(answer.Header("content-type"), "text/event-stream");
    }

    int port_;
    HttpRequestFuzzer fuzzer_;
    int piecesIn_; // one request in this many goes in pieces; 0: none
    Findings& findings_;
    Tally& tally_;
    std::unique_ptr<RawHttpConnection> kept_;
    Clock::time_point keptSince_;
    std::vector<Waiting> waiting_;
};

class HttpFuzz : public ServerTest
{
  protected:
    struct Run {
        uint64_t seed;
        FuzzMix mix;
        int rounds = 6;
        int hostile = 12; // requests of each client in a round, without a token
        int honest = 8;   // and with one
        int piecesIn = 8;
    };

    void Start(int index)
    {
        const int devicePort = TestPorts::ServerFuzz.At(index);
        StartDevice(devicePort);
        addressInFile = true;
        ServerOptions options;
        options.connections = FuzzLimits();
        options.synchronous = "normal";
        StartServer(devicePort, options);
        ASSERT_TRUE(Succeeded(SaveNamedTokens(dir.Path(), {{"wall", Role::Viewer, TokenHash(ViewerSecret), ""},
                                                           {"desk", Role::Operator, TokenHash(OperatorSecret), ""}})));
        devicePort_ = devicePort;
    }

    // What a request may change, as the server and its device hold it.
    json Holdings()
    {
        json held;
        const json labels = Get("/api/v1/labels").object;
        for (const json& label : labels["labels"])
            held["labels"].push_back({label["slot"], label["text"], label["colour"]});
        held["style"] = Get("/api/v1/style").object;
        const json shows = Get("/api/v1/shows").object;
        held["shows"] = shows;
        for (const json& show : shows["shows"])
            held["show " + show["id"].dump()] = Get("/api/v1/shows/" + show["id"].dump()).object;
        const json device = Get("/api/v1/device").object;
        held["device"] = {device["address"], device["port"], device["configured"]};
        held["audit"] = Get("/api/v1/audit?order=newest&limit=1").object;
        held["history"] = Get("/api/v1/history?limit=1").object;
        for (const char* file : {"itf_ip.ini", "Panelmark.ini", "tokens.ini", "server-token"}) {
            std::ifstream in(dir.File(file));
            held[file] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        const std::vector<uint8_t> flash = Simulator().ReadFlash(0, 0x40000);
        held["flash"] = std::hash<std::string>()(std::string(flash.begin(), flash.end()));
        return held;
    }

    // Once no write runs and the device is not busy.
    void Settle()
    {
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Get("/api/v1/write").object.value("state", "") != "running" &&
                       !server->Service().Switchers().Default()->Device().Device().busy;
            },
            WaitLimit));
    }

    void Fuzz(const Run& run)
    {
        constexpr int Clients = 6;
        Findings findings;
        Tally tally;
        const FuzzSecrets secrets{server->Token(), OperatorSecret, ViewerSecret};
        std::vector<std::unique_ptr<FuzzClient>> clients;
        for (int c = 0; c < Clients; ++c)
            clients.push_back(std::make_unique<FuzzClient>(port, run.seed * 16 + uint64_t(c), secrets, devicePort_,
                                                           run.mix, run.piecesIn, findings, tally));
        // A batch without a token ends once each of its requests is answered
        // or closed; what an honest batch left waiting is waited for with the
        // next batch.
        auto batch = [&](int count, bool honest) {
            std::vector<std::thread> threads;
            for (auto& client : clients)
                threads.emplace_back([&client, count, honest] {
                    client->Run(count, honest);
                    if (!honest)
                        client->FinishWaiting();
                });
            for (std::thread& t : threads)
                t.join();
        };
        for (int round = 0; round < run.rounds; ++round) {
            Settle();
            const json before = Holdings();
            batch(run.hostile, false);
            Settle();
            const json after = Holdings();
            for (const auto& [what, value] : before.items()) {
                EXPECT_EQ(after[what], value) << "round " << round << ": requests without a token changed " << what;
            }
            EXPECT_EQ(after.size(), before.size()) << "round " << round << ": " << after.dump().substr(0, 400);
            batch(run.honest, true);
        }

        for (auto& client : clients)
            client->FinishWaiting();
        // The clients are gone, but for the connections they kept: the
        // server lets every one go within its limits, and answers at once.
        std::vector<std::unique_ptr<RawHttpConnection>> kept;
        for (auto& client : clients)
            if (auto connection = client->TakeKept())
                kept.push_back(std::move(connection));
        clients.clear();
        for (auto& connection : kept) {
            EXPECT_TRUE(connection->WaitClosed(AnswerLimit)) << "a kept connection stays open";
        }
        EXPECT_TRUE(WaitUntil([&] { return server->HttpConnections().open == 0; }, WaitLimit))
            << server->HttpConnections().open << " connections stay open";
        EXPECT_TRUE(WaitUntil([&] { return server->Service().Events().Readers() == 0; }, WaitLimit));
        RawHttpConnection ordinary(port);
        ordinary.Send(RawRequest("GET", "/api/v1/labels/0", server->Token()));
        EXPECT_EQ(ordinary.Read(AnswerLimit).status, 200);

        std::string table;
        for (const auto& [who, statuses] : tally.statuses) {
            table += "\n  " + who + ":";
            for (const auto& [status, n] : statuses)
                table += " " + std::to_string(status) + ": " + std::to_string(n);
        }
        std::cout << "answers by status (0: closed without one):" << table << "\n";
        EXPECT_EQ(findings.count, 0u) << findings.count << " findings, the first:\n"
                                      << ::testing::PrintToString(findings.list) << table;
        // The run reached the routes, with and without a token.
        int taken = 0;
        for (const auto& [status, n] : tally.statuses["honest"])
            taken += status >= 200 && status < 300 ? n : 0;
        EXPECT_GT(taken, 10);
        EXPECT_GT(tally.statuses["without a token"][401], 10);
    }

    int devicePort_ = 0;
};

// The fuzzing client draws every route of the server's table: a route added
// to the table is added to the requests too.
TEST(HttpFuzzRequests, DrawEveryRouteOfTheTable)
{
    HttpRequestFuzzer fuzzer(0x7AB1E, {"a", "o", "v"}, 1);
    std::set<std::string> drawn; // "METHOD PATH", the placeholders given a number
    for (int i = 0; i < 5000; ++i) {
        std::string route = fuzzer.Next(true).route;
        route = route.substr(0, route.find('?'));
        for (size_t open = route.find('{'); open != std::string::npos; open = route.find('{'))
            route.replace(open, route.find('}', open) - open + 1, "1");
        drawn.insert(route);
    }
    for (const Route& route : ServerRoutes()) {
        const PathPattern pattern(route.pattern);
        EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(),
                                [&](const std::string& r) {
                                    return r.starts_with(std::string(route.method) + " ") &&
                                           pattern.Match(r.substr(route.method.size() + 1));
                                }))
            << route.method << ' ' << route.pattern
            << " is not among the requests of tests/server/HttpFuzzRequests.cpp";
    }
}

TEST_F(HttpFuzz, HeadsOfEveryRoute)
{
    Start(0);
    FuzzMix mix;
    mix.head = 60;
    mix.body = 10;
    mix.framing = 15;
    mix.oversize = 4;
    mix.bytes = 15;
    Fuzz({0x4EAD, mix});
}

TEST_F(HttpFuzz, JsonBodies)
{
    Start(1);
    FuzzMix mix;
    mix.csv = false;
    mix.other = false;
    mix.head = 10;
    mix.body = 70;
    mix.framing = 8;
    mix.bytes = 5;
    Run run{0x15A0, mix};
    run.rounds = 4;
    run.honest = 6; // each an edit rendered and stored, the most costly under the sanitizers
    Fuzz(run);
}

TEST_F(HttpFuzz, LabelSetFiles)
{
    Start(2);
    FuzzMix mix;
    mix.json = false;
    mix.other = false;
    mix.head = 10;
    mix.body = 70;
    mix.framing = 8;
    mix.bytes = 5;
    Fuzz({0xC5F, mix});
}

TEST_F(HttpFuzz, RequestsInPiecesOverTime)
{
    Start(3);
    FuzzMix mix;
    mix.framing = 20;
    mix.cut = 10;
    Run run{0x51CE, mix};
    run.rounds = 5;
    run.piecesIn = 2;
    Fuzz(run);
}

} // namespace
