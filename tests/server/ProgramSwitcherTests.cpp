// panelmark-server as a process driving three switchers of server.ini's
// [Device NAME] sections, the three devices of one panelmark-device: each
// switcher's labels land in its own device's flash only, writes to two run
// at once, and a device stopped in the middle of a write leaves the others
// writing and is written once it is back.
#include "EventStream.h"
#include "ServerProcess.h"
#include "TslBytes.h"
#include "TslSenders.h"
#include "device/StatusProbe.h"
#include "labels/model/SlotTable.h"
#include "support/LabelFiles.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace
{
using nlohmann::json;

const std::vector<std::string> Names = {"studio-a", "studio-b", "truck"};

// A test calls Start before it touches devices or server, which are null until then. What a test
// puts in sectionLines has to be there before Start, since Start writes the file.
class Switchers : public ::testing::Test
{
  protected:
    // Three devices, and a server with a [Device NAME] section for each of
    // the first `sections`; `more`: further lines of server.ini's sections.
    void Start(int first, bool fastChip, const std::string& more = "", size_t sections = 3)
    {
        // One number fixes both ports: the devices share `first` and differ by address, and the
        // server's HTTP port is `first` + 1. A test that starts at At(3) therefore finds its
        // server at At(4).
        devicePort = first;
        DeviceProgramOptions options = ServerTestDevices(devicePort, 3);
        options.fastChip = fastChip;
        // Slower busy times stretch a write so that a test can step into it. At 4 ms a page,
        // programming 99 pages takes about 0.4 s at the least, which is enough to poll a few
        // times.
        if (!fastChip)
            options.args = {"--erase-busy-ms",   "10", "--page-erase-busy-ms", "5",
                            "--program-busy-ms", "4",  "--rewrite-busy-ms",    "5"};
        // The devices come first: their addresses go into server.ini, and the server should find
        // them listening when it connects.
        devices = std::make_unique<DeviceProgram>(dir.Path(), options);
        std::string error;
        ASSERT_TRUE(devices->Start(&error)) << error;
        for (const char* d : {"config", "state"})
            std::filesystem::create_directories(dir.File(d));
        std::ofstream ini(dir.File("config/server.ini"));
        // All three devices run even when fewer get a section. With `sections` = 1 the server
        // knows studio-a alone, and the other two wait to be added later by the route, the command
        // or a reload.
        for (size_t i = 0; i < sections; ++i)
            ini << "[Device " << Names[i] << "]\nAddr = " << devices->Address(i) << "\nPort = " << devicePort << "\n"
                << sectionLines[i] << "\n";
        // This lands after the last [Device NAME] section, so `more` has to open a section of its
        // own, such as [Server] or [TSL gallery]. Bare keys at its start would belong to the last
        // switcher.
        ini << more;
        // Closing flushes the file before the server process is started and reads it.
        ini.close();
        server = std::make_unique<ServerProcess>(dir, first + 1,
                                                 std::vector<std::string>{"--port", std::to_string(devicePort),
                                                                          "--config-dir", dir.File("config"),
                                                                          "--state-dir", dir.File("state")});
        ASSERT_TRUE(server->WaitServing()) << server->Err();
        // Serving HTTP does not yet mean that the switchers are connected. Waiting until they are
        // connected and idle keeps start-up work out of the tests' first edits and writes.
        ASSERT_TRUE(WaitForAll([](const json& d) { return d["connected"] == true && d["busy"] == false; }, sections))
            << server->Get("/api/v1/devices").body << server->Err();
    }

    static std::string Path(const std::string& name, const std::string& rest)
    {
        // For example Path("truck", "/labels/0") gives /api/v1/devices/truck/labels/0. `rest`
        // brings its own leading slash.
        return "/api/v1/devices/" + name + rest;
    }

    // Once GET /api/v1/devices lists `count` switchers and `done` holds of every one.
    bool WaitForAll(const std::function<bool(const json&)>& done, size_t count = 3) const
    {
        return WaitUntil(
            [&] {
                const json list = server->Get("/api/v1/devices").object["devices"];
                // The size is compared first because all_of is true of an empty list. It also
                // makes a caller wait out a reload: with `count` = 3, two switchers that are ready
                // are not enough.
                return list.size() == count && std::all_of(list.begin(), list.end(), done);
            },
            ServerProcess::WaitLimit);
    }

    // Returns the last reply seen, also when the time runs out, so callers must check its state:
    // after a timeout it still says "running". Call it once the write has been accepted. A
    // switcher that never wrote answers "none", which ends the wait at once.
    json WaitWriteEnded(const std::string& name) const
    {
        json write;
        WaitUntil(
            [&] {
                write = server->Get(Path(name, "/write")).object;
                return write["state"] != "running";
            },
            ServerProcess::WaitLimit);
        return write;
    }

    int devicePort = 0;
    // Start copies these in right after Port, so they stay inside the switcher's own section. An
    // empty string adds a blank line and nothing else.
    std::string sectionLines[3]; // further lines of each switcher's section
    // Declared before devices and server, so it is destroyed after both: members go in reverse
    // order, and the directory outlives the objects whose processes use its files.
    TempDir dir;
    std::unique_ptr<DeviceProgram> devices;
    std::unique_ptr<ServerProcess> server;
};

// The truck is the control. It is neither edited nor written, so its text, its pending count, its
// write state and in the end its whole flash must be as they were at the start.
TEST_F(Switchers, EachSwitchersLabelsLandInItsOwnDeviceAndTwoWriteAtOnce)
{
    Start(TestPorts::ServerSwitchers.At(0), true);
    // A snapshot from before any edit. The pending count compared further down is read from this
    // one, not from a new request.
    const json list = server->Get("/api/v1/devices").object["devices"];
    for (size_t i = 0; i < Names.size(); ++i) {
        EXPECT_EQ(list[i]["name"], Names[i]);
        EXPECT_EQ(list[i]["address"], devices->Address(i));
        EXPECT_EQ(list[i]["port"], devicePort);
        EXPECT_EQ(list[i]["lastWrite"], nullptr);
        EXPECT_EQ(list[i]["held"], false);
    }
    // Several switchers, none of them "default": a path must name one.
    const Reply unnamed = server->Get("/api/v1/labels/0");
    EXPECT_EQ(unnamed.status, 404) << unnamed.body;
    EXPECT_EQ(unnamed.object["devices"], json(Names));
    EXPECT_EQ(server->Get(Path("studio-z", "/labels/0")).status, 404);

    // A blank flash holds none of the labels: every one is pending.
    const std::string truckText = server->Get(Path("truck", "/labels/0")).object["text"];
    EXPECT_EQ(list[2]["pending"], 99);
    for (size_t i = 0; i < 2; ++i) {
        // The two texts differ ("Cam studio-a", "Cam studio-b"), so a label that landed in the
        // wrong device would show in the flash check below.
        const Reply put = server->Call("PUT", Path(Names[i], "/labels/0"), json{{"text", "Cam " + Names[i]}}.dump());
        ASSERT_EQ(put.status, 200) << put.body;
    }
    EXPECT_EQ(server->Get(Path("truck", "/labels/0")).object["text"], truckText) << "the truck's label changed";
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(server->Call("POST", Path(Names[i], "/write"), json{{"mode", "full"}}.dump()).status, 202);
    // Both accepted before either ended: they run at once.
    for (size_t i = 0; i < 2; ++i) {
        const json write = WaitWriteEnded(Names[i]);
        EXPECT_EQ(write["state"], "done") << Names[i] << ": " << write.dump();
        EXPECT_EQ(server->Get(Path(Names[i], "/labels/0")).object["state"], "written");
        // "written" is the server's own view. This reads the record from the device's flash, so a
        // write sent to the wrong address cannot pass.
        EXPECT_EQ(NameRecordOf(*devices, i, 0), "Cam " + Names[i]);
    }
    const json after = server->Get("/api/v1/devices").object["devices"];
    EXPECT_EQ(after[0]["lastWrite"]["state"], "done");
    EXPECT_EQ(after[0]["pending"], 0);
    EXPECT_EQ(after[2]["pending"], 99);
    EXPECT_EQ(server->Get(Path("truck", "/write")).object["state"], "none");
    EXPECT_EQ(devices->Stop(SIGTERM), 0);
    // An erased byte reads 0xFF. Device 2 has 4 << 20 = 4194304 bytes, and the count must reach
    // exactly that: one programmed byte anywhere makes it 4194303 and fails.
    const std::vector<uint8_t> image = devices->Flash(2, 0, 4 << 20);
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xFF), 4 << 20) << "the truck's flash changed";
    EXPECT_EQ(devices->Violations(), std::vector<std::string>{});
    EXPECT_EQ(devices->CountedViolations(), 0u) << devices->Out();
}

