// panelmark-server as a process: it starts, prints the page's address with
// the token, answers, and stops on SIGTERM.
#include "device/DeviceSimulator.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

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

    ChildProcess program = Program(dir, {"--device", "127.0.0.2", "--port", std::to_string(DevicePort), "--listen",
                                         "127.0.0.1:" + std::to_string(HttpPort), "--config-dir", dir.File("config")});
    std::string out;
    WaitUntil([&] { return Has(out = program.Out(), "\n"); }, 20s);
    const std::string token = TempDir::ReadFile(dir.File("config/server-token"));
    ASSERT_EQ(token.size(), 65u) << program.Err();
    EXPECT_EQ(out, "panelmark-server: serving http://127.0.0.1:" + std::to_string(HttpPort) + "/#token=" + token);
    EXPECT_TRUE(Has(program.Err(), "device 127.0.0.2 (--device), UDP port " + std::to_string(DevicePort)))
        << program.Err();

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

TEST(ServerProgram, RefusesToStartWithoutADeviceAddressOrAGoodToken)
{
    TempDir dir;
    ChildProcess noAddress =
        Program(dir, {"--listen", "127.0.0.1:" + std::to_string(OtherHttpPort), "--config-dir", dir.Path()});
    EXPECT_EQ(noAddress.Wait(20s), 2);
    EXPECT_TRUE(Has(noAddress.Err(), dir.File("itf_ip.ini") + " holds no Addr")) << noAddress.Err();
    struct stat token {
    };
    EXPECT_NE(::stat(dir.File("server-token").c_str(), &token), 0) << "a start that failed made a token";

    TempDir::WriteFile(dir.File("server-token"), "not a token\n");
    ::chmod(dir.File("server-token").c_str(), 0600);
    ChildProcess badToken = Program(dir, {"--device", "127.0.0.2", "--listen",
                                          "127.0.0.1:" + std::to_string(OtherHttpPort), "--config-dir", dir.Path()});
    EXPECT_EQ(badToken.Wait(20s), 2);
    EXPECT_TRUE(Has(badToken.Err(), "does not hold a token")) << badToken.Err();

    ChildProcess version = Program(dir, {"--version"});
    EXPECT_EQ(version.Wait(20s), 0);
    EXPECT_TRUE(Has(version.Out(), "panelmark-server ")) << version.Out();
}

} // namespace
