// panelmark-server as a process following two simulated routers of
// panelmark-router, one of each protocol, and a peer that sends junk: route
// changes and renamings reach the labels and the flash, a router that comes
// back with another table changes only what differs, junk and dropped
// connections change nothing, and a following label refuses a hand edit.
#include "ServerProcess.h"
#include "TslSenders.h"
#include "device/DeviceSimulator.h"
#include "labels/model/SlotTable.h"
#include "support/Has.h"
#include "support/RouterProgram.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

namespace
{
using nlohmann::json;

constexpr int DevicePort = TestPorts::ServerRouterProgram.At(0);
constexpr int HttpPort = TestPorts::ServerRouterProgram.At(1);
constexpr int HubPort = TestPorts::ServerRouterProgram.At(2);
constexpr int MatrixPort = TestPorts::ServerRouterProgram.At(3);
constexpr int JunkPort = TestPorts::ServerRouterProgram.At(4);

int SourceSlot(size_t place)
{
    return SlotBindings.at(place).Slot;
}

// The labels that follow, and what each shows of the routers' first tables
// (output N carries input N; inputs are named "Input N").
const int HubOne = SourceSlot(0);     // hub destination 1
const int HubTwo = SourceSlot(1);     // hub destination 2
const int HubThree = SourceSlot(2);   // hub destination 3
const int HubInput = SourceSlot(3);   // hub input 3, fixed
const int MatrixOne = SourceSlot(10); // matrix destination 1
const int MatrixTwo = SourceSlot(11); // matrix destination 2, with a prefix
const int HubShort = SourceSlot(4);   // hub input 4, with a short name in the map
const int HubLong = SourceSlot(5);    // hub input 5, without
const int JunkOne = SourceSlot(20);   // the junk peer's destination 1
const int HandMade = SourceSlot(30);  // follows nothing

const std::map<int, std::string> FirstTexts = {
    {HubOne, "Input 1"},    {HubTwo, "Input 2"},      {HubThree, "Input 3"}, {HubInput, "Input 3"},
    {MatrixOne, "Input 1"}, {MatrixTwo, "R Input 2"}, {HubShort, "Input 4"}, {HubLong, "Input 5"},
};

class ProgramRouters : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        device = StartTestDevice(DevicePort);
        ASSERT_TRUE(device);
        std::filesystem::create_directories(dir.File("config"));
        std::filesystem::create_directories(dir.File("state"));
        TempDir::WriteFile(
            dir.File("config/server.ini"),
            "[Router hub]\nProtocol = videohub\nHost = 127.0.0.1\nPort = " + std::to_string(HubPort) +
                "\n[Router matrix]\nProtocol = swp08\nNamesEvery = 1\nHost = 127.0.0.1\nPort = " +
                std::to_string(MatrixPort) +
                "\n[Router junk]\nProtocol = videohub\nHost = 127.0.0.1\nPort = " + std::to_string(JunkPort) + "\n");
        const auto row = [](int slot, const char* router, const char* destination, const char* input,
                            const char* prefix, const char* shortName = "") {
            return std::to_string(slot) + "," + router + "," + destination + "," + input + "," + prefix + "," +
                   shortName + "\n";
        };
        TempDir::WriteFile(dir.File("config/follow.csv"),
                           "slot,router,destination,input,prefix,short\n" + row(HubOne, "hub", "1", "", "") +
                               row(HubShort, "hub", "", "4", "", "Cam 4") + row(HubLong, "hub", "", "5", "") +
                               row(HubTwo, "hub", "2", "", "") + row(HubThree, "hub", "3", "", "") +
                               row(HubInput, "hub", "", "3", "") + row(MatrixOne, "matrix", "1", "", "") +
                               row(MatrixTwo, "matrix", "2", "", "\"R \"") + row(JunkOne, "junk", "1", "", ""));
        ASSERT_TRUE(hub.Start());
        ASSERT_TRUE(matrix.Start());
        ASSERT_TRUE(junk.Start());
        server = std::make_unique<ServerProcess>(
            dir, HttpPort,
            std::vector<std::string>{"--device", "127.0.0.2", "--port", std::to_string(DevicePort), "--config-dir",
                                     dir.File("config"), "--state-dir", dir.File("state"), "--auto-write", "20"});
        ASSERT_TRUE(server->WaitReady()) << server->Err();
        // The hand-made label is written with the first names.
        ASSERT_EQ(server->Call("PUT", "/api/v1/labels/" + std::to_string(HandMade), R"({"text":"Desk"})").status, 200);
        for (const auto& [slot, text] : FirstTexts)
            ASSERT_TRUE(WaitInFlash(slot, text)) << slot << ": " << Text(slot);
        ASSERT_TRUE(WaitInFlash(HandMade, "Desk"));
        ASSERT_TRUE(junk.WaitConnected());
    }

    std::string Text(int slot) const { return server->Label(slot).value("text", "?"); }
    // Once the label says `text` and the flash holds it, no write running.
    bool WaitInFlash(int slot, const std::string& text) const
    {
        return WaitUntil(
            [&] {
                return NameRecordOf(*device, slot) == text && Text(slot) == text &&
                       server->Get("/api/v1/write").object["state"] != "running";
            },
            ServerProcess::WaitLimit);
    }
    json Writes() const { return server->Get("/api/v1/history").object["writes"]; }
    // The router entries of the audit, the oldest first.
    json RouterAudit() const
    {
        json entries = json::array();
        const json all = server->Get("/api/v1/audit?limit=1000").object["entries"];
        for (const json& entry : all)
            if (entry["origin"] == "router")
                entries.push_back(entry);
        return entries;
    }
    json Router(const std::string& name) const
    {
        for (const json& router : server->Get("/api/v1/device").object.value("routers", json::array()))
            if (router["name"] == name)
                return router;
        return nullptr;
    }

    TempDir dir;
    std::unique_ptr<DeviceSimulator> device;
    RouterProgram hub{PANELMARK_ROUTER_PROGRAM, dir, "videohub", HubPort};
    // Names three to a message, and its writes split and merged on the way.
    RouterProgram matrix{PANELMARK_ROUTER_PROGRAM,
                         dir,
                         "swp08",
                         MatrixPort,
                         {"--names-per-message", "3", "--split", "0.5", "--merge", "0.3"}};
    TslController junk{"127.0.0.1", JunkPort};
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ProgramRouters, ARouteChangeNamesTheLabelWithinOneWrite)
{
    const struct {
        RouterProgram* router;
        const char* name;
        int slot;
        int destination;
        const char* text;
    } cases[] = {
        {&hub, "hub", HubTwo, 2, "Input 5"},
        {&matrix, "matrix", MatrixTwo, 2, "R Input 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t writes = Writes().size();
        const std::string input = std::string(c.text).substr(std::string(c.text).rfind(' ') + 1);
        ASSERT_TRUE(c.router->Command("route " + std::to_string(c.destination) + " " + input + "\n"));
        ASSERT_TRUE(WaitInFlash(c.slot, c.text)) << Text(c.slot);
        const json history = Writes();
        ASSERT_EQ(history.size(), writes + 1) << history.dump();
        const json& slots = history[0]["slots"];
        ASSERT_EQ(slots.size(), 1u) << history[0].dump();
        EXPECT_EQ(slots[0]["slot"], c.slot);

        const json follow = server->Label(c.slot)["follow"];
        EXPECT_EQ(follow["router"], c.name) << follow.dump();
        EXPECT_EQ(follow["destination"], c.destination);
        EXPECT_EQ(follow["source"], std::stoi(input));
        EXPECT_TRUE(follow["since"].is_string());
        const json audit = RouterAudit();
        ASSERT_FALSE(audit.empty());
        EXPECT_EQ(audit.back()["slot"], c.slot);
        EXPECT_EQ(audit.back()["client"],
                  "router " + std::string(c.name) + ", destination " + std::to_string(c.destination));
    }
    // A label that follows nothing has no follow.
    EXPECT_TRUE(server->Label(HandMade)["follow"].is_null());
}

TEST_F(ProgramRouters, ARenamedInputRenamesEveryLabelItFeeds)
{
    // Input 3 feeds destination 3, the fixed input 3, and now destination 1.
    ASSERT_TRUE(hub.Command("route 1 3\n"));
    ASSERT_TRUE(WaitInFlash(HubOne, "Input 3"));
    const size_t writes = Writes().size();
    ASSERT_TRUE(hub.Command("input 3 Camera Three\n"));
    for (int slot : {HubOne, HubThree, HubInput})
        ASSERT_TRUE(WaitInFlash(slot, "Camera Three")) << slot;
    EXPECT_EQ(Text(HubTwo), "Input 2");
    // One edit, one write.
    const json history = Writes();
    EXPECT_EQ(history.size(), writes + 1) << history.dump();
    EXPECT_EQ(history[0]["slots"].size(), 3u) << history[0].dump();
}

TEST_F(ProgramRouters, AnSwp08RenamingIsFoundAtTheNextReadingOfTheNames)
{
    // The router does not tell of it; the names are read again every second (NamesEvery = 1).
    ASSERT_TRUE(matrix.Command("input 2 Camera Two\n"));
    ASSERT_TRUE(WaitInFlash(MatrixTwo, "R Camera Two"));
    EXPECT_EQ(Text(MatrixOne), "Input 1");
    const json audit = RouterAudit();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back()["slot"], MatrixTwo);
    EXPECT_EQ(audit.back()["client"], "router matrix, destination 2");
}