// Events whose data `until` is true of, from the first the server keeps,
// of GET `path`; the stream is left once one is.
std::vector<json> EventsUntil(int port, const std::string& token, const std::string& path,
                              const std::function<bool(const json&)>& until)
{
    httplib::Client client("127.0.0.1", port);
    // The limit is on silence between reads, not on the whole call. If the stream goes quiet
    // before a match, Get ends and the events gathered so far are returned, so the caller has to
    // check that the last one is the one it wanted.
    client.set_read_timeout(ServerProcess::WaitLimit);
    EventStreamParser parser;
    std::vector<json> events;
    // Last-Event-ID 0 asks for the kept events again from the start. The edits under test were
    // made before the stream was opened, and without the replay the wait for them would be in
    // vain.
    client.Get(path, {{"Authorization", "Bearer " + token}, {"Last-Event-ID", "0"}},
               [&](const char* data, size_t length) {
                   // A chunk need not end where a frame does, and it may hold several. The parser
                   // lives outside the callback so that it can carry an unfinished frame over to
                   // the next chunk.
                   for (const EventStreamParser::Frame& frame : parser.Take(data, length)) {
                       events.push_back(json::parse(frame.data));
                       // The frame's name is put into the data, so that `until` can judge the kind
                       // of event and its fields from one object.
                       events.back()["event"] = frame.name;
                       // Returning false makes the client drop the connection, since the stream
                       // has no end of its own. Frames left in the same chunk are not taken, so
                       // the matching event is the last in the result.
                       if (until(events.back()))
                           return false;
                   }
                   return true;
               });
    return events;
}

