// Whether an ordinary request is answered while others hold connections:
// GET /api/v1/labels/0 from 127.0.0.1 against the real process, once on an
// idle server and once while
//   - 500 connections are open and send nothing (opened again as the server
//     closes them),
//   - 48 connections send a request head one header line a second (opened
//     again when the server gives up on them),
//   - 200 event streams are open and read,
// from 15 other loopback addresses (no one address is over the server's
// per-address limit of 64). Each GET is timed on a connection of its own, as
// a script with curl makes it, and on one kept connection, as a page keeps it.
// The promise: under 100 ms at the 99th percentile under the abuse.
#include "ServerRig.h"
#include "support/RawHttp.h"
#include "support/TestPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

constexpr double PromisedP99Ms = 100;
constexpr int IdleConnections = 500;
constexpr int TricklingConnections = 48;
constexpr int EventStreams = 200;
constexpr auto TrickleEvery = 1s;
constexpr int Requests = 600;          // of each kind
constexpr auto BetweenRequests = 20ms; // the abuse keeps on meanwhile
constexpr auto SettleTime = 6s;        // the abuse reaches its steady state (every idle one cut once)

enum class Kind { Idle, Trickle, Stream };

// The abusers: connections opened again whenever the server closes them,
// on a thread of their own.
class Abuse
{
  public:
    Abuse(int port, std::string token) : port_(port), token_(std::move(token)) {}
    ~Abuse() { Stop(); }

    bool Start(std::string& error)
    {
        int address = 10;
        auto add = [&](Kind kind, int count, int perAddress) {
            for (int i = 0; i < count; ++i) {
                if (i % perAddress == 0)
                    ++address;
                connections_.push_back({kind, "127.0.0." + std::to_string(address), -1, {}, 0});
            }
        };
        add(Kind::Idle, IdleConnections, 50);
        add(Kind::Trickle, TricklingConnections, 48);
        add(Kind::Stream, EventStreams, 50);
        for (Connection& c : connections_)
            if (!Open(c)) {
                error = "cannot connect from " + c.source;
                return false;
            }
        thread_ = std::thread([this] { Keep(); });
        return true;
    }

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (Connection& c : connections_)
            if (c.fd >= 0)
                ::close(c.fd);
        connections_.clear();
    }

    // Connections opened again after the server closed them, by kind.
    std::map<Kind, int> Reopened() const
    {
        std::lock_guard lock(mutex_);
        return reopened_;
    }
    // Connections that could not be opened again.
    int Failures() const
    {
        std::lock_guard lock(mutex_);
        return failures_;
    }

  private:
    struct Connection {
        Kind kind;
        std::string source;
        int fd;
        BenchClock::time_point nextLine;
        int lines;
    };

    bool Open(Connection& c)
    {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, c.source.c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(uint16_t(port_));
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(c.fd);
            c.fd = -1;
            return false;
        }
        std::string first;
        if (c.kind == Kind::Trickle)
            first = "GET /api/v1/labels HTTP/1.1\r\n";
        else if (c.kind == Kind::Stream)
            first = RawRequest("GET", "/api/v1/events", token_);
        ::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL);
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        c.nextLine = BenchClock::now() + TrickleEvery;
        c.lines = 0;
        return true;
    }

    void Keep()
    {
        std::vector<pollfd> fds;
        char scratch[65536];
        while (!stop_) {
            fds.clear();
            for (const Connection& c : connections_)
                fds.push_back({c.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 50);
            const auto now = BenchClock::now();
            for (size_t i = 0; i < connections_.size(); ++i) {
                Connection& c = connections_[i];
                bool closed = c.fd < 0;
                if (!closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    // A stream's events, or a refusal, or the close.
                    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
                    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    if (!closed && c.kind != Kind::Stream)
                        closed = true; // an answer to an abuser ends it: make a new one
                }
                if (!closed && c.kind == Kind::Trickle && now >= c.nextLine) {
                    const std::string line = "X-Trickle-" + std::to_string(++c.lines) + ": one more line\r\n";
                    ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
                    c.nextLine = now + TrickleEvery;
                }
                if (!closed)
                    continue;
                if (c.fd >= 0)
                    ::close(c.fd);
                const bool opened = Open(c);
                std::lock_guard lock(mutex_);
                ++(opened ? reopened_[c.kind] : failures_);
            }
        }
    }

    const int port_;
    const std::string token_;
    std::vector<Connection> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<Kind, int> reopened_;
    int failures_ = 0;
};

struct Timings {
    std::vector<double> fresh; // a connection per request
    std::vector<double> kept;  // one kept connection
    std::map<int, int> statuses;
};