TEST_F(ProgramRouters, ALostRouterKeepsItsLabelsAndOnItsReturnOnlyTheDifferenceIsWritten)
{
    ASSERT_TRUE(hub.Command("route 2 5\ninput 3 Camera Three\n"));
    ASSERT_TRUE(WaitInFlash(HubTwo, "Input 5"));
    ASSERT_TRUE(WaitInFlash(HubThree, "Camera Three"));
    const size_t writes = Writes().size();
    const size_t audit = RouterAudit().size();

    ASSERT_TRUE(hub.Quit());
    ASSERT_TRUE(WaitUntil([&] { return Router("hub")["connected"] == false; }, ServerProcess::WaitLimit));
    const json lost = Router("hub");
    EXPECT_TRUE(lost["lostSince"].is_string()) << lost.dump();
    EXPECT_TRUE(lost["reason"].is_string()) << lost.dump();
    const json health = server->Get("/healthz").object;
    ASSERT_TRUE(health["routers"].is_array()) << health.dump();
    EXPECT_TRUE(Has(health["routers"].dump(), R"("lostSince":")")) << health.dump();
    EXPECT_TRUE(
        Has(server->Get("/metrics").body, "panelmark_router_connected{router=\"hub\",protocol=\"videohub\"} 0"));
    EXPECT_EQ(Text(HubTwo), "Input 5");
    EXPECT_EQ(Text(HubThree), "Camera Three");

    // Back with its first table: destination 2 carries input 2 again and
    // input 3 has its first name; destination 1 is as it was.
    ASSERT_TRUE(hub.Start());
    ASSERT_TRUE(WaitInFlash(HubTwo, "Input 2"));
    for (int slot : {HubThree, HubInput})
        ASSERT_TRUE(WaitInFlash(slot, "Input 3")) << slot;
    EXPECT_EQ(Router("hub")["connected"], true);
    const json history = Writes();
    ASSERT_GE(history.size(), writes + 1);
    size_t slots = 0;
    for (size_t i = 0; i + writes < history.size(); ++i)
        slots += history[i]["slots"].size();
    EXPECT_EQ(slots, 3u) << history.dump(); // destination 2, and the two labels of input 3
    EXPECT_EQ(RouterAudit().size(), audit + 3);
    EXPECT_TRUE(
        Has(server->Get("/metrics").body, "panelmark_router_connected{router=\"hub\",protocol=\"videohub\"} 1"));
}

TEST_F(ProgramRouters, JunkAndDroppedConnectionsChangeNoLabel)
{
    const size_t writes = Writes().size();
    const size_t audit = RouterAudit().size();
    const std::string junkLabel = Text(JunkOne);
    // Bytes that are no block, a block of nonsense, then the end of the connection.
    junk.Send(Bytes{0x00, 0xFF, 0x10, 0x02, 0x7F, '\n', '\n'});
    junk.Send(Bytes(3000, 'x'));
    const std::string nonsense = "VIDEO OUTPUT ROUTING:\nzero one\n-4 2\n99999999999 1\n\n";
    junk.Send(Bytes(nonsense.begin(), nonsense.end()));
    ASSERT_TRUE(WaitUntil([&] { return Router("junk").value("dropped", 0) >= 2; }, ServerProcess::WaitLimit))
        << Router("junk").dump();
    junk.Stop();
    ASSERT_TRUE(WaitUntil([&] { return Router("junk")["connected"] == false; }, ServerProcess::WaitLimit));

    // Every router's connection dropped; they are made again and the whole tables read again.
    const uint64_t hubConnections = Router("hub")["connections"];
    const uint64_t matrixConnections = Router("matrix")["connections"];
    ASSERT_TRUE(hub.Command("drop\n"));
    ASSERT_TRUE(matrix.Command("drop\n"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Router("hub")["connections"] > hubConnections && Router("hub")["connected"] == true &&
                   Router("matrix")["connections"] > matrixConnections && Router("matrix")["connected"] == true;
        },
        ServerProcess::WaitLimit));
    // A change behind the reconnections: once it is in, the tables read
    // again came before it, and it is all that changed.
    ASSERT_TRUE(hub.Command("route 2 6\n"));
    ASSERT_TRUE(matrix.Command("route 1 6\n"));
    ASSERT_TRUE(WaitInFlash(HubTwo, "Input 6"));
    ASSERT_TRUE(WaitInFlash(MatrixOne, "Input 6"));
    for (const auto& [slot, text] : FirstTexts)
        if (slot != HubTwo && slot != MatrixOne)
            EXPECT_EQ(Text(slot), text) << slot;
    EXPECT_EQ(Text(JunkOne), junkLabel);
    EXPECT_EQ(RouterAudit().size(), audit + 2);
    const json history = Writes();
    size_t slots = 0;
    for (size_t i = 0; i + writes < history.size(); ++i)
        slots += history[i]["slots"].size();
    EXPECT_EQ(slots, 2u) << history.dump();
}

