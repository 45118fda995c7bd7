// panelmark-server as a process: it starts, prints the page's address with
// the token, answers, and stops on SIGTERM.
#include "ServerProcess.h"
#include "device/DeviceSimulator.h"
#include "flash/WearLedger.h"
#include "platform/Profile.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/LabelFiles.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"
#include "support/Wait.h"
#include "support/WearChecks.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <sys/stat.h>

namespace
{
const int DevicePort = TestPorts::Server.At(160);
const int HttpPort = TestPorts::Server.At(161);
const int OtherHttpPort = TestPorts::Server.At(162);
const int WearDevicePort = TestPorts::Server.At(163);
const int WearHttpPort = TestPorts::Server.At(164);

using namespace std::chrono_literals;

// The program with its output in files of `dir`.
ChildProcess Program(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), PANELMARK_SERVER_PROGRAM);
    return ChildProcess(std::move(args), {dir.File("stdout.txt"), dir.File("stderr.txt")});
}

TEST(ServerProgram, ServesUntilSigterm)
{
    TempDir dir;
    const std::unique_ptr<DeviceSimulator> device = StartTestDevice(DevicePort);
    ASSERT_TRUE(device);

    ASSERT_EQ(::mkdir(dir.File("config").c_str(), 0755), 0);
    ChildProcess program = Program(dir, {"--device", "127.0.0.2", "--port", std::to_string(DevicePort), "--listen",
                                         "127.0.0.1:" + std::to_string(HttpPort), "--config-dir", dir.File("config"),
                                         "--state-dir", dir.File("config")});
    std::string out;
    WaitUntil([&] { return Has(out = program.Out(), "\n"); }, 20s);
    const std::string token = TempDir::ReadFile(dir.File("config/server-token"));
    ASSERT_EQ(token.size(), 65u) << program.Err();
    // Its output is no terminal: the address without the secret, even at the
    // start that made it.
    EXPECT_EQ(out, "panelmark-server: serving http://127.0.0.1:" + std::to_string(HttpPort) + "/\n");
    EXPECT_TRUE(Has(program.Err(), "device 127.0.0.2 (--device), UDP port " + std::to_string(DevicePort)))
        << program.Err();
    // The command line's device is changed there, not on the API.
    const Reply fixed =
        CallApi(HttpPort, token.substr(0, 64), "PUT", "/api/v1/device/address", R"({"address": "127.0.0.3"})");
    EXPECT_EQ(fixed.status, 409) << fixed.body;
    EXPECT_TRUE(Has(fixed.body, "--device")) << fixed.body;

    // Alive, but not healthy: the device's flash holds no labels yet.
    httplib::Client client("127.0.0.1", HttpPort);
    int status = 0;
    std::string body;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const httplib::Result health = client.Get("/healthz");
            status = health ? health->status : 0;
            body = health ? health->body : "";
            return Has(body, "incomplete");
        },
        20s));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(nlohmann::json::parse(body),
              (nlohmann::json{{"status", "incomplete"},
                              {"device", "connected"},
                              {"reason", "the flash holds no labels: every picture, name and colour is erased"}}));
    EXPECT_EQ(client.Get("/livez")->status, 200);

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(20s), 0) << program.Err();
    EXPECT_TRUE(Has(program.Err(), "SIGTERM, stopping"));
}

// Without a device address it starts (see FirstBootTests.cpp); a bad token
// or configuration directory it refuses.
TEST(ServerProgram, RefusesToStartWithoutAGoodTokenOrConfigurationDirectory)
{
    TempDir dir;
    TempDir::WriteFile(dir.File("server-token"), "not a token\n");
    ::chmod(dir.File("server-token").c_str(), 0600);
    ChildProcess badToken = Program(dir, {"--device", "127.0.0.2", "--listen",
                                          "127.0.0.1:" + std::to_string(OtherHttpPort), "--config-dir", dir.Path()});
    EXPECT_EQ(badToken.Wait(20s), 2);
    EXPECT_TRUE(Has(badToken.Err(), "does not hold a token")) << badToken.Err();

    // A configuration directory that does not exist is refused before
    // anything is made, the directory included.
    for (const std::string& config : {dir.File("missing"), dir.File("server-token")}) {
        ChildProcess missing = Program(dir, {"--device", "127.0.0.2", "--listen",
                                             "127.0.0.1:" + std::to_string(OtherHttpPort), "--config-dir", config});
        EXPECT_EQ(missing.Wait(20s), 2);
        EXPECT_TRUE(Has(missing.Err(), "--config-dir: " + config + " is not a directory")) << missing.Err();
    }
    struct stat missing {
    };
    EXPECT_NE(::stat(dir.File("missing").c_str(), &missing), 0) << "a start that failed made its directory";

    ChildProcess version = Program(dir, {"--version"});
    EXPECT_EQ(version.Wait(20s), 0);
    EXPECT_TRUE(Has(version.Out(), "panelmark-server ")) << version.Out();
}

