/*
 * Plays the far end of a UDP link: a thread receives datagrams, records them and sends back what
 * the handler returns. The record is shared with the test's thread under mutex_, and stop_ ends
 * the loop. PoliteDevice is a ready-made handler that builds replies from the request's 4-byte
 * header. SendDatagram uses the same bound-socket helper for a single packet.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
int BoundSocket(const std::string& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = ::inet_addr(address.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed for " + address + ":" + std::to_string(port));
    }
    return fd;
}
} // namespace

// Throws when the port cannot be bound. The thread is the last member, so the others exist before
// Run uses them.
ScriptedPeer::ScriptedPeer(int port, Handler handler, const std::string& address)
    : fd_(BoundSocket(address, port)), handler_(std::move(handler)), thread_([this] { Run(); })
{
}

ScriptedPeer::~ScriptedPeer()
{
    stop_ = true;
    // Joined before the socket closes, so Run never polls a closed descriptor; its 20 ms poll
    // timeout bounds how long an idle loop takes to see stop_.
    thread_.join();
    ::close(fd_);
}

void ScriptedPeer::Run()
{
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        uint8_t buffer[65536];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0)
            continue;
        Bytes request(buffer, buffer + n);
        {
            // Recorded before the reply goes out, so a test that has its answer also finds the
            // request. The lock ends before the handler runs, which may therefore call Received or
            // Count itself.
            std::lock_guard lock(mutex_);
            received_.push_back(request);
        }
        if (!handler_)
            continue;
        for (const Bytes& reply : handler_(request))
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
    }
}

std::vector<Bytes> ScriptedPeer::Received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

size_t ScriptedPeer::Count() const
{
    std::lock_guard lock(mutex_);
    return received_.size();
}

void ScriptedPeer::Clear()
{
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::vector<Bytes> PoliteDevice::operator()(const Bytes& request)
{
    if (request.size() < 4)
        return {};
    const uint8_t command = request[0];
    const uint8_t sequence = request[1] & 0x0F;
    // The status query returns before lastSequence is updated, so it reports the request before it
    // and not itself.
    if (command == 0xFF && request.size() == 4 && !(request[1] & 0x80) && request[2] == 5)
        return {{0xFF, 0, 5, 0, lastSequence}};
    lastSequence = sequence;
    // The top bit of byte 1 marks a write. With replyMode 2 and sequence 5 the acknowledgement's
    // byte 1 is 0x25.
    if (request[1] & 0x80)
        return {{command, static_cast<uint8_t>((replyMode << 4) | sequence), 4, 0}};
    // A 12-bit length, header included: bytes 0x04 and 0x02 give 0x204, or 516.
    const size_t length = request[2] | ((request[3] & 0x0F) << 8);
    // At least 4 bytes, so the header writes below stay in bounds even for a smaller asked length.
    Bytes reply(length < 4 ? 4 : length, 0);
    reply[0] = command;
    reply[1] = sequence;
    reply[2] = request[2];
    reply[3] = request[3];
    if (fill)
        fill(command, reply);
    return {reply};
}

bool SendDatagram(const std::string& fromAddress, int fromPort, int toPort, const Bytes& data,
                  const std::string& toAddress)
{
    // Throws when the source cannot be bound; false is left for a failed send.
    const int fd = BoundSocket(fromAddress, fromPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(toPort));
    to.sin_addr.s_addr = ::inet_addr(toAddress.c_str());
    const ssize_t sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return sent == static_cast<ssize_t>(data.size());
}

std::string Hex(const Bytes& bytes)
{
    std::string out;
    // Room for a space, two digits and the terminator; bytes 0A and FF come out as "0A FF".
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}