TEST_F(ProgramRouters, AHandEditOfAFollowingLabelIsRefused)
{
    const std::string path = "/api/v1/labels/" + std::to_string(HubTwo);
    const Reply put = server->Call("PUT", path, R"({"text":"By hand"})");
    EXPECT_EQ(put.status, 409);
    EXPECT_TRUE(Has(put.object.value("error", ""), "follows router hub, destination 2")) << put.body;
    // All of a PATCH or none.
    const Reply patch = server->Call(
        "PATCH", "/api/v1/labels",
        json{{"labels", {{{"slot", HandMade}, {"text", "Desk 2"}}, {{"slot", MatrixTwo}, {"text", "By hand"}}}}}
            .dump());
    EXPECT_EQ(patch.status, 409) << patch.body;
    EXPECT_TRUE(Has(patch.object.value("error", ""), "follows router matrix, destination 2")) << patch.body;
    const Reply file = server->Call("PUT", "/api/v1/labels.csv",
                                    "slot,source,text,colour\n" + std::to_string(HubInput) + ",,Camera,#FFFFFF\n",
                                    {{"Content-Type", "text/csv"}});
    EXPECT_EQ(file.status, 409) << file.body;
    EXPECT_TRUE(Has(file.object.value("error", ""), "follows router hub, input 3")) << file.body;
    EXPECT_EQ(Text(HubTwo), "Input 2");
    EXPECT_EQ(Text(MatrixTwo), "R Input 2");
    EXPECT_EQ(Text(HubInput), "Input 3");
    EXPECT_EQ(Text(HandMade), "Desk");

    // Its own text again, and its colour, are no edit of its text.
    EXPECT_EQ(server->Call("PUT", path, R"({"text":"Input 2","colour":"#00FF00"})").status, 200);
    EXPECT_EQ(server->Label(HubTwo)["colour"], "#00FF00");
    EXPECT_EQ(server->Call("PUT", "/api/v1/labels/" + std::to_string(HandMade), R"({"text":"Desk 2"})").status, 200);
}
} // namespace

namespace
{
TEST_F(ProgramRouters, ANameThatDoesNotFitIsSaidAndTheMapsShortNameTakesItsPlace)
{
    const std::string wide(30, 'W'); // far wider than the label
    ASSERT_TRUE(hub.Command("input 4 " + wide + "\ninput 5 " + wide + "\n"));
    ASSERT_TRUE(WaitInFlash(HubShort, "Cam 4"));
    ASSERT_TRUE(WaitInFlash(HubLong, wide));
    const json shortened = server->Label(HubShort)["follow"];
    EXPECT_EQ(shortened["short"], true) << shortened.dump();
    EXPECT_TRUE(shortened["cut"].is_null()) << shortened.dump();
    const json cut = server->Label(HubLong);
    EXPECT_EQ(cut["follow"]["short"], false) << cut.dump();
    EXPECT_TRUE(cut["follow"]["cut"].is_string()) << cut.dump();
    EXPECT_TRUE(cut["cut"].is_object()) << cut.dump();
    const json audit = RouterAudit();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back()["slot"], HubLong);
    EXPECT_TRUE(Has(audit.back()["client"].get<std::string>(), "router hub, input 5; the label cuts")) << audit.dump();
}

TEST_F(ProgramRouters, ARecalledShowIsSetBackToTheRoutersNames)
{
    const Reply saved = server->Call("POST", "/api/v1/shows", R"({"name":"Before"})");
    ASSERT_EQ(saved.status, 201) << saved.body;
    ASSERT_TRUE(hub.Command("route 1 7\n"));
    ASSERT_TRUE(WaitInFlash(HubOne, "Input 7"));
    const Reply recalled = server->Call("POST", "/api/v1/shows/" + saved.object["id"].dump() + "/recall");
    EXPECT_LT(recalled.status, 300) << recalled.body;
    // The show held "Input 1"; the router says input 7.
    ASSERT_TRUE(WaitInFlash(HubOne, "Input 7"));
    // The show set it, and the router set it back.
    const json shown = server->Get("/api/v1/audit?origin=show&slot=" + std::to_string(HubOne)).object["entries"];
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    EXPECT_EQ(shown[0]["after"]["text"], "Input 1");
    const json routed = server->Get("/api/v1/audit?origin=router&slot=" + std::to_string(HubOne)).object["entries"];
    ASSERT_FALSE(routed.empty());
    EXPECT_GT(routed.back()["id"], shown[0]["id"]);
    EXPECT_EQ(routed.back()["after"]["text"], "Input 7");
}
} // namespace

