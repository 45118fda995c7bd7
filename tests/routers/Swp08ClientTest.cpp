// The SW-P-08 client against the simulated router controller over loopback
// TCP: the dump and the names at connection, names split over messages and
// reads, crosspoints connected, renamings found at the next reading, the
// link's faults, the router gone and back, the keep-alive.
#include "RouterRig.h"

#include "support/TestPorts.h"

namespace
{
RouterSimulatorOptions Controller(int port, int inputs = 40, int outputs = 24)
{
    RouterSimulatorOptions o;
    o.protocol = SimulatedProtocol::Swp08;
    o.port = port;
    o.inputs = inputs;
    o.outputs = outputs;
    o.swp08.ackWithin = 300ms;
    return o;
}

RouterSettings ControllerSettings(std::chrono::milliseconds namesEvery = 10s)
{
    RouterSettings s;
    s.name = "ctrl";
    s.protocol = RouterProtocol::Swp08;
    s.nameLength = 12;
    s.namesEvery = namesEvery;
    return s;
}

// Every frame the router sent was acknowledged by the client (once the link
// has been quiet for a moment).
bool EveryFrameAcknowledged(RouterSimulator& router)
{
    return WaitUntil(
        [&] {
            const PeerCounters c = router.Stats().peers;
            return c.acknowledged == c.framesSent - c.resent && c.unacknowledged == 0;
        },
        RouterWaitLimit);
}

TEST(Swp08Client, ReadsTheTallyDumpAndTheNamesSplitOverMessages)
{
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(20), 40, 24);
    o.swp08.namesPerMessage = 3; // 14 source and 8 destination name messages
    RouterRig rig(o, ControllerSettings());
    rig.Router().SetInputName(39, "Camera Forty!");
    rig.Router().SetRoute(23, 39);
    rig.Start();
    // The names come in the length asked for: 12 characters.
    ASSERT_TRUE(rig.Until([](const RouterState& s, const RouterStatus&) {
        return s.inputNames.size() == 40 && s.outputNames.size() == 24 && s.routes.size() == 24;
    }));
    const RouterState state = rig.Client().State();
    EXPECT_EQ(state.inputNames.at(39), "Camera Forty");
    EXPECT_EQ(state.inputNames.at(0), "Input 1");
    EXPECT_EQ(state.outputNames.at(23), "Output 24");
    EXPECT_EQ(state.routes.at(23), 39);
    EXPECT_TRUE(EveryFrameAcknowledged(rig.Router()));
    const RouterStatus status = rig.Client().Status();
    EXPECT_EQ(status.counters.Dropped(), 0u);
    EXPECT_EQ(status.counters.naksSent, 0u);
    // The dump, 14 and 8 names messages, and a tally for each keep-alive.
    EXPECT_GE(status.counters.taken, 1u + 14u + 8u);
    EXPECT_LE(status.counters.taken, 1u + 14u + 8u + status.counters.keepAlives);

    rig.Router().SetRoute(0, 17);
    ASSERT_TRUE(rig.Until([](const RouterState& s, const RouterStatus&) { return s.routes.at(0) == 17; }));
}

TEST(Swp08Client, RenamingsAreFoundAtTheNextReadingAndOnlyWhatDiffersIsTold)
{
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(21), 8, 8);
    RouterRig rig(o, ControllerSettings(200ms));
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    // Readings that find nothing new change nothing.
    const int changes = rig.Changes();
    const uint64_t taken = rig.Client().Status().counters.taken;
    ASSERT_TRUE(rig.Until([&](const RouterState&, const RouterStatus& s) { return s.counters.taken >= taken + 6; }));
    EXPECT_EQ(rig.Changes(), changes);

    // A controller does not tell of a renaming: the next reading finds it.
    rig.Router().SetInputName(5, "VT 2");
    rig.Router().SetOutputName(2, "MV 3");
    ASSERT_TRUE(rig.Synced());
    EXPECT_EQ(rig.Client().State().inputNames.at(5), "VT 2");
    EXPECT_LE(rig.Changes(), changes + 2) << "one change for the source names, one for the destinations'";
    EXPECT_TRUE(EveryFrameAcknowledged(rig.Router()));
}

