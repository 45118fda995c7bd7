// panelmark-server as the package starts it: no device address at first
// (itf_ip.ini as the package writes it), set later by an administrator on
// the API or with set-device, and a token that belongs to another user.
#include "ServerProcess.h"
#include "device/DeviceSimulator.h"
#include "labels/image/FlashImage.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using nlohmann::json;
using namespace std::chrono_literals;

// itf_ip.ini as the package writes it: a note, no Addr.
const char* const PackageAddressFile = "; The switcher's device address: section [IP Address], key Addr\n";

// Sets one label over the API, runs a write to its end, then reads the name back from the
// simulator's own record, so a pass means the text reached that device and not just the server. A
// failed ASSERT leaves only this helper; the calling test goes on.
void WriteLabel(const ServerProcess& server, const DeviceSimulator& device, int slot, const std::string& text)
{
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/" + std::to_string(slot), json{{"text", text}}.dump()).status, 200);
    const json write = server.WriteAndWait();
    EXPECT_EQ(write["state"], "done") << write.dump();
    EXPECT_EQ(NameRecordOf(device, slot), text);
}

// Runs the set-device command as a process of its own and returns its exit code and output. The
// arguments follow the subcommand unchanged, so a test can leave out ADDR.
ChildRun SetDevice(const std::vector<std::string>& args)
{
    std::vector<std::string> command = {PANELMARK_SERVER_PROGRAM, "set-device"};
    command.insert(command.end(), args.begin(), args.end());
    return RunChild(command);
}

TEST(ServerFirstBoot, ServesWithoutADeviceSendsNothingAndOpensTheOneAnAdministratorSets)
{
    const int devicePort = TestPorts::Server.At(196);
    const int otherPort = TestPorts::Server.At(197);
    TempDir dir;
    std::filesystem::create_directories(dir.File("config"));
    std::filesystem::create_directories(dir.File("state"));
    TempDir::WriteFile(dir.File("config/itf_ip.ini"), PackageAddressFile);
    // The simulator runs from the start although the server has not been told of it, so that a
    // datagram sent too early would be counted.
    const auto device = StartTestDevice(devicePort);
    ASSERT_TRUE(device);

    ServerProcess server(dir, TestPorts::Server.At(198),
                         {"--config-dir", dir.File("config"), "--state-dir", dir.File("state")});
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    EXPECT_TRUE(Has(server.Err(), "no device configured")) << server.Err();
    EXPECT_EQ(server.Get("/").status, 200);
    const json unset = server.Get("/api/v1/device").object;
    EXPECT_EQ(unset["configured"], false) << unset.dump();
    EXPECT_EQ(unset["connected"], false);
    EXPECT_TRUE(Has(unset.value("flashProblem", ""), "no device configured")) << unset.dump();
    // The web page answers 200 while health answers 503: the server is up, but has no device to
    // work with.
    const Reply health = server.Get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.object["device"], "unconfigured") << health.body;
    const Reply write = server.Call("POST", "/api/v1/write");
    EXPECT_EQ(write.status, 503);
    EXPECT_TRUE(Has(write.body, "no device configured")) << write.body;

    // Bad addresses are refused and change nothing.
    const struct {
        // Each row is a body and a part of the error it must give. The port 4294988544 is 2^32 +
        // 21248: cut to 32 bits it would pass as 21248, so the range has to be checked on the full
        // number.
        json body;
        const char* says;
    } refused[] = {
        {{{"port", devicePort}}, "\"address\" is missing"},
        {{{"address", "10..0.7"}}, "not a dotted IPv4 address"},
        {{{"address", "127.0.0.2:21248"}}, "not a dotted IPv4 address"},
        {{{"address", "127.0.0.2"}, {"port", 0}}, "not one of 1..65535"},
        {{{"address", "127.0.0.2"}, {"port", 4294988544LL}}, "not one of 1..65535"},
        {{{"address", "127.0.0.2"}, {"port", "21248"}}, "must be a number"},
        {{{"address", "127.0.0.2"}, {"device", "x"}}, "unknown field"},
    };
    for (const auto& r : refused) {
        const Reply reply = server.Call("PUT", "/api/v1/device/address", r.body.dump());
        EXPECT_EQ(reply.status, 400) << r.body.dump();
        EXPECT_TRUE(Has(reply.object.value("error", ""), r.says)) << r.body.dump() << ": " << reply.body;
    }
    EXPECT_EQ(TempDir::ReadFile(dir.File("config/itf_ip.ini")), PackageAddressFile);

    // Not a datagram while no address was set, through more than one probe.
    std::this_thread::sleep_for(3500ms);
    // The count also covers the write and the addresses refused above, none of which may reach the
    // device.
    EXPECT_EQ(device->Stats().datagrams, 0u);

    const Reply set =
        server.Call("PUT", "/api/v1/device/address", json{{"address", "127.0.0.2"}, {"port", devicePort}}.dump());
    // 202 says the address was accepted, not that the device has answered; that is why the test
    // waits for the connection before it writes a label.
    ASSERT_EQ(set.status, 202) << set.body;
    EXPECT_EQ(set.object, (json{{"address", "127.0.0.2"}, {"port", devicePort}}));
    const std::string file = TempDir::ReadFile(dir.File("config/itf_ip.ini"));
    // The package's note must still be there: the new section joins the file's text and does not
    // replace it.
    EXPECT_TRUE(Has(file, PackageAddressFile)) << file;
    EXPECT_TRUE(Has(file, "[IP Address]")) << file;
    EXPECT_TRUE(Has(file, "Addr=127.0.0.2")) << file;
    EXPECT_TRUE(Has(file, "Port=" + std::to_string(devicePort))) << file;
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    EXPECT_EQ(server.Get("/api/v1/device").object["configured"], true);
    WriteLabel(server, *device, 130, "First boot");

    // Another device, named with the command while the server runs: the
    // server takes it up by itself.
    DeviceOptions otherOptions = TestDeviceOptions(otherPort);
    otherOptions.address = "127.0.0.3";
    const auto other = StartTestDevice(otherOptions);
    ASSERT_TRUE(other);
    // The command is given only the config directory, neither the server's port nor its token, so
    // the change reaches the running server through what is stored there.
    const ChildRun command = SetDevice({"127.0.0.3:" + std::to_string(otherPort), "--config-dir", dir.File("config")});
    ASSERT_EQ(command.code, 0) << command.err;
    EXPECT_TRUE(Has(command.out, "device 127.0.0.3, UDP port " + std::to_string(otherPort))) << command.out;
    // Both conditions are needed: "connected" alone could still be true of the first device, and
    // the new address alone could show before that device answers.
    ASSERT_TRUE(server.WaitForDevice([](const json& d) { return d["address"] == "127.0.0.3" && d["connected"]; }))
        << server.Err();
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    WriteLabel(server, *other, 131, "Second device");
    // Slot 131 was written only after the switch, so its text on the first device would mean that
    // writes still went there.
    EXPECT_NE(NameRecordOf(*device, 131), "Second device") << "the first device is left alone";
    EXPECT_EQ(device->Violations() + other->Violations(), 0u);
}

