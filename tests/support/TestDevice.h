#pragma once
#include "device/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

// The device simulator in-process for a test: on 127.0.0.2 at the test's
// own port (from TestPorts), with a chip that is never busy, the flash in
// memory, or in `imageFile` when one is given: a device started again on the
// same file finds the flash as the last one left it.

// A chip that is never busy: erases and programs take no time.
inline ChipSettings FastChip()
{
    ChipSettings chip;
    chip.eraseBusyMs = 0;
    chip.pageEraseBusyMs = 0;
    chip.programBusyMs = 0;
    chip.rewriteBusyMs = 0;
    return chip;
}

inline DeviceOptions TestDeviceOptions(int port, std::string imageFile = {})
{
    DeviceOptions options;
    options.address = "127.0.0.2";
    options.port = port;
    options.imageFile = std::move(imageFile);
    options.chip = FastChip();
    return options;
}

// The device started and answering, or null after a test failure that
// names the reason.
inline std::unique_ptr<DeviceSimulator> StartTestDevice(const DeviceOptions& options)
{
    auto device = std::make_unique<DeviceSimulator>(options);
    std::string error;
    if (!device->Start(&error)) {
        ADD_FAILURE() << "the device simulator did not start on " << options.address << ":" << options.port << ": "
                      << error;
        return nullptr;
    }
    return device;
}

inline std::unique_ptr<DeviceSimulator> StartTestDevice(int port)
{
    return StartTestDevice(TestDeviceOptions(port));
}

// A byte for every flash address that differs from every value the program
// writes, for DeviceSimulator::FillFlash.
inline uint8_t FlashPattern(uint32_t address)
{
    return static_cast<uint8_t>((address * 37 + (address >> 9)) ^ 0x5C);
}
