// Clients that hold connections: heads sent a line at a time, idle
// connections, event streams, many from one address, a reader that stops
// reading. The others are answered meanwhile, and the holders are let go.
#include "ServerFixture.h"
#include "support/Has.h"
#include "support/RawHttp.h"
#include "support/TestPorts.h"

namespace
{
// Well inside WaitLimit, well over what an answer takes.
constexpr auto AnswerLimit = 3s;

using Connections = std::vector<std::unique_ptr<RawHttpConnection>>;

class HttpConnections : public ServerTest
{
  protected:
    void Start(int index, const ConnectionLimits& limits = {})
    {
        StartDevice(TestPorts::ServerHttp.At(index));
        ServerOptions options;
        options.connections = limits;
        StartServer(TestPorts::ServerHttp.At(index), options);
    }

    // `count` connections from `source`, each sending `first` (if any).
    Connections Open(size_t count, const std::string& source, const std::string& first = "")
    {
        Connections opened;
        for (size_t i = 0; i < count; ++i) {
            opened.push_back(std::make_unique<RawHttpConnection>(port, source));
            EXPECT_TRUE(opened.back()->Connected());
            if (!first.empty())
                opened.back()->Send(first);
        }
        return opened;
    }

    // A request on a new connection from `source`.
    int StatusFrom(const std::string& source, const std::string& path = "/api/v1/labels/0")
    {
        RawHttpConnection connection(port, source);
        connection.Send(RawRequest("GET", path, server->Token()));
        return connection.Read(AnswerLimit).status;
    }

    uint64_t Metric(const std::string& line)
    {
        const std::string text = Call("GET", "/metrics").body;
        const size_t at = text.find("\n" + line + " ");
        return at == std::string::npos ? ~uint64_t{0} : std::stoull(text.substr(at + line.size() + 2));
    }

