#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <string>

// A non-blocking UDP socket that talks to exactly one device endpoint. It is
// bound to the local port it sends to (the device's port), so requests leave
// from that port and replies come back to it.
class DeviceSocket
{
  public:
    // Opens the socket, binds it to any local address on `port` and aims it
    // at `address` (dotted decimal) on the same port. A bind that fails shows
    // "Can't bind to the socket." and leaves the socket open but unbound.
    DeviceSocket(const std::string& address, int port);
    ~DeviceSocket();
    DeviceSocket(const DeviceSocket&) = delete;
    DeviceSocket& operator=(const DeviceSocket&) = delete;

    void SetNonBlocking();
    // Bytes of the next queued datagram; 0 without a socket or when none waits.
    unsigned PendingBytes() const;
    // The pending byte count as soon as a datagram waits, 0 after `limitMs`.
    unsigned WaitForData(uint32_t limitMs);
    // Sends one datagram to the endpoint: bytes sent, negative on a socket
    // error, 0 without a socket.
    int Send(const void* data, int length);
    // Reads one datagram from the device's address (any source port) within
    // 150 ms: its length, 0 when none came, negative on a socket error or when
    // the datagram was longer than `capacity` (it is then dropped).
    int Receive(void* buffer, int capacity);
    // The same within `limitMs` instead of 150 ms.
    int Receive(void* buffer, int capacity, uint32_t limitMs);
    // One datagram from the device that is already queued, without waiting:
    // its length, 0 when none is queued, negative as for Receive. Datagrams
    // from other addresses and empty ones are dropped on the way.
    int TakeQueued(void* buffer, int capacity);
    void Close();

    int Handle = -1;        // -1: no socket
    sockaddr_in Endpoint{}; // the device endpoint once constructed
    bool Bound = false;     // it holds the port it was built with

    static constexpr uint32_t ReceiveLimitMs = 150;

  private:
    void DropEmptyDatagram();
    bool ReadOne(void* buffer, int capacity, int& length);
    static constexpr int NotFromDevice = -2;
};
