// panelmark-server as a process with four TSL inputs of server.ini, each a
// variant a real controller uses, fed over real sockets by the test senders:
// a switcher's 41-message UDP packet, a router's 5.0 stream over TCP, a 4.0
// controller numbering from 1, and a controller that listens, is stopped,
// started again and connected to again; and the input and display each
// label is named by, until it is edited by other means.
#include "EventStream.h"
#include "ServerProcess.h"
#include "TslBytes.h"
#include "TslSenders.h"
#include "device/DeviceSimulator.h"
#include "labels/image/FlashImage.h"
#include "labels/model/SlotTable.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace
{
using nlohmann::json;

constexpr int DevicePort = TestPorts::ServerTslProgram.At(0);
constexpr int HttpPort = TestPorts::ServerTslProgram.At(1);
constexpr int SwitcherPort = TestPorts::ServerTslProgram.At(2);
constexpr int RouterPort = TestPorts::ServerTslProgram.At(3);
constexpr int LegacyPort = TestPorts::ServerTslProgram.At(4);
constexpr int ControllerPort = TestPorts::ServerTslProgram.At(5);

int SourceSlot(size_t place)
{
    return SlotBindings.at(place).Slot;
}

// The switcher's displays as a real one sends them: 1 to 8, 0x91 on, 0x100 on.
std::vector<uint16_t> SwitcherIndexes()
{
    std::vector<uint16_t> indexes;
    for (uint16_t i = 1; i <= 8; ++i)
        indexes.push_back(i);
    for (uint16_t i = 0x91; i < 0x91 + 16; ++i)
        indexes.push_back(i);
    for (uint16_t i = 0x100; i < 0x100 + 17; ++i)
        indexes.push_back(i);
    return indexes;
}

// Its texts: "IN1" ... NUL-padded to 12 bytes; the last one all NULs.
std::string SwitcherText(size_t i, size_t count)
{
    return i + 1 == count ? "" : "IN" + std::to_string(i + 1);
}

Bytes SwitcherPacket()
{
    const std::vector<uint16_t> indexes = SwitcherIndexes();
    std::vector<Bytes> messages;
    for (size_t i = 0; i < indexes.size(); ++i) {
        Bytes text = Ascii(SwitcherText(i, indexes.size()));
        text.resize(12, 0);
        messages.push_back(Dmsg(indexes[i], 0x00C0, text));
    }
    return Packet50(0, messages);
}

class ProgramTsl : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        device = StartTestDevice(DevicePort);
        ASSERT_TRUE(device);
        std::filesystem::create_directories(dir.File("config"));
        std::filesystem::create_directories(dir.File("state"));
        std::string switcherMap = "index,slot\n";
        const std::vector<uint16_t> indexes = SwitcherIndexes();
        for (size_t i = 0; i < indexes.size(); ++i)
            switcherMap += std::to_string(indexes[i]) + "," + std::to_string(SourceSlot(i)) + "\n";
        TempDir::WriteFile(dir.File("config/switcher.csv"), switcherMap);
        TempDir::WriteFile(dir.File("config/router.csv"), "index,slot\n10," + std::to_string(SourceSlot(50)) + "\n11," +
                                                              std::to_string(SourceSlot(51)) + "\n12," +
                                                              std::to_string(SourceSlot(52)) + "\n65278," +
                                                              std::to_string(SourceSlot(53)) + "\n");
        TempDir::WriteFile(dir.File("config/server.ini"),
                           "[TSL switcher]\nTransport = udp\nPort = " + std::to_string(SwitcherPort) +
                               "\nMap = switcher.csv\n"
                               "[TSL router]\nTransport = tcp\nPort = " +
                               std::to_string(RouterPort) +
                               "\nVersions = 5.0\nMap = router.csv\n"
                               "[TSL legacy]\nTransport = udp\nPort = " +
                               std::to_string(LegacyPort) +
                               "\nVersions = 4.0\nBase = 1\nOffset = 60\n"
                               "[TSL listening]\nTransport = connect\nPort = 127.0.0.1:" +
                               std::to_string(ControllerPort) + "\nBase = 1\nOffset = 70\nScreen = 2\n");
        ASSERT_TRUE(controller.Start());
        StartServer();
    }

    void StartServer(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"--device",     "127.0.0.2",        "--port",      std::to_string(DevicePort),
                                      "--config-dir", dir.File("config"), "--state-dir", dir.File("state")};
        args.insert(args.end(), more.begin(), more.end());
        server = std::make_unique<ServerProcess>(dir, HttpPort, args);
        ASSERT_TRUE(server->WaitReady()) << server->Err();
    }

    // A counter or gauge of /metrics, without labels; -1 when it is not there.
    double Metric(const std::string& name) const
    {
        const std::string metrics = server->Get("/metrics").body;
        const size_t at = metrics.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::stod(metrics.substr(at + name.size() + 2));
    }

    std::string Text(int slot) const { return server->Label(slot).value("text", "?"); }
    json Feed(int slot) const { return server->Label(slot).value("feed", json("none")); }
    bool WaitText(int slot, const std::string& text) const
    {
        return WaitUntil([&] { return Text(slot) == text; }, ServerProcess::WaitLimit);
    }
    // The input's entry of the device's "tsl".
    json Input(const std::string& name) const
    {
        for (const json& input : server->Get("/api/v1/device").object.value("tsl", json::array()))
            if (input["name"] == name)
                return input;
        return nullptr;
    }

    // The label events of `slot` that the server keeps, from its stream read
    // with Last-Event-ID 0 until one with `text` has come or the wait has ended.
    std::vector<json> KeptLabelEvents(int slot, const std::string& text) const
    {
        httplib::Client client("127.0.0.1", HttpPort);
        client.set_read_timeout(ServerProcess::WaitLimit);
        const auto until = std::chrono::steady_clock::now() + ServerProcess::WaitLimit;
        EventStreamParser parser;
        std::vector<json> events;
        client.Get("/api/v1/events", {{"Authorization", "Bearer " + server->Token()}, {"Last-Event-ID", "0"}},
                   [&](const char* data, size_t length) {
                       for (const EventStreamParser::Frame& frame : parser.Take(data, length))
                           if (json event = json::parse(frame.data, nullptr, false);
                               frame.name == "label" && event.value("slot", -1) == slot)
                               events.push_back(std::move(event));
                       return (events.empty() || events.back()["text"] != text) &&
                              std::chrono::steady_clock::now() < until;
                   });
        return events;
    }

    TempDir dir;
    std::unique_ptr<DeviceSimulator> device;
    TslController controller{"127.0.0.1", ControllerPort};
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ProgramTsl, OneSwitcherPacketSetsFortyOneLabelsWrittenInOneWrite)
{
    const std::vector<uint16_t> indexes = SwitcherIndexes();
    ASSERT_EQ(indexes.size(), 41u);
    const Bytes packet = SwitcherPacket();
    ASSERT_EQ(packet.size(), 744u); // as the switcher sends it: 41 messages of 18 bytes
    UdpSender sender;
    sender.Send(SwitcherPort, packet);
    for (size_t i = 0; i < indexes.size(); ++i)
        ASSERT_TRUE(WaitText(SourceSlot(i), SwitcherText(i, indexes.size()))) << "display " << indexes[i];

    const json write = server->WriteAndWait();
    EXPECT_EQ(write["state"], "done") << write.dump();
    for (size_t i = 0; i < indexes.size(); ++i) {
        EXPECT_EQ(server->Label(SourceSlot(i))["state"], "written") << "display " << indexes[i];
        EXPECT_EQ(NameRecordOf(*device, SourceSlot(i)), SwitcherText(i, indexes.size()));
    }
    // Sent again, it changes nothing.
    sender.Send(SwitcherPort, packet);
    ASSERT_TRUE(WaitUntil([&] { return Input("switcher").value("repeats", 0) == 41; }, ServerProcess::WaitLimit))
        << Input("switcher").dump();
    EXPECT_EQ(server->Get("/api/v1/labels/" + std::to_string(SourceSlot(0))).object["state"], "written");
}