// Runs the server program's token command on the configuration directory of the test's server:
// {"add", ...} becomes "token add ... --config-dir <dir>/config". The running server accepts the
// new token without a restart or a signal from the test.
ChildRun Token(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {PANELMARK_SERVER_PROGRAM, "token"});
    args.insert(args.end(), {"--config-dir", dir.File("config")});
    return RunChild(std::move(args));
}

TEST_F(Switchers, ATokenLimitedToSomeSwitchersReachesThoseAloneAndEventsComeByDevice)
{
    const int httpPort = TestPorts::ServerSwitchers.At(5);
    Start(TestPorts::ServerSwitchers.At(4), true);
    const ChildRun added = Token(dir, {"add", "studio-b-desk", "--role", "operator", "--device", "studio-b"});
    ASSERT_EQ(added.code, 0) << added.err;
    // The token is the first line of the command's output. Whatever follows the line break is left
    // off.
    const std::string secret = added.out.substr(0, added.out.find('\n'));
    // Two tokens are in play from here on: `call` sends the limited one, while server->Call and
    // server->Get send the server's own, which reaches all three switchers.
    const auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        return CallApi(httpPort, secret, method, path, body);
    };
    EXPECT_EQ(call("GET", "/api/v1/whoami").object["devices"], json::array({"studio-b"}));
    EXPECT_EQ(call("PUT", Path("studio-b", "/labels/5"), json{{"text", "Desk B"}}.dump()).status, 200);
    for (const std::string other : {"studio-a", "truck"}) {
        const Reply refused = call("PUT", Path(other, "/labels/5"), json{{"text", "Desk B"}}.dump());
        // 403 and not 404: the switcher exists but lies outside the token's reach, and the reply
        // names what is within it. Reading is refused just as editing is.
        EXPECT_EQ(refused.status, 403) << other;
        EXPECT_EQ(refused.object["devices"], json::array({"studio-b"})) << refused.body;
        EXPECT_NE(refused.object["error"].get<std::string>().find("studio-b"), std::string::npos) << refused.body;
        EXPECT_EQ(call("GET", Path(other, "/labels/5")).status, 403) << other;
    }
    EXPECT_EQ(call("GET", "/api/v1/events?device=truck").status, 403);
    // The list is narrowed to the token's switchers rather than refused.
    const json mine = call("GET", "/api/v1/devices").object["devices"];
    ASSERT_EQ(mine.size(), 1u) << mine.dump();
    EXPECT_EQ(mine[0]["name"], "studio-b");
    EXPECT_EQ(server->Get("/api/v1/devices").object["devices"].size(), 3u) << "the admin's reaches every one";

    // The server's token edits studio-a; each stream gets its own switcher's events.
    ASSERT_EQ(server->Call("PUT", Path("studio-a", "/labels/5"), json{{"text", "Desk A"}}.dump()).status, 200);
    const auto label = [](const std::string& text) {
        // `text` is captured by copy because the returned predicate can outlive the argument it
        // was made from.
        return [text](const json& e) { return e["event"] == "label" && e["text"] == text; };
    };
    // Two ways of narrowing a stream: the first two cases ask for one switcher with a token that
    // reaches all three. The last asks for nothing, and the limited token alone has to hold it to
    // studio-b.
    for (const auto& [token, query, text] :
         {std::tuple{server->Token(), std::string("?device=studio-a"), std::string("Desk A")},
          std::tuple{server->Token(), std::string("?device=studio-b"), std::string("Desk B")},
          std::tuple{secret, std::string(), std::string("Desk B")}}) {
        // The edit of studio-b came first, so a replay for studio-a that was not narrowed would
        // pass "Desk B" on its way to "Desk A", and the device check below would see it.
        const std::vector<json> events = EventsUntil(httpPort, token, "/api/v1/events" + query, label(text));
        // Ends the test here if nothing came, since back() of an empty vector is undefined.
        ASSERT_FALSE(events.empty()) << query;
        EXPECT_TRUE(label(text)(events.back())) << query;
        for (const json& event : events)
            EXPECT_EQ(event["device"], text == "Desk A" ? "studio-a" : "studio-b") << query << ": " << event.dump();
    }

    // A show of studio-a recalled onto the truck (the same slot layout);
    // not by a token that does not reach studio-a.
    const Reply saved = server->Call("POST", Path("studio-a", "/shows"), json{{"name", "Evening"}}.dump());
    ASSERT_EQ(saved.status, 201) << saved.body;
    // The id is that of studio-a's show, while the path it is appended to names the switcher that
    // receives the labels. The same string serves for the truck and for studio-b.
    const std::string recall = "/shows/" + saved.object["id"].dump() + "/recall";
    const Reply recalled = server->Call("POST", Path("truck", recall), "{}");
    EXPECT_EQ(recalled.status, 202) << recalled.body;
    EXPECT_EQ(server->Get(Path("truck", "/labels/5")).object["text"], "Desk A");
    EXPECT_EQ(server->Get(Path("truck", "/shows")).object["shows"].size(), 0u) << "the show stays studio-a's";
    // The limited token does reach the target, studio-b, so the refusal can only come from the
    // show's owner. The label is read afterwards to see that nothing was applied before the
    // refusal.
    const Reply refused = call("POST", Path("studio-b", recall), "{}");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(server->Get(Path("studio-b", "/labels/5")).object["text"], "Desk B");
}