// One label on each name page that holds a bound slot: a write of them
// rewrites both name blocks, 32 operations in sector 0b.
constexpr int SpreadSlots[] = {0, 16, 32, 54, 66, 128, 200, 208, 224};

// The tool's write of the spread labels, named for round `round`.
int ToolWrite(const TempDir& dir, int round, bool full = false)
{
    std::vector<LabelRow> rows;
    for (int slot : SpreadSlots)
        rows.push_back({slot, "Tool " + std::to_string(round), 0x00FFFFFF, 0});
    TempDir::WriteFile(dir.File("set.csv"), LabelFileOf(rows));
    std::vector<std::string> args = {PANELMARK_CLI_PROGRAM,
                                     "write",
                                     dir.File("set.csv"),
                                     "--device",
                                     "127.0.0.2",
                                     "--port",
                                     std::to_string(WearDevicePort),
                                     "--config-dir",
                                     dir.File("config"),
                                     "--state-dir",
                                     dir.File("state"),
                                     "--disturb-limit",
                                     "1000",
                                     "--no-progress"};
    if (full)
        args.push_back("--full");
    const ChildRun run = RunChild(args);
    EXPECT_EQ(run.code, 0) << run.err;
    return run.code;
}

// The server's writes of the spread labels, `writes` of them, each asked for
// on the page.
void ServerWrites(const TempDir& dir, int writes)
{
    ServerProcess server(dir, WearHttpPort,
                         {"--device", "127.0.0.2", "--port", std::to_string(WearDevicePort), "--config-dir",
                          dir.File("config"), "--state-dir", dir.File("state"), "--disturb-limit", "1000"});
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    for (int n = 0; n < writes; ++n) {
        nlohmann::json patch = {{"labels", nlohmann::json::array()}};
        for (int slot : SpreadSlots)
            patch["labels"].push_back({{"slot", slot}, {"text", "Server " + std::to_string(n)}});
        ASSERT_EQ(server.Call("PATCH", "/api/v1/labels", patch.dump()).status, 200);
        const nlohmann::json write = server.WriteAndWait();
        ASSERT_EQ(write["state"], "done") << write.dump();
    }
    server.Process().Signal(SIGTERM);
    EXPECT_EQ(server.Process().Wait(20s), 0) << server.Err();
}

TEST(ServerProgram, TheToolAndTheServerKeepOneWearLedgerOfTheDevice)
{
    // One device, a small disturb limit, the tool and the server by turns.
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.File("state").c_str(), 0755), 0);
    {
        ScopedProfileDirectory config(dir.File("config"));
        std::string error;
        ASSERT_TRUE(SaveTestStyle(&error)) << error;
    }
    DeviceOptions options = TestDeviceOptions(WearDevicePort);
    options.chip.disturbLimit = 1000;
    const std::unique_ptr<DeviceSimulator> device = StartTestDevice(options);
    ASSERT_TRUE(device);

    ASSERT_EQ(ToolWrite(dir, 0, true), 0);
    ServerWrites(dir, 30);
    for (int round = 1; round <= 3; ++round)
        ASSERT_EQ(ToolWrite(dir, round), 0);
    ServerWrites(dir, 30);

    // Over twice the limit in sector 0b, and not one page left past it.
    const DeviceStats stats = device->Stats();
    EXPECT_GT(stats.operationsBySector[1], 2000u);
    EXPECT_EQ(device->Violations(), 0u);
    for (const std::string& line : device->ViolationLog())
        ADD_FAILURE() << line;
    // Every operation of both programs is in the one ledger.
    WearLedger ledger(*FindChip(0x1F27), 0);
    std::string why;
    ASSERT_TRUE(WearLedger::Parse(
        TempDir::ReadFile(dir.File("state/wear-127.0.0.2:" + std::to_string(WearDevicePort) + "-1F27.ledger")),
        *FindChip(0x1F27), "127.0.0.2:" + std::to_string(WearDevicePort), ledger, why))
        << why;
    ExpectLedgerCountsAsTheChip(ledger, stats);
}

} // namespace
