// The Videohub client against the simulated router over loopback TCP: the
// dump, changes pushed, several clients, faults of the link, the router
// gone and back, the keep-alive.
#include "RouterRig.h"

#include "support/TestPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Runs a Videohub client against a simulated router over loopback and compares what the client
// holds with what the router was told. A test builds simulator options with its own port, hands
// them to a rig with the client's settings, starts the rig or the client alone, then edits the
// router's tables. Changes cross a socket, so a test waits for agreement or for a named status
// before it reads state. These waits are ASSERTs, since later checks mean nothing if they fail. A
// plain TCP client stands beside the rig where a second client is needed.
RouterSimulatorOptions Videohub(int port, int inputs = 12, int outputs = 8)
{
    RouterSimulatorOptions o;
    o.protocol = SimulatedProtocol::Videohub;
    o.port = port;
    o.inputs = inputs;
    o.outputs = outputs;
    return o;
}

// No port is set here; it stands only in the simulator's options, which the rig takes as well.
RouterSettings HubSettings()
{
    RouterSettings s;
    s.name = "hub";
    s.protocol = RouterProtocol::Videohub;
    return s;
}

// A bare TCP client of the router, as another control panel.
class Panel
{
  public:
    // A failed connect is kept in connected_ and not thrown, so a test must assert Connected()
    // before it sends or reads.
    explicit Panel(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A recv that waits five seconds gives an error, so ReadUntil ends and the test fails with
        // a message where it would otherwise hang.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Panel() { ::close(fd_); }
    bool Connected() const { return connected_; }
    // MSG_NOSIGNAL turns a send to a closed connection into an error; the SIGPIPE would end the
    // whole test program.
    void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // What comes until `text` has come (or the receive times out).
    std::string ReadUntil(const std::string& text)
    {
        char buffer[4096];
        // The search covers everything since the connection began, so a text split over two reads
        // is found, and one that came earlier returns at once without a read.
        while (seen_.find(text) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 is the router closing, below 0 an error or the time limit; the caller gets what
            // has come so far.
            if (n <= 0)
                break;
            seen_.append(buffer, static_cast<size_t>(n));
        }
        return seen_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string seen_;
};

TEST(VideohubClient, ReadsTheDumpAndFollowsChanges)
{
    RouterSimulatorOptions o = Videohub(TestPorts::Routers.At(0));
    RouterRig rig(o, HubSettings());
    // Set before the start, so the name and the route can reach the client only through the dump.
    rig.Router().SetInputName(3, "Camera 4");
    rig.Router().SetRoute(7, 3);
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    const RouterStatus status = rig.Client().Status();
    EXPECT_TRUE(status.connected);
    EXPECT_TRUE(status.connectedSince.has_value());
    EXPECT_FALSE(status.lostSince.has_value());
    EXPECT_EQ(status.version, "2.8");
    EXPECT_EQ(status.model, "Panelmark Router");
    EXPECT_EQ(status.counters.Dropped(), 0u);
    EXPECT_EQ(rig.Client().State().inputNames.at(3), "Camera 4");

    // A route changed and an input renamed at the router's panel.
    rig.Router().SetRoute(0, 11);
    ASSERT_TRUE(rig.Until([](const RouterState& s, const RouterStatus&) { return s.routes.at(0) == 11; }));
    // The name holds a colon, as a block header does, and must still be read as a label.
    rig.Router().SetInputName(11, "Replay 1: slow");
    ASSERT_TRUE(
        rig.Until([](const RouterState& s, const RouterStatus&) { return s.inputNames.at(11) == "Replay 1: slow"; }));
    // A salvo: every output at once.
    std::vector<std::pair<int, int>> salvo;
    // Output 0 gets input 11, which it already has, and output 7 gets input 4, so a repeated route
    // is part of the salvo.
    for (int output = 0; output < 8; ++output)
        salvo.emplace_back(output, 11 - output);
    rig.Router().SetRoutes(salvo);
    ASSERT_TRUE(rig.Synced());
    EXPECT_EQ(rig.Client().Status().counters.Dropped(), 0u);
}

TEST(VideohubClient, ChangesByAnotherClientReachEveryClient)
{
    RouterSimulatorOptions o = Videohub(TestPorts::Routers.At(1));
    RouterRig rig(o, HubSettings());
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    Panel panel(o.port);
    ASSERT_TRUE(panel.Connected());
    // Reading past the prelude first puts the dump behind the panel, so the requests are not sent
    // while it is still coming.
    panel.ReadUntil("END PRELUDE:\n\n");
    // V4 and a label change, as another control panel makes them.
    panel.Send("VIDEO OUTPUT ROUTING:\n7 2\n\nINPUT LABELS:\n2 Deck 3\n\n");
    // Both requests go in one send, and the two ACKs must stand side by side with no pushed block
    // between them.
    const std::string seen = panel.ReadUntil("INPUT LABELS:\n2 Deck 3\n\n");
    EXPECT_NE(seen.find("ACK\n\nACK\n\n"), std::string::npos) << seen;
    ASSERT_TRUE(rig.Until([](const RouterState& s, const RouterStatus&) {
        return s.routes.at(7) == 2 && s.inputNames.at(2) == "Deck 3";
    }));
    EXPECT_EQ(rig.Router().Stats().open, 2u);
}

TEST(VideohubClient, AFaultyLinkChangesNothingTheRouterDidNotSay)
{
    // Split and merged reads, junk between blocks, and connections dropped
    // now and then; after every change the client holds the router's table.
    RouterSimulatorOptions o = Videohub(TestPorts::Routers.At(2), 24, 16);
    // The counts at the end must be above zero, so the draw of faults gets a fixed seed.
    o.seed = 7;
    o.split = 0.5;
    o.merge = 0.3;
    o.garbage = 0.3;
    o.dropConnection = 0.05;
    RouterRig rig(o, HubSettings());
    rig.Start();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Over 12 rounds no output and no input name is set twice: round 5 routes input 1 to
        // output 5 and renames input 11. A lost change is therefore not hidden by a later one.
        rig.Router().SetRoute(round % 16, (round * 5) % 24);
        rig.Router().SetInputName((round * 7) % 24, "Source " + std::to_string(round) + " \xC3\xA9");
        // Checked in every round, because a dump after a later reconnect would repair an earlier
        // miss.
        ASSERT_TRUE(rig.Synced());
    }
    const RouterSimulatorStats stats = rig.Router().Stats();
    // Without these three the test could pass with no fault ever made.
    EXPECT_GT(stats.split, 0u);
    EXPECT_GT(stats.garbage, 0u);
    EXPECT_GT(stats.merged, 0u);
    const RouterStatus status = rig.Client().Status();
    EXPECT_GT(status.counters.Dropped(RouterDrop::Garbage), 0u);
    // Junk must not spoil a good block: with 9 drops, 7 garbage and 2 truncated, 0 remain, while
    // one malformed line would leave 1.
    EXPECT_EQ(status.counters.Dropped() - status.counters.Dropped(RouterDrop::Garbage) -
                  status.counters.Dropped(RouterDrop::Truncated),
              0u)
        << "junk between blocks, and blocks cut by a dropped connection: nothing else";
    EXPECT_GT(status.connections, 1u);
}

TEST(VideohubClient, TheRouterGoneAndBack)
{
    RouterSimulatorOptions o = Videohub(TestPorts::Routers.At(3));
    RouterRig rig(o, HubSettings());
    rig.Start();
    ASSERT_TRUE(rig.Synced());

    // The connection dropped: the client connects again and reads it all.
    rig.Router().DropConnections();
    // Just after the drop the status may still show the first connection as connected, so the
    // count must have risen too.
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return s.connections >= 2 && s.connected; }));
    ASSERT_TRUE(rig.Synced());

    // Stopped: the state stays as it was, the status says since when it is lost.
    const RouterState before = rig.Client().State();
    rig.Router().Stop();
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return !s.connected; }));
    const RouterStatus lost = rig.Client().Status();
    ASSERT_TRUE(lost.lostSince.has_value());
    EXPECT_FALSE(lost.connectedSince.has_value());
    // Closed, or reset when a PING was still unread.
    EXPECT_TRUE(lost.lostReason == "the router closed the connection" ||
                lost.lostReason == "the connection broke: Connection reset by peer")
        << lost.lostReason;
    EXPECT_EQ(rig.Client().State(), before);
    // Waits for a failed retry, which replaces the reason; the next check shows that it leaves the
    // time of the loss alone.
    ASSERT_TRUE(rig.Until(
        [](const RouterState&, const RouterStatus& s) { return s.lostReason.rfind("cannot connect", 0) == 0; }));
    EXPECT_EQ(rig.Client().Status().lostSince, lost.lostSince) << "lost since the connection ended";

    // Back with a changed table: the client holds the new one.
    rig.Router().SetRoute(1, 9);
    // Both edits are made while the router is stopped, so the new connection's dump has to bring
    // them.
    rig.Router().SetOutputName(1, "MV 2");
    std::string error;
    ASSERT_TRUE(rig.Router().Start(&error)) << error;
    ASSERT_TRUE(rig.Synced());
    EXPECT_TRUE(rig.Client().Status().connected);
    EXPECT_FALSE(rig.Client().Status().lostSince.has_value());
}

