// TSL UMD texts into the labels, over a real UDP socket.
#include "ServerFixture.h"
#include "TslBytes.h"
#include "support/Has.h"
#include "support/ScriptedPeer.h"
#include "support/TestPorts.h"

namespace
{
class Tsl : public ServerTest
{
};

// One display's text goes through its whole life here: taken, written to the device, repeated by
// its sender, overridden by hand, then changed by the sender. The map file must be in place before
// StartServer.
TEST_F(Tsl, ATextChangesItsLabelOnceAndIsWritten)
{
    StartDevice(TestPorts::Server.At(140));
    TempDir::WriteFile(dir.File("tsl-map.csv"), "index,slot\r\n7,62\r\n");
    ServerOptions options;
    options.tslUdp = TestPorts::Server.At(141);
    options.autoWriteMs = 100;
    StartServer(TestPorts::Server.At(140), options);
    EXPECT_EQ(server->TslUdpPort(), TestPorts::Server.At(141));
    // The slot gets a colour of its own first, so that the text edit below can be seen to leave it
    // alone. Waiting for that write to be done keeps it apart from the write of the text.
    Put("/api/v1/labels/62", {{"colour", "#FF0000"}});
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/write").object["state"] == "done"; }, WaitLimit));

    // Display 7 feeds slot 62 by the map; display 8 has no row, so it counts as unmapped each time
    // the packet is sent.
    const Bytes packet = Packet50(0, {Dmsg(7, 0, Ascii("Studio A")), Dmsg(8, 0, Ascii("Unmapped"))});
    EXPECT_TRUE(SendDatagram("127.0.0.1", 0, TestPorts::Server.At(141), packet));
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/62").object["text"] == "Studio A"; }, WaitLimit));
    EXPECT_EQ(Get("/api/v1/labels/62").object["colour"], "#FF0000");
    ASSERT_TRUE(WaitUntil([&] { return NameRecord(62) == "Studio A"; }, WaitLimit));
    // Taken before the edit by hand, which must raise it by exactly one; a repeat that caused a
    // write would raise it further.
    const uint64_t writes = Get("/api/v1/write").object["id"];

    // The sender repeats itself; an edit made meanwhile stays.
    Put("/api/v1/labels/62", {{"text", "Edited here"}});
    ASSERT_TRUE(WaitUntil([&] { return NameRecord(62) == "Edited here"; }, WaitLimit));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(SendDatagram("127.0.0.1", 0, TestPorts::Server.At(141), packet));
    std::string metrics;
    ASSERT_TRUE(WaitUntil(
        [&] {
            metrics = Get("/metrics").body;
            return metrics.find("panelmark_tsl_repeats_total 3\n") != std::string::npos;
        },
        WaitLimit))
        << metrics;
    // The packet went out four times, and display 8 counts at each: 1 + 3 = 4. Display 7 made one
    // edit, the first time, and three repeats.
    EXPECT_NE(metrics.find("panelmark_tsl_unmapped_total 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("panelmark_label_edits_total{device=\"default\",origin=\"tsl\"} 1\n"), std::string::npos);
    EXPECT_EQ(Get("/api/v1/labels/62").object["text"], "Edited here");
    // Three times autoWriteMs, long enough for a write wrongly set off by the repeats to show in
    // the id.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Get("/api/v1/write").object["id"], writes + 1);

    // A new text from the controller is an edit again.
    EXPECT_TRUE(SendDatagram("127.0.0.1", 0, TestPorts::Server.At(141), Packet50(0, {Dmsg(7, 0, Ascii("Studio B"))})));
    ASSERT_TRUE(WaitUntil([&] { return NameRecord(62) == "Studio B"; }, WaitLimit));
}

TEST_F(Tsl, ADatagramChangesOnlyWhatItMay)
{
    StartDevice(TestPorts::ServerHttp.At(10));
    ServerOptions options;
    options.tslUdp = TestPorts::ServerHttp.At(11);
    options.tslListen = "127.0.0.5"; // its own address, not the HTTP one
    options.tslAllow = "127.0.0.1/32, 127.0.0.6";
    StartServer(TestPorts::ServerHttp.At(10), options);
    const int tsl = TestPorts::ServerHttp.At(11);
    const json before = Get("/api/v1/labels").object;
    auto send = [&](const char* from, const Bytes& packet) {
        EXPECT_TRUE(SendDatagram(from, 0, tsl, packet, "127.0.0.5"));
    };

    send("127.0.0.1", Packet50(0, {Dmsg(TslBroadcastIndex, 0, Ascii("Everything"))}));
    send("127.0.0.1", Packet50(0, {Dmsg(7, 0, Ascii("Screen one"))}, -1, 0, 1));
    send("127.0.0.1", Packet50(0, {Dmsg(7, 0, Ascii("Tab\there"))}));
    send("127.0.0.3", Packet50(0, {Dmsg(7, 0, Ascii("Not allowed"))}));
    // Sent last, so that the wait for its text also covers the four refused datagrams before it.
    send("127.0.0.6", Packet50(0, {Dmsg(8, 0, Ascii("Allowed"))}, -1, 0, TslEveryScreen));
    ASSERT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/8").object["text"] == "Allowed"; }, WaitLimit));

    json after = Get("/api/v1/labels").object;
    // The two listings are compared by position, so both must give the slots in the same order.
    for (size_t i = 0; i < after["labels"].size(); ++i)
        if (after["labels"][i]["slot"] != 8) {
            EXPECT_EQ(after["labels"][i]["text"], before["labels"][i]["text"]) << after["labels"][i]["slot"];
        }
    const std::string metrics = Get("/metrics").body;
    // Each of the four refused datagrams breaks a different rule, so each reason stands at exactly
    // 1.
    for (const char* reason : {"broadcast", "screen", "control", "sender"})
        EXPECT_TRUE(Has(metrics, std::string("panelmark_tsl_dropped_total{reason=\"") + reason + "\"} 1\n"))
            << reason << "\n"
            << metrics;
    StopServer();
    EXPECT_TRUE(Has(log.str(), "TSL UMD input udp: on 127.0.0.5 UDP " + std::to_string(tsl) +
                                   ", screen 0, framing auto, versions all, from 127.0.0.1/32, 127.0.0.6/32 (this "
                                   "machine only"))
        << log.str();
}

// The map's single row names slot 36, which makes Start return the bad usage code and name the map
// file in the log.
TEST_F(Tsl, ABadMapStopsTheStart)
{
    StartDevice(TestPorts::Server.At(142));
    TempDir::WriteFile(dir.File("tsl-map.csv"), "index,slot\r\n7,36\r\n");
    ServerOptions options;
    options.tslUdp = TestPorts::Server.At(143);
    // Start is called directly, because the test needs its return code.
    server = std::make_unique<Server>();
    EXPECT_EQ(server->Start(OptionsFor(TestPorts::Server.At(142), options), log), ServerExitBadUsage);
    EXPECT_NE(log.str().find("tsl-map.csv"), std::string::npos) << log.str();
}

} // namespace
