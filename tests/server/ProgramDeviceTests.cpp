// panelmark-server as a process, and the device under it coming and going:
// every (re)connection selects the target before any chip command.
#include "device/DeviceSimulator.h"
#include "labels/FlashImage.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "tests/server/ServerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using nlohmann::json;

std::string NameRecordOf(const DeviceSimulator& device, int slot)
{
    const std::vector<uint8_t> record = device.ReadFlash(NameRegionStart + uint32_t(slot) * NameRecord::Size, 32);
    return std::string(record.begin(), std::find(record.begin(), record.end(), 0));
}

std::vector<std::string> DeviceArgs(const TempDir& dir, int devicePort)
{
    return {"--device", "127.0.0.2", "--port", std::to_string(devicePort), "--config-dir", dir.File("config")};
}

// An edit of `slot` written, and the flash holding it.
void EditAndWrite(const ServerProcess& server, const DeviceSimulator& device, int slot, const std::string& text)
{
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/" + std::to_string(slot), json{{"text", text}}.dump()).status, 200);
    const json write = server.WriteAndWait();
    EXPECT_EQ(write["state"], "done") << write.dump();
    EXPECT_EQ(NameRecordOf(device, slot), text);
    EXPECT_EQ(server.Label(slot)["state"], "written");
}

TEST(ServerProgramDevice, ADeviceStartedAgainIsOpenedAgainBeforeAnyChipCommand)
{
    const int devicePort = TestPorts::Server.At(180);
    TempDir dir;
    const auto device = StartTestDevice(TestDeviceOptions(devicePort, dir.File("flash.bin")));
    ASSERT_TRUE(device);
    ServerProcess server(dir, TestPorts::Server.At(181), DeviceArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    EditAndWrite(server, *device, 3, "Before");

    device->Stop();
    ASSERT_TRUE(server.WaitForDevice([](const json& d) { return d["connected"] == false; })) << server.Err();
    ASSERT_TRUE(device->Start()); // the same image, no target selected
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    EditAndWrite(server, *device, 5, "After the restart");
    EXPECT_EQ(NameRecordOf(*device, 3), "Before");

    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
    EXPECT_GE(device->Stats().targetSelections, 4u) << "two at each opening";
}

TEST(ServerProgramDevice, AServerStartedBeforeItsDeviceOpensItWhenItComes)
{
    const int devicePort = TestPorts::Server.At(182);
    TempDir dir;
    ServerProcess server(dir, TestPorts::Server.At(183), DeviceArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    EXPECT_EQ(server.Get("/api/v1/device").object["connected"], false);

    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    EditAndWrite(server, *device, 130, "Late device");
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

} // namespace