TEST(ServerFirstBoot, SetDeviceChecksWhatItWrites)
{
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"10..0.7", "--config-dir", dir.Path()}, 2, "not a dotted IPv4 address"},
        {{"127.0.0.2:", "--config-dir", dir.Path()}, 2, "is not ADDR or ADDR:PORT"},
        {{"127.0.0.2:70000", "--config-dir", dir.Path()}, 2, "not one of 1..65535"},
        {{"127.0.0.2", "--config-dir", dir.File("missing")}, 2, "is not a directory"},
        {{"--config-dir", dir.Path()}, 2, "panelmark-server set-device: ADDR is required"},
    };
    for (const auto& c : cases) {
        const ChildRun run = SetDevice(c.args);
        EXPECT_EQ(run.code, c.code) << testing::PrintToString(c.args) << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << testing::PrintToString(c.args) << run.err;
    }
    struct stat none {
    };
    // A stat that fails means no file exists. This has to come before the next step, which creates
    // the file itself.
    EXPECT_NE(::stat(dir.File("itf_ip.ini").c_str(), &none), 0) << "a refused address was written";

    // The old entry has port 1 and the command names no port: the result must be 21248, so a port
    // left out is reset to the default and not kept from the old address.
    TempDir::WriteFile(dir.File("itf_ip.ini"), "; kept\n[IP Address]\nAddr=127.0.0.9\nPort=1\n");
    ASSERT_EQ(SetDevice({"127.0.0.4", "--config-dir", dir.Path()}).code, 0);
    const std::string file = TempDir::ReadFile(dir.File("itf_ip.ini"));
    // The second string spans three lines, so it also checks that address and port follow their
    // section header directly, in that order.
    for (const char* line : {"; kept\n", "[IP Address]\nAddr=127.0.0.4\nPort=21248\n"})
        EXPECT_TRUE(Has(file, line)) << file;
    EXPECT_FALSE(Has(file, "127.0.0.9")) << file;
}

// The package makes the token as the service's user; another user who starts
// the server is told whose it is and what to do, not only "Permission denied".
TEST(ServerFirstBoot, ATokenOfAnotherUserSaysWhoseItIsAndHowToGoOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the token to another user and start the server as a third one";
    TempDir dir;
    // The third user must be able to enter the directory; otherwise the start would fail there and
    // not at the token.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string token = dir.File("server-token");
    TempDir::WriteFile(token, std::string(64, 'a') + "\n");
    ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
    // With mode 0600 only the owner can read the token, here uid 65534. The message expected below
    // calls that user nobody and uid 1 daemon, so the test relies on the system's user names.
    ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);
    // setpriv drops root's user, group and supplementary groups before it starts the server,
    // because root could read the token whatever its mode.
    const ChildRun run =
        RunChild({"setpriv", "--reuid=1", "--regid=1", "--clear-groups", PANELMARK_SERVER_PROGRAM, "--config-dir",
                  dir.Path(), "--listen", "127.0.0.1:" + std::to_string(TestPorts::Server.At(199))});
    EXPECT_EQ(run.code, 2) << run.err;
    // The message must name both users and offer two ways on: run the server as the token's owner,
    // or show the token as root with the same config directory.
    for (const std::string& says : std::vector<std::string>{
             token + " is the token of nobody and daemon cannot read it", "sudo -u nobody panelmark-server",
             "sudo panelmark-server token show --config-dir " + dir.Path()})
        EXPECT_TRUE(Has(run.err, says)) << run.err;
}
} // namespace