TEST(Swp08Client, ANameSplitAcrossReadsArrivesWhole)
{
    // Every write in pieces: frames, and the names in them, cut across reads.
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(22), 20, 6);
    o.split = 1;
    o.swp08.namesPerMessage = 4;
    RouterRig rig(o, ControllerSettings());
    for (int i = 0; i < 20; ++i)
        rig.Router().SetInputName(i, "Src " + std::to_string(i) + " long");
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(rig.Client().State().inputNames.at(i), "Src " + std::to_string(i) + " long");
    EXPECT_GT(rig.Router().Stats().split, 10u);
    EXPECT_EQ(rig.Client().Status().counters.Dropped(), 0u);
}

TEST(Swp08Client, AFaultyLinkIsAnsweredAndChangesNothingTheRouterDidNotSay)
{
    // Junk between frames, bits flipped (NAKed and sent again), split and
    // merged reads, connections dropped now and then.
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(23), 16, 16);
    o.seed = 11;
    o.garbage = 0.3;
    o.corrupt = 0.15;
    o.split = 0.4;
    o.merge = 0.2;
    o.dropConnection = 0.02;
    RouterRig rig(o, ControllerSettings(300ms));
    rig.Start();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        rig.Router().SetRoute(round, 15 - round);
        rig.Router().SetInputName(round, "Cam " + std::to_string(round) + "/" + std::to_string(round * round));
        ASSERT_TRUE(rig.Synced());
    }
    const RouterSimulatorStats stats = rig.Router().Stats();
    EXPECT_GT(stats.corrupted, 0u);
    EXPECT_GT(stats.garbage, 0u);
    EXPECT_GT(stats.peers.resent, 0u) << "a frame the client refused is sent again";
    const RouterStatus status = rig.Client().Status();
    EXPECT_GT(status.counters.naksSent, 0u);
    EXPECT_GT(status.counters.Dropped(RouterDrop::Garbage), 0u);
}

TEST(Swp08Client, TheRouterGoneAndBackWithAnotherTable)
{
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(24), 8, 8);
    RouterRig rig(o, ControllerSettings());
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    rig.Router().DropConnections();
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return s.connections >= 2 && s.connected; }));

    const RouterState before = rig.Client().State();
    rig.Router().Stop();
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return !s.connected; }));
    EXPECT_EQ(rig.Client().State(), before) << "the names stay while the router is away";
    rig.Router().SetRoute(3, 6);
    rig.Router().SetInputName(6, "Graphics");
    std::string error;
    ASSERT_TRUE(rig.Router().Start(&error)) << error;
    ASSERT_TRUE(rig.Synced());
}

TEST(Swp08Client, ARouterThatStopsAcknowledgingIsLost)
{
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(25), 4, 4);
    RouterTimings timings = QuickTimings();
    timings.ackWithin = 100ms;
    RouterRig rig(o, ControllerSettings(), timings);
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return s.counters.keepAlives >= 2; }));
    rig.Router().SetSilent(true);
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return !s.connected; }));
    EXPECT_EQ(rig.Client().Status().lostReason, "the router did not acknowledge a request sent 6 times");
    EXPECT_GE(rig.Client().Status().counters.retries, 5u);
    rig.Router().SetSilent(false);
    ASSERT_TRUE(rig.Until([](const RouterState&, const RouterStatus& s) { return s.connected; }));
}

TEST(Swp08Client, ExtendedAddressingBeyondSixteenLevels)
{
    RouterSimulatorOptions o = Controller(TestPorts::Routers.At(26), 10, 10);
    o.swp08.matrix = 2;
    o.swp08.level = 17;
    RouterSettings settings = ControllerSettings();
    settings.matrix = 2;
    settings.level = 17;
    RouterRig rig(o, settings);
    rig.Router().SetRoute(9, 4);
    rig.Start();
    ASSERT_TRUE(rig.Synced());
    rig.Router().SetRoute(9, 1);
    ASSERT_TRUE(rig.Until([](const RouterState& s, const RouterStatus&) { return s.routes.at(9) == 1; }));
}
} // namespace