    std::string EventsRequest() const { return RawRequest("GET", "/api/v1/events", server->Token()); }
};

TEST_F(HttpConnections, HeadsSentALineAtATimeAreCutOffAndKeepNobodyOut)
{
    ConnectionLimits limits;
    limits.headTimeout = 1s;
    Start(0, limits);
    // More than a pool of workers would have, from four addresses.
    Connections trickling;
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        Connections some = Open(15, source, "GET /api/v1/labels HTTP/1.1\r\n");
        std::move(some.begin(), some.end(), std::back_inserter(trickling));
    }
    // A header line every 100 ms on each, for 4 s, until the answer comes.
    std::vector<int> statuses(trickling.size(), 0);
    std::thread trickler([&] {
        for (int line = 0; line < 40; ++line) {
            for (size_t i = 0; i < trickling.size(); ++i) {
                if (statuses[i] != 0)
                    continue;
                const RawHttpConnection::Answer answer = trickling[i]->Read(1ms);
                if (answer.status != 0)
                    statuses[i] = answer.status;
                else
                    trickling[i]->Send("X-Line-" + std::to_string(line) + ": slowly\r\n");
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(StatusFrom("127.0.0.1"), 200) << "answered while the heads trickle";
    EXPECT_EQ(Call("GET", "/livez", "", {}, false).status, 200);
    trickler.join();
    for (size_t i = 0; i < trickling.size(); ++i)
        EXPECT_EQ(statuses[i], 408) << "trickling connection " << i;
    EXPECT_GE(Metric("panelmark_http_connections_closed_total{reason=\"head-timeout\"}"), trickling.size());
}

TEST_F(HttpConnections, IdleConnectionsAndEventStreamsKeepNobodyOut)
{
    Start(1);
    Connections idle;
    for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
        Connections some = Open(50, source);
        std::move(some.begin(), some.end(), std::back_inserter(idle));
    }
    Connections streams;
    for (const char* source : {"127.0.0.5", "127.0.0.6"}) {
        Connections some = Open(40, source, EventsRequest());
        std::move(some.begin(), some.end(), std::back_inserter(streams));
    }
    for (auto& stream : streams)
        ASSERT_EQ(stream->Read(AnswerLimit).status, 200);
    ASSERT_TRUE(WaitUntil([&] { return server->Service().Events().Readers() == streams.size(); }, WaitLimit));
    EXPECT_EQ(StatusFrom("127.0.0.1"), 200);
    EXPECT_EQ(StatusFrom("127.0.0.1", "/livez"), 200);
    EXPECT_GE(Metric("panelmark_http_connections"), idle.size() + streams.size());
}

TEST_F(HttpConnections, OneAddressGetsSoManyAndOthersStillGetIn)
{
    ConnectionLimits limits;
    limits.maxPerAddress = 3;
    Start(2, limits);
    Connections held = Open(3, "127.0.0.3");
    RawHttpConnection refused(port, "127.0.0.3");
    refused.Send(RawRequest("GET", "/api/v1/labels/0", server->Token()));
    const RawHttpConnection::Answer answer = refused.Read(AnswerLimit);
    EXPECT_EQ(answer.status, 429);
    EXPECT_TRUE(Has(answer.body, "127.0.0.3")) << answer.body;
    EXPECT_EQ(StatusFrom("127.0.0.4"), 200);

    held.pop_back(); // a place comes free once the server sees the close
    // Two held, and the request that asks.
    ASSERT_TRUE(WaitUntil([&] { return Metric("panelmark_http_connections") == 3; }, WaitLimit));
    EXPECT_EQ(StatusFrom("127.0.0.3"), 200);
    EXPECT_EQ(Metric("panelmark_http_connections_refused_total{reason=\"address\"}"), 1u);
}

TEST_F(HttpConnections, WhenFullTheLongestWaitingMakesRoomAndBusyOnesStay)
{
    ConnectionLimits limits;
    limits.maxConnections = 4;
    Start(3, limits);
    // Oldest first: one idle, two more idle, an event stream (busy).
    Connections waiting = Open(1, "127.0.0.3");
    std::this_thread::sleep_for(20ms);
    Connections more = Open(2, "127.0.0.4");
    Connections streams = Open(1, "127.0.0.5", EventsRequest());
    ASSERT_EQ(streams[0]->Read(AnswerLimit).status, 200);
    std::this_thread::sleep_for(20ms);
    for (auto& c : more)
        waiting.push_back(std::move(c));

    // Each newcomer is served, kept, and takes the place of the one that has
    // waited longest for a request; the newcomers then wait too.
    Connections newcomers;
    for (int i = 0; i < 2; ++i) {
        newcomers.push_back(std::make_unique<RawHttpConnection>(port, "127.0.0.6"));
        newcomers.back()->Send(RawRequest("GET", "/api/v1/labels/0", server->Token()));
        EXPECT_EQ(newcomers.back()->Read(AnswerLimit).status, 200);
        EXPECT_TRUE(waiting[size_t(i)]->WaitClosed(AnswerLimit)) << "waiting connection " << i;
    }
    // Once the newcomers wait again (just after their answers), three more
    // streams: the last idle one goes, then the newcomers.
    ASSERT_TRUE(WaitUntil([&] { return server->HttpConnections().waiting == 3; }, WaitLimit));
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<RawHttpConnection>(port, "127.0.0.7"));
        streams.back()->Send(EventsRequest());
        ASSERT_EQ(streams.back()->Read(AnswerLimit).status, 200);
    }
    EXPECT_TRUE(waiting[2]->WaitClosed(AnswerLimit));
    for (auto& c : newcomers)
        EXPECT_TRUE(c->WaitClosed(AnswerLimit));

    // Four streams are four busy connections: nobody can be let go.
    EXPECT_EQ(StatusFrom("127.0.0.6"), 503);
    EXPECT_EQ(server->Service().Events().Readers(), 4u);
}

TEST_F(HttpConnections, AKeptConnectionIsClosedAfterItsIdleTime)
{
    ConnectionLimits limits;
    limits.idleTimeout = 300ms;
    Start(4, limits);
    RawHttpConnection kept(port);
    kept.Send(RawRequest("GET", "/api/v1/labels/0", server->Token()));
    EXPECT_EQ(kept.Read(AnswerLimit).status, 200);
    kept.Send(RawRequest("GET", "/api/v1/labels/1", server->Token()));
    EXPECT_EQ(kept.Read(AnswerLimit).status, 200) << "kept for the next request";
    EXPECT_TRUE(kept.WaitClosed(AnswerLimit));
    EXPECT_EQ(Metric("panelmark_http_connections_closed_total{reason=\"idle\"}"), 1u);
}

TEST_F(HttpConnections, AStreamWhoseReaderStopsReadingEnds)
{
    ConnectionLimits limits;
    limits.writeTimeout = 300ms;
    Start(5, limits);
    RawHttpConnection reader(port, "127.0.0.3", "127.0.0.1", 2048);
    reader.Send(EventsRequest());
    ASSERT_EQ(reader.Read(AnswerLimit).status, 200);
    ASSERT_TRUE(WaitUntil([&] { return server->Service().Events().Readers() == 1; }, WaitLimit));
    // Label events until the buffers between the two are full and the
    // server's write fails: some megabytes of them, which a build with
    // sanitisers renders slowly.
    constexpr auto FillLimit = 60s;
    json labels = json::array();
    for (const SlotBinding& binding : SlotBindings)
        labels.push_back({{"text", std::string(200, 'W')}, {"slot", binding.Slot}});
    int round = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (json& label : labels)
                label["text"] = std::string(200, char('A' + round % 26));
            ++round;
            Call("PATCH", "/api/v1/labels", json{{"labels", labels}}.dump());
            return server->Service().Events().Readers() == 0;
        },
        FillLimit));
    EXPECT_EQ(StatusFrom("127.0.0.1"), 200);
}

} // namespace
