#include "platform/DeviceAddress.h"

#include "platform/CodePage.h"
#include "platform/Profile.h"

std::string ReadDeviceAddress()
{
    return ToAnsi(ReadProfileString(DeviceAddressFile, DeviceAddressSection, "Addr", DefaultDeviceAddress));
}

int ReadDevicePort() { return ReadProfileInt(DeviceAddressFile, DeviceAddressSection, "Port", DefaultDevicePort); }
