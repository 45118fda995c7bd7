/*
 * Reads the device's address and port from its profile file. ResolveDeviceAddress puts the given
 * address first and checks that the key exists before it calls ReadDeviceAddress, whose built-in
 * default would otherwise hide a missing entry.
 */
#include "platform/DeviceAddress.h"

#include "platform/CodePage.h"
#include "platform/Profile.h"

#include <sys/stat.h>

std::string ReadDeviceAddress()
{
    return ToAnsi(ReadProfileString(DeviceAddressFile, DeviceAddressSection, "Addr", DefaultDeviceAddress));
}

int ReadDevicePort()
{
    return ReadProfileInt(DeviceAddressFile, DeviceAddressSection, "Port", DefaultDevicePort);
}

bool ResolveDeviceAddress(const std::string& given, std::string& address, std::string& source, std::string& why)
{
    if (!given.empty()) {
        address = given;
        source = "--device";
        return true;
    }
    const std::string file = ProfilePath(DeviceAddressFile);
    if (!ProfileHasKey(DeviceAddressFile, DeviceAddressSection, "Addr")) {
        struct stat st {
        };
        // stat only chooses the wording: a file without the key, or no file to be found.
        why = "no device address: " +
              (::stat(file.c_str(), &st) == 0 ? file + " holds no Addr in [" + DeviceAddressSection + "]"
                                              : "there is no " + file) +
              "; give one with --device ADDR (or --config-dir DIR)";
        return false;
    }
    address = ReadDeviceAddress();
    source = "Addr of " + file;
    return true;
}
