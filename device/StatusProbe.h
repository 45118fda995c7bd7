#pragma once
#include <chrono>
#include <string>

// Whether a device already answers on `address`:`port`: a status query
// (FF 00 05 00) sent a few times within `wait` from a fresh socket, and any
// 5-byte status reply from that address and port. The socket is bound to
// `address` itself, so an address that is not this machine's gives false
// without a datagram sent.
bool DeviceAnswers(const std::string& address, int port, std::chrono::milliseconds wait);