// A table sent again costs nothing, also after a restart: the texts of
// each display are kept, so its repeat writes nothing, changes no row of the
// database and adds nothing to the audit or the history.
TEST_F(ProgramTsl, ATableSentAgainAfterARestartWritesAndCommitsNothing)
{
    server.reset();
    StartServer({"--auto-write", "1"});
    const std::vector<uint16_t> indexes = SwitcherIndexes();
    const Bytes packet = SwitcherPacket();
    UdpSender sender;
    sender.Send(SwitcherPort, packet);
    for (size_t i = 0; i < indexes.size(); ++i)
        ASSERT_TRUE(WaitUntil([&] { return server->Label(SourceSlot(i)).value("state", "") == "written"; },
                              ServerProcess::WaitLimit))
            << "display " << indexes[i] << ": " << server->Label(SourceSlot(i)).dump();
    EXPECT_EQ(server->Get("/api/v1/history").object["writes"].size(), 1u) << "the packet's names in one write";

    server.reset();
    StartServer({"--auto-write", "1"});
    ASSERT_TRUE(server->WaitConnected());
    const double rows = Metric("panelmark_database_rows_changed_total");
    ASSERT_GE(rows, 0);
    const json lastWrite = server->Get("/api/v1/write").object;
    const size_t audit = server->Get("/api/v1/audit?limit=1000").object["entries"].size();
    for (int times = 1; times <= 3; ++times) {
        sender.Send(SwitcherPort, packet);
        ASSERT_TRUE(
            WaitUntil([&] { return Input("switcher").value("repeats", 0) == 41 * times; }, ServerProcess::WaitLimit))
            << Input("switcher").dump();
    }
    // Time for a write that should not come (auto-write waits 1 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Metric("panelmark_database_rows_changed_total"), rows);
    EXPECT_EQ(server->Get("/api/v1/write").object, lastWrite);
    EXPECT_EQ(server->Get("/api/v1/history").object["writes"].size(), 1u);
    EXPECT_EQ(server->Get("/api/v1/audit?limit=1000").object["entries"].size(), audit);
    EXPECT_EQ(Input("switcher").value("texts", 0), 3 * 41) << Input("switcher").dump();
    for (size_t i = 0; i < indexes.size(); ++i)
        EXPECT_EQ(server->Label(SourceSlot(i))["state"], "written") << "display " << indexes[i];
}

