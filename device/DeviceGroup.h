#pragma once
#include "device/DeviceSimulator.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Several substitute devices in one process, as panelmark-device runs them
// with --devices N or --device-addr: each a DeviceSimulator of its own (its
// socket, thread, chip, image file and faults), named by its address, and
// started or stopped alone while the others answer.

// A device's name: its address, with ":PORT" when its port is not
// `sharedPort` (the program's --port).
std::string DeviceName(const std::string& address, int port, int sharedPort);

// The image file of the device `name` when the program's is `image`: the
// name before the extension, each ':' as '-' (flash.bin and 127.0.0.3 give
// flash-127.0.0.3.bin; 127.0.0.3:21300 gives flash-127.0.0.3-21300.bin).
std::string DeviceImageFile(const std::string& image, const std::string& name);

// `count` devices that are `first` but for their addresses and seeds: the
// address of `first` and those after it (127.0.0.2, 127.0.0.3, ...), each
// seed `first.seed` plus the device's index, so that no two lose the same
// datagrams. False with the reason when an address would pass
// 255.255.255.255.
bool ConsecutiveDevices(const DeviceOptions& first, int count, std::vector<DeviceOptions>& devices, std::string& error);

// One device as --device-addr gives it: "ADDR" or "ADDR:PORT", then
// ",KEY=VALUE" for each fault of its own, the keys the fault options' names
// (seed, drop-request, drop-reply, reply-delay-ms, delay-probability,
// duplicate-reply) with their ranges. What the text sets replaces that of
// `device`, which holds the options every device shares. False with the
// reason for a text that is not one.
bool ParseDeviceAddr(const std::string& text, DeviceOptions& device, std::string& error);

class DeviceGroup
{
  public:
    struct Member {
        std::string name;
        DeviceOptions options;
    };

    explicit DeviceGroup(std::vector<Member> members);
    ~DeviceGroup(); // stops every device
    DeviceGroup(const DeviceGroup&) = delete;
    DeviceGroup& operator=(const DeviceGroup&) = delete;

    // Starts every device at once (their checks for a device already
    // answering side by side); when one cannot start, stops those that did
    // and gives its reason.
    bool Start(std::string& error);
    // Stops every device, each saving its image; no device starts after it.
    void Stop();

    size_t Size() const { return devices_.size(); }
    const std::string& Name(size_t index) const { return names_[index]; }
    const DeviceOptions& Options(size_t index) const { return options_[index]; }
    const DeviceSimulator& Device(size_t index) const { return *devices_[index]; }
    // The index of the device named `name`; -1 when none is.
    int Find(const std::string& name) const;

    // One device stopped (its image saved) or started again on its flash
    // (a processor that rebooted), the others answering on.
    bool StopDevice(size_t index, std::string& error);
    bool StartDevice(size_t index, std::string& error);
    // A silent device receives and answers nothing.
    void SetSilent(size_t index, bool silent);

    // Running, stopped or silent, with its counts: "127.0.0.2 running,
    // datagrams 12, violations 0".
    std::string Summary(size_t index) const;

  private:
    mutable std::mutex mutex_; // one start or stop at a time
    bool stopped_ = false;     // Stop has run: nothing starts again
    std::vector<std::string> names_;
    std::vector<DeviceOptions> options_;
    std::vector<std::unique_ptr<DeviceSimulator>> devices_;
    std::vector<bool> silent_;
};
