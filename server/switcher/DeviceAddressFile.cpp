/*
 * Turns an operator's text into an IPv4 address and UDP port, checks the pair, and moves it to and
 * from the profile file. Parsing ends in the shared check, so a pair is judged alike whether it
 * came as text or as separate values.
 */
#include "server/switcher/DeviceAddressFile.h"

#include "flash/DeviceSession.h"
#include "platform/DeviceAddress.h"
#include "platform/Profile.h"

bool CheckDeviceAddress(const std::string& address, int port, std::string& why)
{
    if (!IsDottedIPv4(address)) {
        why = "\"" + address + "\" is not a dotted IPv4 address (such as 192.168.0.201)";
        return false;
    }
    if (port < 1 || port > 65535) {
        why = "the UDP port " + std::to_string(port) + " is not one of 1..65535";
        return false;
    }
    return true;
}

bool ParseDeviceAddress(const std::string& text, std::string& address, int& port, std::string& why)
{
    const size_t colon = text.find(':');
    address = text.substr(0, colon);
    port = DefaultDevicePort;
    if (colon != std::string::npos) {
        const std::string portText = text.substr(colon + 1);
        // Five digits at most keep std::stoi from overflowing: "99999" passes here and fails the
        // range check, while "+80" fails here.
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
            why = "\"" + text + "\" is not ADDR or ADDR:PORT (such as 192.168.0.201 or 127.0.0.2:21248)";
            return false;
        }
        port = std::stoi(portText);
    }
    return CheckDeviceAddress(address, port, why);
}

bool StoreDeviceAddress(const std::string& address, int port, std::string& why)
{
    // The port first: a server that reads the file in between takes the
    // address only once it is there.
    return WriteProfileInt(DeviceAddressFile, DeviceAddressSection, "Port", port, &why) &&
           WriteProfileString(DeviceAddressFile, DeviceAddressSection, "Addr", address, &why);
}

bool ReadConfiguredDevice(int givenPort, std::string& address, int& port)
{
    // Without the key, both outputs keep what the caller put in them.
    if (!ProfileHasKey(DeviceAddressFile, DeviceAddressSection, "Addr"))
        return false;
    address = ReadDeviceAddress();
    port = givenPort > 0 ? givenPort : ReadDevicePort();
    return true;
}
