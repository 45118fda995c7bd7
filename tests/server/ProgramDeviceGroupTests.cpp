// panelmark-server as a process against one device of a panelmark-device
// that runs three: the device stopped by the program's command in the middle
// of a write and started again while the other two answer on.
#include "ServerProcess.h"
#include "device/StatusProbe.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace
{
using nlohmann::json;

TEST(ServerProgramDeviceGroup, ADeviceOfThreeStoppedInAWritesMiddleIsWrittenOnceItIsBack)
{
    const int devicePort = TestPorts::Server.At(60);
    TempDir dir;
    DeviceProgramOptions options = ServerTestDevices(devicePort, 3);
    options.fastChip = false; // a chip that takes a few milliseconds to erase and program
    options.args = {"--erase-busy-ms",   "10", "--page-erase-busy-ms", "5",
                    "--program-busy-ms", "4",  "--rewrite-busy-ms",    "5"};
    DeviceProgram devices(dir.Path(), options);
    std::string error;
    ASSERT_TRUE(devices.Start(&error)) << error;
    for (const char* d : {"config", "state"})
        std::filesystem::create_directories(dir.File(d));
    ServerProcess server(dir, TestPorts::Server.At(61),
                         {"--device", devices.Address(1), "--port", std::to_string(devicePort), "--config-dir",
                          dir.File("config"), "--state-dir", dir.File("state"), "--auto-write", "100"});
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    ASSERT_TRUE(server.WaitConnected()) << server.Err(); // the start's read of the flash has ended
    ASSERT_EQ(server.WriteAndWait("full")["state"], "done");

    const json write = server.RestyleAndWaitForProgramming(20);
    ASSERT_EQ(write["phase"], "program") << write.dump();
    ASSERT_TRUE(devices.StopDevice(1));
    EXPECT_TRUE(server.WaitForDevice([](const json& d) { return d["connected"] == false; })) << server.Err();
    for (size_t other : {0, 2})
        EXPECT_TRUE(DeviceAnswers(devices.Address(other), devicePort, ServerProcess::WaitLimit));
    ASSERT_TRUE(devices.StartDevice(1));

    EXPECT_TRUE(WaitAllWritten(server)) << server.Err();
    EXPECT_EQ(server.Get("/api/v1/device").object["flash"], "complete");
    EXPECT_EQ(NotHeld(server, devices, 1), std::vector<int>{});
    EXPECT_EQ(devices.Stop(SIGTERM), 0);
    for (size_t other : {0, 2}) {
        const std::vector<uint8_t> image = devices.Flash(other, 0, 4 << 20);
        EXPECT_EQ(std::count(image.begin(), image.end(), 0xFF), 4 << 20) << devices.Name(other) << " changed";
    }
    EXPECT_EQ(devices.Violations(), std::vector<std::string>{});
    EXPECT_EQ(devices.CountedViolations(), 0u) << devices.Out();
}

} // namespace