TEST_F(Switchers, ASwitcherIsAddedByTheRouteAndBySighupAndRemovedWithItsHistoryKept)
{
    Start(TestPorts::ServerSwitchers.At(6), true, "", 1);
    const auto ready = [](const json& d) { return d["connected"] == true && d["busy"] == false; };
    // By the admin's route: studio-b, its label written into its own flash.
    const Reply added =
        server->Call("POST", "/api/v1/devices",
                     json{{"name", "studio-b"}, {"address", devices->Address(1)}, {"port", devicePort}}.dump());
    ASSERT_EQ(added.status, 201) << added.body << server->Err();
    EXPECT_EQ(added.object["name"], "studio-b");
    // 201 says that the switcher was added, not that it is connected, so the edit and the write
    // wait for that.
    ASSERT_TRUE(WaitForAll(ready, 2)) << server->Get("/api/v1/devices").body;
    ASSERT_EQ(server->Call("PUT", Path("studio-b", "/labels/7"), json{{"text", "Added B"}}.dump()).status, 200);
    ASSERT_EQ(server->Call("POST", Path("studio-b", "/write"), json{{"mode", "full"}}.dump()).status, 202);
    ASSERT_EQ(WaitWriteEnded("studio-b")["state"], "done");
    EXPECT_EQ(NameRecordOf(*devices, 1, 7), "Added B");
    // 409 is for a clash with what is there: a name already taken, or a new name for an address
    // and port already in use. 400 is for input that is malformed in itself: a name with a space,
    // or a host name where an address is due.
    for (const auto& [body, status] :
         {std::pair{json{{"name", "studio-b"}, {"address", "127.0.0.9"}}, 409},
          std::pair{json{{"name", "other"}, {"address", devices->Address(1)}, {"port", devicePort}}, 409},
          std::pair{json{{"name", "bad name"}, {"address", "127.0.0.9"}}, 400},
          std::pair{json{{"name", "host"}, {"address", "switcher.local"}}, 400}})
        EXPECT_EQ(server->Call("POST", "/api/v1/devices", body.dump()).status, status) << body.dump();

    // Removed: gone from the list and its routes, its history kept.
    const Reply removed = server->Call("DELETE", "/api/v1/devices/studio-b");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(server->Get("/api/v1/devices").object["devices"].size(), 1u);
    EXPECT_EQ(server->Get(Path("studio-b", "/labels/7")).status, 404);
    // Removing is not silent the second time: the name is no longer known, so the answer is 404.
    EXPECT_EQ(server->Call("DELETE", "/api/v1/devices/studio-b").status, 404);

    // By SIGHUP: server.ini names studio-b and the truck; studio-b comes back
    // with what it had.
    {
        // Opening the stream empties the old file, and the end of the block closes it, so the full
        // text is on disk before SIGHUP makes the server read it.
        std::ofstream ini(dir.File("config/server.ini"));
        for (size_t i = 0; i < Names.size(); ++i)
            ini << "[Device " << Names[i] << "]\nAddr = " << devices->Address(i) << "\nPort = " << devicePort << "\n\n";
    }
    server->Process().Signal(SIGHUP);
    // The signal returns at once and the reload runs on its own time, hence the wait for the third
    // switcher.
    ASSERT_TRUE(WaitForAll(ready, 3)) << server->Get("/api/v1/devices").body << server->Err();
    EXPECT_EQ(server->Get(Path("studio-b", "/labels/7")).object["text"], "Added B");
    // The label's text could also have been read back from the device's flash. The history could
    // not, so it shows that the server kept its own record through the removal.
    EXPECT_GE(server->Get(Path("studio-b", "/history")).object["writes"].size(), 1u)
        << server->Get(Path("studio-b", "/history")).body;
    EXPECT_EQ(server->Get(Path("truck", "/labels/7")).status, 200);
    EXPECT_EQ(devices->Stop(SIGTERM), 0);
    EXPECT_EQ(devices->CountedViolations(), 0u) << devices->Out();
}

