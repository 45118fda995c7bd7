// The UDP socket against a scripted peer on loopback.
#include "link/DeviceSocket.h"
#include "platform/Message.h"
#include "platform/Tick.h"
#include "support/ScriptedPeer.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
Bytes ReceiveBytes(DeviceSocket& socket)
{
    uint8_t buffer[1500];
    const int n = socket.Receive(buffer, sizeof buffer);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
}
} // namespace

TEST(UdpSocket, EchoesFromTheDeviceAddressOnly)
{
    constexpr int port = TestPorts::Socket.At(0);
    ScriptedPeer peer(port, [](const Bytes& r) { return std::vector<Bytes>{r}; });
    DeviceSocket socket("127.0.0.2", port);
    ASSERT_NE(socket.Handle, -1);

    const Bytes hello{1, 2, 3};
    socket.Send(hello.data(), 3);
    EXPECT_EQ(ReceiveBytes(socket), hello);

    // From another address: never returned; the receive waits out its window.
    SendDatagram("127.0.0.3", port + 1, port, {9, 9});
    const uint32_t start = TickCount();
    EXPECT_TRUE(ReceiveBytes(socket).empty());
    EXPECT_GE(TicksSince(start), DeviceSocket::ReceiveLimitMs);

    // From the device's address but another source port: returned.
    SendDatagram("127.0.0.2", port + 2, port, {7});
    EXPECT_EQ(ReceiveBytes(socket), Bytes{7});

    // And later sends still go to the device.
    socket.Send(hello.data(), 3);
    EXPECT_EQ(ReceiveBytes(socket), hello);
    EXPECT_EQ(peer.Count(), 2u);
}

TEST(UdpSocket, QueuedDatagramsComeOneByOneAndOversizeIsAFailedRead)
{
    constexpr int port = TestPorts::Socket.At(3);
    DeviceSocket socket("127.0.0.2", port);
    SendDatagram("127.0.0.2", port + 1, port, {}); // an empty datagram hides nothing behind it
    SendDatagram("127.0.0.2", port + 1, port, {1});
    SendDatagram("127.0.0.2", port + 1, port, {2, 2});
    SendDatagram("127.0.0.2", port + 1, port, Bytes(20, 3));
    EXPECT_EQ(ReceiveBytes(socket), Bytes{1});
    EXPECT_EQ(ReceiveBytes(socket), (Bytes{2, 2}));
    uint8_t small[8] = {};
    EXPECT_LT(socket.Receive(small, sizeof small), 0);
    EXPECT_EQ(socket.PendingBytes(), 0u); // the long one was dropped
}

TEST(UdpSocket, BindConflictIsReportedOnceAndSendStillWorks)
{
    constexpr int port = TestPorts::Socket.At(6);
    // A socket without address reuse holds the port.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    MessageRecorder messages;
    DeviceSocket socket("127.0.0.2", port);
    EXPECT_EQ(messages.Messages(), std::vector<std::string>{"Can't bind to the socket."});
    ASSERT_NE(socket.Handle, -1);
    EXPECT_EQ(socket.Send("x", 1), 1);

    // The holder is the one that gets it, on the port the socket aimed at.
    char got = 0;
    pollfd p{holder, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(::recv(holder, &got, 1, 0), 1);
    EXPECT_EQ(got, 'x');
    ::close(holder);
}

TEST(UdpSocket, ClosedSocketYieldsZeroAtOnce)
{
    DeviceSocket socket("127.0.0.2", TestPorts::Socket.At(9));
    socket.Close();
    socket.Close(); // nothing happens the second time
    EXPECT_EQ(socket.Handle, -1);
    uint8_t buffer[16];
    const uint32_t start = TickCount();
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
    EXPECT_LT(TicksSince(start), DeviceSocket::ReceiveLimitMs);
    EXPECT_EQ(socket.Send(buffer, 1), 0);
    EXPECT_EQ(socket.PendingBytes(), 0u);
    EXPECT_EQ(socket.WaitForData(1000), 0u);
}

TEST(UdpSocket, NotDottedDecimalAimsAtAllOnes)
{
    constexpr int port = TestPorts::Socket.At(12);
    DeviceSocket socket("abc", port);
    EXPECT_EQ(socket.Endpoint.sin_addr.s_addr, INADDR_NONE);
    EXPECT_EQ(ntohs(socket.Endpoint.sin_port), port);
}

TEST(UdpSocket, ReceiveWindowHoldsAcrossTheTickWrap)
{
    constexpr int port = TestPorts::Socket.At(15);
    DeviceSocket socket("127.0.0.2", port);
    SetTickCount(0xFFFFFFFFu - 60); // the counter wraps inside the window
    const uint32_t start = TickCount();
    uint8_t buffer[16];
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
    const uint32_t elapsed = TicksSince(start);
    EXPECT_GE(elapsed, DeviceSocket::ReceiveLimitMs);
    EXPECT_LT(elapsed, 2000u);
    EXPECT_LT(TickCount(), start); // it did wrap
    SetTickCount(0);
}

TEST(UdpSocket, TakeQueuedReturnsTheDevicesDatagramWithoutWaiting)
{
    constexpr int port = TestPorts::Socket.At(18);
    DeviceSocket socket("127.0.0.2", port);
    uint8_t buffer[16];
    uint32_t start = TickCount();
    EXPECT_EQ(socket.TakeQueued(buffer, sizeof buffer), 0);
    EXPECT_LT(TicksSince(start), DeviceSocket::ReceiveLimitMs);

    SendDatagram("127.0.0.3", port + 1, port, {9}); // not the device
    SendDatagram("127.0.0.2", port + 1, port, {});  // empty
    SendDatagram("127.0.0.2", port + 1, port, {4, 5});
    ASSERT_EQ(socket.TakeQueued(buffer, sizeof buffer), 2);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_EQ(socket.TakeQueued(buffer, sizeof buffer), 0);
}