TEST_F(ProgramTsl, EachVariantReachesItsLabels)
{
    // The router: a 5.0 packet over three reads, two in one read, index
    // 0xFEFE (stuffed twice), UTF-16 text.
    TcpClient router(RouterPort);
    ASSERT_TRUE(router.Connected());
    router.Send(Framed(Packet50(0, {Dmsg(10, 0, Ascii("Three reads"))})), {4, 7});
    ASSERT_TRUE(WaitText(SourceSlot(50), "Three reads"));
    router.Send(Join(
        {Framed(Packet50(0, {Dmsg(11, 0, Ascii("First"))})), Framed(Packet50(0, {Dmsg(0xFEFE, 0, Ascii("Far"))}))}));
    ASSERT_TRUE(WaitText(SourceSlot(51), "First"));
    ASSERT_TRUE(WaitText(SourceSlot(53), "Far"));
    router.Send(Framed(Packet50(1, {Dmsg(12, 0, Utf16(u"Kamera \u00FC"))})));
    ASSERT_TRUE(WaitText(SourceSlot(52), "Kamera \xC3\xBC"));

    // The 4.0 controller, numbering from 1: a bad checksum changes nothing.
    const std::string before = Text(SourceSlot(61));
    UdpSender legacy;
    legacy.Send(LegacyPort, Msg40(2, 0x30, "Bad sum", 0, 0, 0x11));
    legacy.Send(LegacyPort, Msg40(1, 0x30, "Good sum"));
    ASSERT_TRUE(WaitText(SourceSlot(60), "Good sum"));
    EXPECT_EQ(Text(SourceSlot(61)), before);
    EXPECT_EQ(Input("legacy")["drops"]["checksum"], 1) << Input("legacy").dump();

    // The controller that listens: connected to, stopped, started again.
    ASSERT_TRUE(controller.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return Input("listening")["connected"] == true; }, ServerProcess::WaitLimit));
    controller.Send(Framed(Packet50(0, {Dmsg(1, 0, Ascii("Before"))}, -1, 0, 2)));
    ASSERT_TRUE(WaitText(SourceSlot(70), "Before"));
    controller.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Input("listening")["connected"] == false; }, ServerProcess::WaitLimit));
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(controller.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return Input("listening")["connected"] == true; }, ServerProcess::WaitLimit));
    controller.Send(Framed(Packet50(0, {Dmsg(1, 0, Ascii("After")), Dmsg(2, 0, Ascii("Other screen"))}, -1, 0, 3)));
    controller.Send(Framed(Packet50(0, {Dmsg(1, 0, Ascii("After"))}, -1, 0, 2)));
    ASSERT_TRUE(WaitText(SourceSlot(70), "After"));
    const json listening = Input("listening");
    EXPECT_EQ(listening["connects"], 2) << listening.dump();
    EXPECT_EQ(listening["drops"]["screen"], 2) << listening.dump();
    EXPECT_TRUE(listening["lastPacket"].is_string());

    // The inputs in /healthz and /metrics.
    const json health = server->Get("/healthz").object;
    ASSERT_TRUE(health["tsl"].is_array()) << health.dump();
    EXPECT_EQ(health["tsl"].size(), 4u);
    const std::string metrics = server->Get("/metrics").body;
    for (const char* line : {"panelmark_tsl_input_connected{input=\"listening\",transport=\"connect\"} 1\n",
                             "panelmark_tsl_input_dropped_total{input=\"legacy\",reason=\"checksum\"} 1\n",
                             "panelmark_tsl_input_connects_total{input=\"listening\",outcome=\"connected\"} 2\n",
                             "panelmark_tsl_input_texts_total{input=\"router\"} 4\n"})
        EXPECT_TRUE(Has(metrics, line)) << line << metrics;
    EXPECT_TRUE(
        Has(server->Err(), "TSL UMD input listening: connects to 127.0.0.1 TCP " + std::to_string(ControllerPort)))
        << server->Err();
}

