#include "link/DeviceSocket.h"

#include "platform/Message.h"
#include "platform/Tick.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

DeviceSocket::DeviceSocket(const std::string& address, int port)
{
    std::memset(&Endpoint, 0, sizeof Endpoint);
    Endpoint.sin_family = AF_INET;
    Endpoint.sin_addr.s_addr = htonl(INADDR_ANY);
    Endpoint.sin_port = htons(static_cast<uint16_t>(port));

    Handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Handle < 0) {
        Handle = -1;
        return;
    }
    SetNonBlocking();
    // A device simulator on a specific loopback address may share the port.
    const int reuse = 1;
    ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    Bound = ::bind(Handle, reinterpret_cast<const sockaddr*>(&Endpoint), sizeof Endpoint) == 0;
    if (!Bound)
        ShowMessage("Can't bind to the socket.");
    // Anything but dotted decimal gives the all-ones address, as inet_addr does.
    Endpoint.sin_addr.s_addr = ::inet_addr(address.c_str());
}

DeviceSocket::~DeviceSocket()
{
    Close();
}

void DeviceSocket::SetNonBlocking()
{
    if (Handle == -1)
        return;
    int on = 1;
    ::ioctl(Handle, FIONBIO, &on);
}

unsigned DeviceSocket::PendingBytes() const
{
    if (Handle == -1)
        return 0;
    int pending = 0;
    if (::ioctl(Handle, FIONREAD, &pending) != 0 || pending < 0)
        return 0;
    return static_cast<unsigned>(pending);
}

unsigned DeviceSocket::WaitForData(uint32_t limitMs)
{
    if (Handle == -1)
        return 0;
    const uint32_t start = TickCount();
    for (;;) {
        if (PendingBytes() != 0)
            return PendingBytes();
        const uint32_t elapsed = TicksSince(start);
        if (elapsed > limitMs)
            return 0;
        // Sleep in the kernel until a datagram is queued or the limit passes:
        // the reply is picked up the moment it arrives, without spinning.
        pollfd p{Handle, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limitMs - elapsed) + 1) > 0 && (p.revents & POLLIN))
            DropEmptyDatagram();
    }
}

// The pending count is the size of the first queued datagram, so an empty one
// would hide everything behind it for ever. It carries nothing: drop it.
void DeviceSocket::DropEmptyDatagram()
{
    char byte;
    if (::recv(Handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        ::recv(Handle, &byte, 1, MSG_DONTWAIT);
}

int DeviceSocket::Send(const void* data, int length)
{
    if (Handle == -1)
        return 0;
    return static_cast<int>(::sendto(Handle, data, static_cast<size_t>(length), 0,
                                     reinterpret_cast<const sockaddr*>(&Endpoint), sizeof Endpoint));
}

int DeviceSocket::Receive(void* buffer, int capacity, uint32_t limitMs)
{
    if (Handle == -1)
        return 0;
    const uint32_t start = TickCount();
    for (;;) {
        if (const int n = TakeQueued(buffer, capacity))
            return n;
        // Datagrams from elsewhere were dropped on the way: wait out the rest.
        const uint32_t elapsed = TicksSince(start);
        if (elapsed > limitMs)
            return 0;
        // Sleep in the kernel until a datagram is queued or the limit passes:
        // the reply is picked up the moment it arrives, without spinning.
        pollfd p{Handle, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(limitMs - elapsed) + 1);
    }
}

int DeviceSocket::TakeQueued(void* buffer, int capacity)
{
    if (Handle == -1)
        return 0;
    int n = 0;
    while (ReadOne(buffer, capacity, n))
        if (n != NotFromDevice && n != 0)
            return n;
    return 0;
}

// Reads one queued datagram without waiting; false when none waits. `length`
// is then its length, negative on a socket error or when it was longer than
// `capacity` (it is dropped), NotFromDevice when another address sent it.
bool DeviceSocket::ReadOne(void* buffer, int capacity, int& length)
{
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = ::recvfrom(Handle, buffer, static_cast<size_t>(capacity), MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) {
        length = -1;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    if (sender.sin_addr.s_addr != Endpoint.sin_addr.s_addr)
        length = NotFromDevice;
    else
        length = n > capacity ? -1 : static_cast<int>(n); // longer than the buffer: a failed read
    return true;
}

void DeviceSocket::Close()
{
    if (Handle == -1)
        return;
    ::shutdown(Handle, SHUT_RDWR);
    ::close(Handle);
    Handle = -1;
}
