#pragma once
#include <string>

// The device address file "itf_ip.ini", section "IP Address".
inline constexpr const char* DeviceAddressFile = "itf_ip.ini";
inline constexpr const char* DeviceAddressSection = "IP Address";
inline constexpr const char* DefaultDeviceAddress = "192.168.0.201";
inline constexpr int DefaultDevicePort = 21248; // 0x5300: both ends of the link, always

// "Addr" as 8-bit text in the ANSI code page; "192.168.0.201" when missing.
std::string ReadDeviceAddress();

// "Port"; 21248 when missing or not a number. It fills the address dialog
// (the editor's link always uses 21248), and is the server's port when its
// command line gives none.
int ReadDevicePort();

// The address a tool or service talks to: `given` when it is not empty
// (source "--device"), else "Addr" of itf_ip.ini (source "Addr of PATH").
// Unlike the editor, these never fall back to the built-in address: a file
// without "Addr" is an error, and `why` names the file. True when found.
bool ResolveDeviceAddress(const std::string& given, std::string& address, std::string& source, std::string& why);
