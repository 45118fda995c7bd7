#pragma once
#include "link/DeviceChannel.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

// A non-blocking UDP socket of its own that talks to exactly one device
// endpoint: the editor's and the tool's channel. It is bound to the local
// port it sends to (the device's port), so requests leave from that port and
// replies come back to it. It takes whatever comes from the device's address,
// from any source port.
class DeviceSocket final : public DeviceChannel
{
  public:
    // Opens the socket, binds it to any local address on `port` and aims it
    // at `address` (dotted decimal) on the same port. A bind that fails shows
    // "Can't bind to the socket." and leaves the socket open but unbound.
    DeviceSocket(const std::string& address, int port);
    ~DeviceSocket() override;
    DeviceSocket(const DeviceSocket&) = delete;
    DeviceSocket& operator=(const DeviceSocket&) = delete;

    void SetNonBlocking();
    bool IsOpen() const override { return Handle != -1; }
    unsigned PendingBytes() const override;
    unsigned WaitForData(uint32_t limitMs) override;
    int Send(const void* data, int length) override;
    using DeviceChannel::Receive;
    int Receive(void* buffer, int capacity, uint32_t limitMs) override;
    // Datagrams from other addresses and empty ones are dropped on the way.
    int TakeQueued(void* buffer, int capacity) override;
    void Close();

    int Handle = -1;        // -1: no socket
    sockaddr_in Endpoint{}; // the device endpoint once constructed
    bool Bound = false;     // it holds the port it was built with

  private:
    void DropEmptyDatagram();
    bool ReadOne(void* buffer, int capacity, int& length);
    static constexpr int NotFromDevice = -2;
};