TEST_F(Switchers, ATslInputSetForTheSecondSwitcherNamesItsSourcesOnly)
{
    const int tslPort = TestPorts::ServerSwitchers.At(9);
    Start(TestPorts::ServerSwitchers.At(7), true,
          "[TSL b-router]\nTransport = udp\nPort = " + std::to_string(tslPort) + "\nDevice = studio-b\n");
    const int slot = SlotBindings[0].Slot; // display 0 feeds the first source
    std::vector<std::string> before;
    // The texts from before the datagram are the yardstick for the two switchers that must not
    // change.
    for (const std::string& name : Names)
        before.push_back(server->Get(Path(name, "/labels/" + std::to_string(slot))).object["text"]);
    UdpSender sender;
    const std::string text = "Router B";
    sender.Send(tslPort, Packet50(0, {Dmsg(0, 0, Bytes(text.begin(), text.end()))}));
    json label;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The assignment inside the comparison keeps the last reply, both for the failure
            // message and for the check of its feed below.
            return (label = server->Get(Path("studio-b", "/labels/" + std::to_string(slot))).object)["text"] == text;
        },
        ServerProcess::WaitLimit))
        << label.dump() << server->Err();
    EXPECT_EQ(label["feed"]["input"], "b-router") << label.dump();
    // Looked at after studio-b has changed: by then the datagram has been handled, so an unchanged
    // text means it was not applied here, not that it was still on its way.
    for (size_t i : {size_t(0), size_t(2)})
        EXPECT_EQ(server->Get(Path(Names[i], "/labels/" + std::to_string(slot))).object["text"], before[i]) << Names[i];
    // A switcher an input feeds stays until a restart.
    EXPECT_EQ(server->Call("DELETE", "/api/v1/devices/studio-b").status, 409);
}

