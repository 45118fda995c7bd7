#pragma once
#include <string>

// The device's address as an administrator sets it while the server runs: in
// itf_ip.ini of the configuration directory (section "IP Address", keys
// "Addr" and "Port"), which the running server reads before every probe.

// "ADDR" or "ADDR:PORT": a dotted IPv4 address and a UDP port (default
// 21248). False with the reason.
bool ParseDeviceAddress(const std::string& text, std::string& address, int& port, std::string& why);
// A dotted IPv4 address and a port of 1..65535. False with the reason.
bool CheckDeviceAddress(const std::string& address, int port, std::string& why);

// Writes "Port" and "Addr" of itf_ip.ini (every other key and comment kept).
bool StoreDeviceAddress(const std::string& address, int port, std::string& why);

// "Addr" of itf_ip.ini, and "Port" (21248 when missing) unless `givenPort`
// is above 0. False when the file holds no "Addr".
bool ReadConfiguredDevice(int givenPort, std::string& address, int& port);