Timings TimeRequests(const ServerRig& rig)
{
    Timings t;
    const std::string request = RawRequest("GET", "/api/v1/labels/0", rig.Token());
    auto kept = std::make_unique<RawHttpConnection>(rig.HttpPort());
    for (int i = 0; i < Requests; ++i) {
        auto sent = BenchClock::now();
        {
            RawHttpConnection fresh(rig.HttpPort());
            fresh.Send(request);
            ++t.statuses[fresh.Read(10s).status];
        }
        t.fresh.push_back(MsBetween(sent, BenchClock::now()));

        sent = BenchClock::now();
        kept->Send(request);
        RawHttpConnection::Answer answer = kept->Read(10s);
        if (answer.status == 0 || answer.Header("connection") == "close") {
            // The server ends a kept connection after 100 requests, or when
            // it was idle too long: a new one, as a browser makes it.
            kept = std::make_unique<RawHttpConnection>(rig.HttpPort());
            if (answer.status == 0) {
                kept->Send(request);
                answer = kept->Read(10s);
            }
        }
        ++t.statuses[answer.status];
        t.kept.push_back(MsBetween(sent, BenchClock::now()));
        std::this_thread::sleep_for(BetweenRequests);
    }
    return t;
}

std::string Line(const char* what, const Spread& s)
{
    return Format("%-32s p50 %6.2f ms   p90 %6.2f ms   p99 %6.2f ms   max %7.2f ms", what, s.p50, s.p90, s.p99, s.max);
}

void ConnectionAbuse(benchmark::State& state, int devicePort)
{
    ServerRig rig;
    std::string error;
    if (!rig.Start({devicePort, 0, -1}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Timings quiet, abused;
    std::map<Kind, int> reopened;
    int failures = 0;
    std::string metrics;
    for (auto _ : state) {
        quiet = TimeRequests(rig);
        Abuse abuse(rig.HttpPort(), rig.Token());
        if (!abuse.Start(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(SettleTime);
        abused = TimeRequests(rig);
        reopened = abuse.Reopened();
        failures = abuse.Failures();
        metrics = rig.Client().Get("/metrics").body;
    }
    rig.Stop();

    const Spread quietFresh = SpreadOf(quiet.fresh), quietKept = SpreadOf(quiet.kept);
    const Spread abusedFresh = SpreadOf(abused.fresh), abusedKept = SpreadOf(abused.kept);
    state.counters["quiet_p99_ms"] = std::max(quietFresh.p99, quietKept.p99);
    state.counters["abused_p99_ms"] = std::max(abusedFresh.p99, abusedKept.p99);
    std::string answers;
    for (const auto& [status, count] : abused.statuses)
        answers += Format(" %d: %d", status, count);
    std::string counters;
    for (const char* name : {"panelmark_http_connections ", "panelmark_event_streams ",
                             "panelmark_http_connections_closed_total{reason=\"head-timeout\"}",
                             "panelmark_http_connections_closed_total{reason=\"evicted\"}",
                             "panelmark_http_connections_refused_total{reason=\"address\"}"}) {
        const size_t at = metrics.find(std::string("\n") + name);
        if (at != std::string::npos)
            counters += "\n    " + metrics.substr(at + 1, metrics.find('\n', at + 1) - at - 1);
    }
    AddTable(Format("GET /api/v1/labels/0 from 127.0.0.1, %d requests of each kind, one every %d ms", Requests,
                    int(BetweenRequests.count())),
             {Line("idle server, new connection", quietFresh), Line("idle server, kept connection", quietKept),
              Format("under abuse: %d idle, %d trickling (a line every %d s), %d event streams", IdleConnections,
                     TricklingConnections, int(std::chrono::seconds(TrickleEvery).count()), EventStreams),
              Line("abused, new connection", abusedFresh), Line("abused, kept connection", abusedKept),
              Format("answers under abuse by status:%s", answers.c_str()),
              Format("abusers opened again after the server closed them: idle %d, trickling %d, streams %d "
                     "(failed: %d)",
                     reopened[Kind::Idle], reopened[Kind::Trickle], reopened[Kind::Stream], failures),
              "at the end:" + counters});

    if (abused.statuses.size() != 1 || !abused.statuses.count(200))
        Broken(state, "an ordinary GET was not answered 200 under abuse:" + answers);
    else if (std::max(abusedFresh.p99, abusedKept.p99) >= PromisedP99Ms)
        Broken(state, Format("p99 %.2f ms under abuse, promised under %.0f ms",
                             std::max(abusedFresh.p99, abusedKept.p99), PromisedP99Ms));
}
} // namespace

static void BM_ConnectionAbuse(benchmark::State& state)
{
    ConnectionAbuse(state, TestPorts::BenchServer.At(20));
}
BENCHMARK(BM_ConnectionAbuse)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