TEST_F(Switchers, OneTslInputFeedsEachSwitcherTheTextsOfItsScreen)
{
    const int tslPort = TestPorts::ServerSwitchersMore.At(2);
    // studio-a has screen 1, studio-b screen 2, the truck none.
    sectionLines[0] = "TslScreen = 1\n";
    sectionLines[1] = "TslScreen = 2\n";
    Start(TestPorts::ServerSwitchersMore.At(0), true,
          "[TSL gallery]\nTransport = udp\nPort = " + std::to_string(tslPort) + "\n");
    auto textOf = [&](const std::string& name, int slot) {
        return server->Get(Path(name, "/labels/" + std::to_string(slot))).object["text"].get<std::string>();
    };
    // Two sources, so that the texts do not overwrite each other: display 0 carries the text of a
    // single screen, display 1 the one meant for all screens.
    const int first = SlotBindings[0].Slot, second = SlotBindings[1].Slot;
    const std::string truckFirst = textOf("truck", first), truckSecond = textOf("truck", second);
    UdpSender sender;
    auto send = [&](uint16_t screen, uint16_t display, const std::string& text) {
        sender.Send(tslPort, Packet50(0, {Dmsg(display, 0, Bytes(text.begin(), text.end()))}, -1, 0, screen));
    };
    send(1, 0, "Screen one");
    send(2, 0, "Screen two");
    send(3, 0, "Nobody's");
    // Sent to all screens, this reaches the two switchers that have one. The truck has none and
    // must keep its text, as checked below.
    send(TslEveryScreen, 1, "Everyone");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return textOf("studio-a", first) == "Screen one" && textOf("studio-b", first) == "Screen two" &&
                   textOf("studio-a", second) == "Everyone" && textOf("studio-b", second) == "Everyone";
        },
        ServerProcess::WaitLimit))
        << textOf("studio-a", first) << " / " << textOf("studio-b", first) << server->Err();
    const json label = server->Get(Path("studio-b", "/labels/" + std::to_string(first))).object;
    EXPECT_EQ(label["feed"]["input"], "gallery") << label.dump();
    EXPECT_EQ(label["feed"]["screen"], 2) << label.dump();
    EXPECT_EQ(textOf("truck", first), truckFirst);
    EXPECT_EQ(textOf("truck", second), truckSecond);
    // The screen no switcher has is refused as another screen's is.
    const json inputs = server->Get(Path("studio-a", "/device")).object["tsl"];
    ASSERT_EQ(inputs.size(), 1u) << inputs.dump();
    // Exactly one drop: the text for screen 3. The one for all screens is not counted here, and
    // neither are those for screens 1 and 2.
    EXPECT_EQ(inputs[0]["drops"]["screen"], 1) << inputs.dump();
    // The same text again is a repeat for each switcher, nothing more.
    send(1, 0, "Screen one");
    EXPECT_TRUE(WaitUntil([&] { return server->Get(Path("studio-a", "/device")).object["tsl"][0]["repeats"] == 1; },
                          ServerProcess::WaitLimit))
        << server->Get(Path("studio-a", "/device")).body;
}

// Like Token, but for the device command. It gets the configuration directory and neither a URL
// nor a token, so it works on server.ini and not through the HTTP routes.
ChildRun DeviceCommand(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {PANELMARK_SERVER_PROGRAM, "device"});
    args.insert(args.end(), {"--config-dir", dir.File("config")});
    return RunChild(std::move(args));
}