TEST(VideohubClient, ARouterThatStopsAnsweringIsLost)
{
    RouterSimulatorOptions o = Videohub(TestPorts::Routers.At(4));
    RouterTimings timings = QuickTimings();
    // The lost reason below spells out this time, so the two change together.
    timings.keepAliveAnswer = 500ms;
    RouterRig rig(o, HubSettings(), timings);
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return s.counters.keepAlives >= 2; }));
    EXPECT_TRUE(rig.Client().Status().connected) << "the router answers its PINGs";

    const RouterState before = rig.Client().State();
    // The reason expected is the missing ACK, not a closed connection: the loss has to be noticed
    // by the keep-alive.
    rig.Router().SetSilent(true);
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return !s.connected; }));
    EXPECT_EQ(rig.Client().Status().lostReason, "no ACK to PING within 500 ms");
    EXPECT_EQ(rig.Client().State(), before);

    rig.Router().SetRoute(2, 5);
    rig.Router().SetSilent(false);
    ASSERT_TRUE(rig.Synced());
    EXPECT_TRUE(rig.Client().Status().connected);
}

TEST(VideohubClient, NoRouterThere)
{
    RouterSimulatorOptions o = Videohub(TestPorts::Routers.At(5));
    RouterRig rig(o, HubSettings());
    // The router is not started yet, so connecting is refused and the client has to keep trying.
    rig.StartClient();
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return s.attempts >= 3; }));
    const RouterStatus status = rig.Client().Status();
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.connections, 0u);
    // Set even though no connection was ever made.
    ASSERT_TRUE(status.lostSince.has_value());
    EXPECT_EQ(status.lostReason, "cannot connect: Connection refused");
    // It comes: the client finds it within its longest wait.
    std::string error;
    ASSERT_TRUE(rig.Router().Start(&error)) << error;
    ASSERT_TRUE(rig.Synced());
    rig.Client().Stop();
    EXPECT_FALSE(rig.Client().Status().connected);
    EXPECT_EQ(rig.Client().Status().lostReason, "the client stopped");
}
} // namespace