TEST_F(ProgramTsl, AFedLabelNamesItsInputAndDisplayUntilItIsEditedByOtherMeans)
{
    // Three inputs name three labels: the router's display 10 on every
    // screen, the 4.0 controller's address 1 (no screens), the listening
    // controller's display 1 on its screen 2.
    const int routed = SourceSlot(50), desk = SourceSlot(60), stage = SourceSlot(70);
    TcpClient router(RouterPort);
    ASSERT_TRUE(router.Connected());
    router.Send(Framed(Packet50(0, {Dmsg(10, 0, Ascii("Cam A"))}, -1, 0, TslEveryScreen)));
    UdpSender legacy;
    legacy.Send(LegacyPort, Msg40(1, 0x30, "Desk"));
    ASSERT_TRUE(controller.WaitConnected());
    controller.Send(Framed(Packet50(0, {Dmsg(1, 0, Ascii("Stage"))}, -1, 0, 2)));
    ASSERT_TRUE(WaitText(routed, "Cam A"));
    ASSERT_TRUE(WaitText(desk, "Desk"));
    ASSERT_TRUE(WaitText(stage, "Stage"));

    struct Fed {
        int slot;
        const char* input;
        int display;
        json screen;
    };
    for (const Fed& fed :
         {Fed{routed, "router", 10, 65535}, Fed{desk, "legacy", 1, nullptr}, Fed{stage, "listening", 1, 2}}) {
        const json feed = Feed(fed.slot);
        EXPECT_EQ(feed["input"], fed.input) << feed.dump();
        EXPECT_EQ(feed["display"], fed.display) << feed.dump();
        EXPECT_EQ(feed["screen"], fed.screen) << feed.dump();
        EXPECT_TRUE(feed["since"].is_string()) << feed.dump();
        EXPECT_TRUE(feed["until"].is_null() && feed["endedBy"].is_null()) << feed.dump();
    }
    EXPECT_TRUE(Feed(SourceSlot(0)).is_null()) << Feed(SourceSlot(0)).dump();

    // A hand edit ends the feed: the label says by whom and since when it
    // is no longer the router's; a colour changes nothing of it.
    const json before = Feed(routed);
    const std::string path = "/api/v1/labels/" + std::to_string(routed);
    ASSERT_EQ(server->Call("PUT", path, R"({"text": "By hand"})").status, 200);
    ASSERT_EQ(server->Call("PUT", path, R"({"colour": "#FF0000"})").status, 200);
    const json ended = Feed(routed);
    EXPECT_EQ(ended["input"], "router") << ended.dump();
    EXPECT_EQ(ended["display"], 10) << ended.dump();
    EXPECT_EQ(ended["since"], before["since"]) << ended.dump();
    EXPECT_TRUE(ended["until"].is_string()) << ended.dump();
    EXPECT_EQ(ended["endedBy"], "api") << ended.dump();

    // The router repeating its name changes neither the label nor that; a
    // new name is the router's again.
    router.Send(Framed(Packet50(0, {Dmsg(10, 0, Ascii("Cam A"))}, -1, 0, TslEveryScreen)));
    ASSERT_TRUE(WaitUntil([&] { return Input("router").value("repeats", 0) == 1; }, ServerProcess::WaitLimit))
        << Input("router").dump();
    EXPECT_EQ(Text(routed), "By hand");
    EXPECT_EQ(Feed(routed), ended);
    router.Send(Framed(Packet50(0, {Dmsg(10, 0, Ascii("Cam B"))}, -1, 0, 0)));
    ASSERT_TRUE(WaitText(routed, "Cam B"));
    const json again = Feed(routed);
    EXPECT_EQ(again["input"], "router") << again.dump();
    EXPECT_EQ(again["screen"], 0) << again.dump();
    EXPECT_TRUE(again["until"].is_null()) << again.dump();

    // The label events carry the feed as the label's JSON does: the text,
    // the colour, the new text.
    const std::vector<json> events = KeptLabelEvents(routed, "Cam B");
    const std::vector<std::pair<std::string, json>> seen = {
        {"Cam A", before}, {"By hand", ended}, {"By hand", ended}, {"Cam B", again}};
    ASSERT_GE(events.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        const json& event = events[events.size() - seen.size() + i];
        EXPECT_EQ(event["text"], seen[i].first) << event.dump();
        EXPECT_EQ(event["feed"], seen[i].second) << event.dump();
    }

    // Started again, a label that holds what its display last sent is fed by
    // it (named before the start); one edited by other means since is not.
    ASSERT_EQ(server->Call("PUT", "/api/v1/labels/" + std::to_string(stage), R"({"text": "Podium"})").status, 200);
    EXPECT_EQ(server->WriteAndWait()["state"], "done");
    server->Process().Signal(SIGTERM);
    ASSERT_EQ(server->Process().Wait(ServerProcess::WaitLimit), 0) << server->Err();
    StartServer();
    for (const Fed& fed : {Fed{routed, "router", 10, nullptr}, Fed{desk, "legacy", 1, nullptr}}) {
        const json feed = Feed(fed.slot);
        EXPECT_EQ(feed["input"], fed.input) << feed.dump();
        EXPECT_EQ(feed["display"], fed.display) << feed.dump();
        EXPECT_TRUE(feed["screen"].is_null() && feed["since"].is_null() && feed["until"].is_null()) << feed.dump();
    }
    EXPECT_TRUE(Feed(stage).is_null()) << Feed(stage).dump();
}

} // namespace