namespace
{
// The follow map is checked at the start: a fault names the file and the
// line, and the server does not start.
TEST(ProgramRouterSettings, AFaultyFollowMapStopsTheStart)
{
    TempDir dir;
    std::filesystem::create_directories(dir.File("config"));
    std::filesystem::create_directories(dir.File("state"));
    TempDir::WriteFile(dir.File("config/server.ini"), "[Router hub]\nProtocol = videohub\nHost = 127.0.0.1\n");
    const struct {
        const char* name;
        const char* map;
        const char* said;
    } cases[] = {
        {"another router", "slot,router,destination\n1,hub,1\n2,elsewhere,1\n", "line 3"},
        {"no port", "slot,router,destination\n1,hub,\n", "line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir::WriteFile(dir.File("config/follow.csv"), c.map);
        ServerProcess server(dir, HttpPort,
                             {"--device", "127.0.0.2", "--port", std::to_string(DevicePort), "--config-dir",
                              dir.File("config"), "--state-dir", dir.File("state")});
        EXPECT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 2);
        EXPECT_TRUE(Has(server.Err(), "follow.csv")) << server.Err();
        EXPECT_TRUE(Has(server.Err(), c.said)) << server.Err();
    }
}
} // namespace

namespace
{
// On a server of several switchers each has its own follow map,
// follow-NAME.csv: one router names the sources of the switcher whose map
// says so, and no other; a switcher a map feeds stays until a restart.
TEST(ProgramRouterSwitchers, EachSwitchersFollowMapFeedsItsOwnLabels)
{
    const int devicePort = TestPorts::ServerRouterProgram.At(5);
    const int httpPort = TestPorts::ServerRouterProgram.At(6);
    const int hubPort = TestPorts::ServerRouterProgram.At(7);
    TempDir dir;
    DeviceProgram devices(dir.Path(), ServerTestDevices(devicePort, 2));
    std::string error;
    ASSERT_TRUE(devices.Start(&error)) << error;
    for (const char* d : {"config", "state"})
        std::filesystem::create_directories(dir.File(d));
    std::string ini;
    for (size_t i : {0, 1})
        ini += "[Device studio-" + std::string(1, char('a' + i)) + "]\nAddr = " + devices.Address(i) +
               "\nPort = " + std::to_string(devicePort) + "\n";
    TempDir::WriteFile(dir.File("config/server.ini"),
                       ini + "[Router hub]\nProtocol = videohub\nHost = 127.0.0.1\nPort = " + std::to_string(hubPort) +
                           "\n");
    TempDir::WriteFile(dir.File("config/follow-studio-b.csv"), "slot,router,destination\n3,hub,2\n");
    RouterProgram hub{PANELMARK_ROUTER_PROGRAM, dir, "videohub", hubPort};
    ASSERT_TRUE(hub.Start());
    ServerProcess server(
        dir, httpPort,
        {"--port", std::to_string(devicePort), "--config-dir", dir.File("config"), "--state-dir", dir.File("state")});
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    const auto label = [&](const std::string& name) {
        return server.Get("/api/v1/devices/" + name + "/labels/3").object;
    };
    const std::string before = label("studio-a").value("text", "?");

    ASSERT_TRUE(hub.Command("route 2 6\n"));
    EXPECT_TRUE(WaitUntil([&] { return label("studio-b").value("text", "") == "Input 6"; }, ServerProcess::WaitLimit))
        << label("studio-b").dump() << server.Err();
    EXPECT_EQ(label("studio-b")["follow"]["router"], "hub");
    EXPECT_EQ(label("studio-a").value("text", "?"), before);
    EXPECT_TRUE(label("studio-a")["follow"].is_null());
    EXPECT_TRUE(Has(server.Err(), "follow-studio-b.csv feeds the switcher studio-b")) << server.Err();

    const Reply removed = server.Call("DELETE", "/api/v1/devices/studio-b");
    EXPECT_EQ(removed.status, 409) << removed.body;
    EXPECT_TRUE(Has(removed.body, "follow map")) << removed.body;
    EXPECT_EQ(server.Call("DELETE", "/api/v1/devices/studio-a").status, 200);
}
} // namespace