TEST_F(Switchers, TheDeviceCommandAddsAndRemovesASwitcherOfTheRunningServer)
{
    // Two of the three devices in server.ini, with a comment and a section
    // after them that stay.
    Start(TestPorts::ServerSwitchersMore.At(3), true, "; the gallery's own\n[Server]\nAutoWrite = off\n", 2);
    const auto ready = [](const json& d) { return d["connected"] == true && d["busy"] == false; };
    const ChildRun listed = DeviceCommand(dir, {"list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // One line for each section, in the file's order: name, address and port with tabs between.
    // This text is the reference for the later listings.
    EXPECT_EQ(listed.out, "studio-a\t" + devices->Address(0) + "\t" + std::to_string(devicePort) + "\nstudio-b\t" +
                              devices->Address(1) + "\t" + std::to_string(devicePort) + "\n");

    const ChildRun added =
        DeviceCommand(dir, {"add", "truck", "--addr", devices->Address(2), "--port", std::to_string(devicePort)});
    ASSERT_EQ(added.code, 0) << added.err;
    // The note about SIGHUP goes to the error stream although the command succeeded. The test
    // sends no signal itself, so the third switcher can only appear below through what the command
    // did.
    EXPECT_NE(added.err.find("SIGHUP"), std::string::npos) << added.err;
    ASSERT_TRUE(WaitForAll(ready, 3)) << server->Get("/api/v1/devices").body << server->Err();
    // The new line must begin exactly where the first listing ended, which means that the truck
    // was added after the others.
    EXPECT_EQ(DeviceCommand(dir, {"list"}).out.find("truck\t" + devices->Address(2)), listed.out.size());
    ASSERT_EQ(server->Call("PUT", Path("truck", "/labels/7"), json{{"text", "Truck 7"}}.dump()).status, 200);
    ASSERT_EQ(server->Call("POST", Path("truck", "/write"), json{{"mode", "full"}}.dump()).status, 202);
    // This write gives the truck a history, which the last part of the test looks for after the
    // switcher was removed and added again.
    ASSERT_EQ(WaitWriteEnded("truck")["state"], "done");

    // Refused: the same name, another's address and port, a name or address that is none.
    for (const auto& [args, code] : {std::pair{std::vector<std::string>{"add", "truck", "--addr", "127.0.0.9"}, 1},
                                     std::pair{std::vector<std::string>{"add", "other", "--addr", devices->Address(0),
                                                                        "--port", std::to_string(devicePort)},
                                               1},
                                     std::pair{std::vector<std::string>{"add", "bad name", "--addr", "127.0.0.9"}, 2},
                                     std::pair{std::vector<std::string>{"add", "host", "--addr", "switcher.local"}, 2},
                                     std::pair{std::vector<std::string>{"remove", "studio-z"}, 1}})
        EXPECT_EQ(DeviceCommand(dir, args).code, code) << args[0] << " " << args[1];

    const ChildRun removed = DeviceCommand(dir, {"remove", "truck"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    ASSERT_TRUE(WaitForAll(ready, 2)) << server->Get("/api/v1/devices").body << server->Err();
    EXPECT_EQ(server->Get(Path("truck", "/labels/7")).status, 404);
    EXPECT_EQ(DeviceCommand(dir, {"list"}).out, listed.out);
    // The listing shows switchers alone, so the file itself is read: the comment and the [Server]
    // section must have come through both the adding and the removing byte for byte.
    std::ifstream ini(dir.File("config/server.ini"));
    const std::string text{std::istreambuf_iterator<char>(ini), {}};
    EXPECT_NE(text.find("; the gallery's own\n[Server]\nAutoWrite = off\n"), std::string::npos) << text;

    // Added again, it comes back with its history.
    ASSERT_EQ(
        DeviceCommand(dir, {"add", "truck", "--addr", devices->Address(2), "--port", std::to_string(devicePort)}).code,
        0);
    ASSERT_TRUE(WaitForAll(ready, 3)) << server->Get("/api/v1/devices").body << server->Err();
    EXPECT_EQ(server->Get(Path("truck", "/labels/7")).object["text"], "Truck 7");
    EXPECT_GE(server->Get(Path("truck", "/history")).object["writes"].size(), 1u)
        << server->Get(Path("truck", "/history")).body;
    EXPECT_EQ(devices->Stop(SIGTERM), 0);
    EXPECT_EQ(devices->CountedViolations(), 0u) << devices->Out();
}

TEST_F(Switchers, TheToolWritesAndVerifiesTheSwitcherItNames)
{
    Start(TestPorts::ServerSwitchers.At(3), true);
    // Start puts the HTTP port one above the device port, so the tool finds the server at At(4).
    const std::string url = "http://127.0.0.1:" + std::to_string(TestPorts::ServerSwitchers.At(4));
    TempDir::WriteFile(dir.File("set.csv"), LabelFileOf({{5, "Tool B", 0x00FFFFFF, 0}}));
    // The tool logs in with the token file in the server's configuration directory, and each call
    // names its switcher, or none, in `args`.
    const auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), PANELMARK_CLI_PROGRAM);
        args.insert(args.end(), {"--server", url, "--token-file", dir.File("config/server-token")});
        return RunChild(args);
    };
    ChildRun run = tool({"write", dir.File("set.csv"), "--device-name", "studio-b"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Read straight after the tool has ended, without a wait: its exit code 0 has to mean that the
    // label is in the flash. The 5 in the label file is an index into SlotBindings, and the record
    // lies at the slot bound to it.
    EXPECT_EQ(NameRecordOf(*devices, 1, SlotBindings[5].Slot), "Tool B");
    EXPECT_NE(NameRecordOf(*devices, 0, SlotBindings[5].Slot), "Tool B");
    run = tool({"verify", dir.File("set.csv"), "--device-name", "studio-b"});
    EXPECT_EQ(run.code, 0) << run.err;
    run = tool({"verify", dir.File("set.csv"), "--device-name", "truck"});
    // 1 is the answer when the comparison ran and found a difference. For an unknown switcher the
    // test asks for a failure and for the name in the message, not for a particular code.
    EXPECT_EQ(run.code, 1) << run.err << "the truck holds another label";
    run = tool({"verify", dir.File("set.csv"), "--device-name", "studio-z"});
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.err.find("studio-z"), std::string::npos) << run.err;
    // Without a name a server of several, none of them default, says which there are.
    run = tool({"verify", dir.File("set.csv")});
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.err.find("studio-a, studio-b, truck"), std::string::npos) << run.err;
}

TEST_F(Switchers, ADeviceStoppedInAWritesMiddleLeavesTheOthersWritingAndIsWrittenOnceBack)
{
    // Two settings carry this test: the slow chip makes the writes long enough to interrupt, and
    // AutoWrite lets the server start them from the edits, since after the first full writes the
    // test posts no further ones.
    Start(TestPorts::ServerSwitchers.At(2), false, "[Server]\nAutoWrite = 100\n");
    for (const std::string& name : Names)
        ASSERT_EQ(server->Call("POST", Path(name, "/write"), json{{"mode", "full"}}.dump()).status, 202);
    // All three flashes must be complete first. The writes that follow are then of mode "changed",
    // as the metric further down expects.
    for (const std::string& name : Names)
        ASSERT_EQ(WaitWriteEnded(name)["state"], "done") << name;

    // Every picture of every switcher changes: 99 pages to program each.
    for (const std::string& name : Names)
        ASSERT_EQ(server->Call("PUT", Path(name, "/style"), json{{"bold", true}}.dump()).status, 200) << name;
    json write;
    ASSERT_TRUE(WaitUntil(
        [&] {
            write = server->Get(Path("studio-b", "/write")).object;
            // At 20 of 99 pages the write is well under way, and the 79 left take about 0.3 s at 4
            // ms each, so the stop falls inside the programming phase.
            return write["state"] == "running" && write["phase"] == "program" && write["done"] >= 20;
        },
        ServerProcess::WaitLimit))
        << write.dump();
    // Stops device 1, studio-b's, alone. The program and its other two devices go on.
    ASSERT_TRUE(devices->StopDevice(1));
    for (const std::string name : {"studio-a", "truck"}) {
        const json other = WaitWriteEnded(name);
        EXPECT_EQ(other["state"], "done") << name << ": " << other.dump();
    }
    // The server notices a lost connection with some delay, so the test waits for it before it
    // reads /healthz and /metrics, which would otherwise still show studio-b as connected.
    EXPECT_TRUE(WaitUntil([&] { return server->Get("/api/v1/devices").object["devices"][1]["connected"] == false; },
                          ServerProcess::WaitLimit));
    const Reply health = server->Get("/healthz");
    // One unreachable switcher does not fail the health check: the status code stays 200, and the
    // body says "degraded" and names it.
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.object["unreachable"], json::array({"studio-b"})) << health.body;
    EXPECT_EQ(health.object["status"], "degraded");
    const std::string metrics = server->Get("/metrics").body;
    // Each line is matched with its line break, so a value of 1 is not mistaken for the start of
    // 10.
    for (const char* line :
         {"panelmark_device_connected{device=\"studio-a\"} 1\n", "panelmark_device_connected{device=\"studio-b\"} 0\n",
          "panelmark_writes_total{device=\"truck\",mode=\"changed\",outcome=\"ok\"} 1\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

    ASSERT_TRUE(devices->StartDevice(1));
    // No write is posted after the device's return: the server has to take up the rest by itself.
    // The wait asks for an empty pending count and a complete flash together, on all three
    // switchers.
    EXPECT_TRUE(WaitForAll([](const json& d) {
        return d["connected"] == true && d["busy"] == false && d["pending"] == 0 && d["flash"] == "complete";
    })) << server->Get("/api/v1/devices").body
        << server->Err();
    EXPECT_EQ(server->Get(Path("studio-b", "/device")).object["flash"], "complete");
    EXPECT_EQ(server->Get("/healthz").object["status"], "ok");
    EXPECT_EQ(devices->Stop(SIGTERM), 0);
    // Device 1 was cut off in the middle of programming, and neither that nor the write that
    // followed may have led to a command the simulated chips count as a violation.
    EXPECT_EQ(devices->Violations(), std::vector<std::string>{});
    EXPECT_EQ(devices->CountedViolations(), 0u) << devices->Out();
}
} // namespace
