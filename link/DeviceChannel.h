#pragma once
#include <cstdint>

// What a command link needs of the way to its one device: datagrams sent to
// the device, and the device's datagrams taken one at a time in the order
// they came, either waited for within a limit or only when already queued.
// A datagram of anyone else never comes out, nor does an empty one.
//
// DeviceSocket is one with a socket of its own (the editor's and the tool's);
// SharedDeviceSocket gives one per device on a socket they all share (a
// program's with several devices), each datagram sorted to the channel of
// its sender. A channel is used by one thread at a time.
class DeviceChannel
{
  public:
    virtual ~DeviceChannel() = default;

    // False without a socket: nothing is sent, nothing comes.
    virtual bool IsOpen() const = 0;
    // Bytes of the next queued datagram; 0 without a socket or when none waits.
    virtual unsigned PendingBytes() const = 0;
    // The pending byte count as soon as a datagram waits, 0 after `limitMs`.
    virtual unsigned WaitForData(uint32_t limitMs) = 0;
    // Sends one datagram to the device: bytes sent, negative on a socket
    // error, 0 without a socket.
    virtual int Send(const void* data, int length) = 0;
    // Reads one datagram of the device within ReceiveLimitMs: its length, 0
    // when none came, negative on a socket error or when the datagram was
    // longer than `capacity` (it is then dropped).
    int Receive(void* buffer, int capacity) { return Receive(buffer, capacity, ReceiveLimitMs); }
    // The same within `limitMs` instead.
    virtual int Receive(void* buffer, int capacity, uint32_t limitMs) = 0;
    // One datagram of the device that is already queued, without waiting:
    // its length, 0 when none is queued, negative as for Receive.
    virtual int TakeQueued(void* buffer, int capacity) = 0;

    // The receive window of one request.
    static constexpr uint32_t ReceiveLimitMs = 150;
};
