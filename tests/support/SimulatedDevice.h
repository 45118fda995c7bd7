#pragma once
#include "device/DeviceGroup.h"
#include "flash/DataFlashEngine.h"
#include "flash/DeviceSession.h"
#include "link/SharedDeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The device simulator in-process for a test, and the program's side of the
// link to it: the simulator started with the test's options (its port from
// TestPorts, its faults and seed), then on request a link and an engine with
// the chip identified, and the simulator's flash for judging what the
// program did. The flash lives in a file of its own directory unless the
// options name one, so a restart finds it as the last device left it.
//
//     SimulatedDevice device(TestDeviceOptions(TestPorts::Flows.At(0)));
//     ASSERT_TRUE(device.Connect());
//     store.Write(device.Engine(), ...);
//     EXPECT_EQ(device.Flash(NamesStart, NamesSize), ...);
//
// SimulatedDevices gives several, as panelmark-device --devices does.
class SimulatedDevice
{
  public:
    explicit SimulatedDevice(DeviceOptions options) : options_(std::move(options))
    {
        if (options_.imageFile.empty())
            options_.imageFile = dir_.File("flash.bin");
        Start();
    }
    explicit SimulatedDevice(int port) : SimulatedDevice(TestDeviceOptions(port)) {}
    ~SimulatedDevice() { Stop(); }
    SimulatedDevice(const SimulatedDevice&) = delete;
    SimulatedDevice& operator=(const SimulatedDevice&) = delete;

    // False after a start that failed (the test has failed with the reason).
    bool Running() const { return device_ != nullptr; }

    // The link and its engine, without a word to the chip yet: on a socket
    // of its own, or through its channel of `shared` (false, and a failure
    // of the test, when that has one to this device already). The engine
    // waits for the simulated chip's busy times, not the table's.
    bool OpenLink(SharedDeviceSocket* shared = nullptr)
    {
        engine_.reset();
        link_.reset();
        if (shared) {
            auto channel = shared->OpenChannel(options_.address, options_.port);
            if (!channel) {
                ADD_FAILURE() << "the shared socket has a channel to " << options_.address << " already";
                return false;
            }
            link_ = std::make_unique<UdpCommandLink>(std::move(channel));
        } else {
            link_ = std::make_unique<UdpCommandLink>(options_.address, options_.port);
        }
        engine_ = std::make_unique<DataFlashEngine>(*link_);
        engine_->SetTypicalTimes(BusyTimesOf(options_.chip));
        return true;
    }
    // The link and its engine (as OpenLink), and the chip identified on the
    // flash channel; false (and a failure of the test) when no chip answers.
    bool Connect(SharedDeviceSocket* shared = nullptr)
    {
        if (!Running() || !OpenLink(shared))
            return false;
        if (engine_->IdentifyChip(options_.flashChannel) != 0)
            return true;
        ADD_FAILURE() << "no chip answered on " << options_.address << ":" << options_.port;
        return false;
    }

    // The device started again on the same flash, with `options` (the same
    // port and flash file; other faults, if they differ). An open link stays
    // and selects the target again, as a restarted device has none.
    bool Restart() { return Restart(options_); }
    bool Restart(DeviceOptions options)
    {
        options.port = options_.port;
        options.imageFile = options_.imageFile;
        options_ = std::move(options);
        device_.reset(); // stops and saves the flash
        Start();
        if (!Running())
            return false;
        if (link_ && link_->SelectTarget() != 1) {
            ADD_FAILURE() << "the restarted device took no target selection";
            return false;
        }
        return true;
    }

    // Ends the link (and its engine); the device answers on.
    void CloseLink()
    {
        engine_.reset();
        link_.reset();
    }

    // Ends the link, then the device (which saves its flash); Restart starts
    // it again.
    void Stop()
    {
        CloseLink();
        if (device_)
            device_->Stop();
        device_.reset();
    }

    // Options for a DeviceSession that opens this device (no lock taken), its
    // engine waiting for the simulated chip's busy times.
    SessionOptions Session() const
    {
        SessionOptions o;
        o.address = options_.address;
        o.port = options_.port;
        o.takeLock = false;
        o.typicalTimes = BusyTimesOf(options_.chip);
        return o;
    }

    // The busy times of the simulated chip, as the engine takes them.
    static BusyTimes BusyTimesOf(const ChipSettings& chip)
    {
        return {chip.eraseBusyMs, chip.pageEraseBusyMs, chip.programBusyMs, chip.rewriteBusyMs};
    }

    DeviceSimulator& Simulator() { return *device_; }
    const DeviceSimulator& Simulator() const { return *device_; }
    UdpCommandLink& Link() { return *link_; }
    DataFlashEngine& Engine() { return *engine_; }
    const DeviceOptions& Options() const { return options_; }
    int Port() const { return options_.port; }

    std::vector<uint8_t> Flash(uint32_t address, size_t length) const { return device_->ReadFlash(address, length); }
    std::vector<uint8_t> WholeFlash() const { return device_->ReadFlash(0, device_->Capacity()); }

  private:
    void Start() { device_ = StartTestDevice(options_); }

    TempDir dir_;
    DeviceOptions options_;
    std::unique_ptr<DeviceSimulator> device_;
    std::unique_ptr<UdpCommandLink> link_;
    std::unique_ptr<DataFlashEngine> engine_;
};

// `count` devices as panelmark-device --devices starts them: on the port of
// `first`, at its address and those after it (127.0.0.2, 127.0.0.3, ...),
// each with its own flash file (first.imageFile with the address before its
// extension, when it names one) and its faults drawn from first.seed plus
// its index. Empty after a test failure when they cannot be had. A link of
// its own binds the one port, as the editor's and the tool's do: the replies
// reach the link bound last, so such links connect to one device at a time
// (CloseLink). Links through one SharedDeviceSocket, as the server's, talk
// to all of them at once.
//
//     auto devices = SimulatedDevices(3, TestDeviceOptions(TestPorts::Server.At(7)));
//     ASSERT_TRUE(devices[1]->Connect());
//     ...
//     devices[1]->CloseLink();
//
//     SharedDeviceSocket socket(devices[0]->Port());
//     for (auto& device : devices)
//         ASSERT_TRUE(device->Connect(&socket));
inline std::vector<std::unique_ptr<SimulatedDevice>> SimulatedDevices(int count, const DeviceOptions& first)
{
    std::vector<DeviceOptions> options;
    std::string error;
    if (!ConsecutiveDevices(first, count, options, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    for (DeviceOptions& o : options) {
        if (!o.imageFile.empty())
            o.imageFile = DeviceImageFile(first.imageFile, o.address);
        devices.push_back(std::make_unique<SimulatedDevice>(std::move(o)));
        if (!devices.back()->Running())
            return {};
    }
    return devices;
}
