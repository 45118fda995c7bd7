#pragma once
// Test senders of the display protocol over loopback: a UDP sender, a TCP
// sender that connects to the server, and a controller that listens for the
// server to connect to it, which a test stops and starts again.
#include "TslBytes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Every wait of a sender ends after this.
inline constexpr std::chrono::seconds TslSendWaitLimit{5};

// Sends `bytes` on `fd` in reads of `pieces` (each sent on its own, with a
// pause after it so that the receiver reads them apart), then the rest.
inline void SendInPieces(int fd, const Bytes& bytes, const std::vector<size_t>& pieces)
{
    size_t at = 0;
    for (size_t n : pieces) {
        ::send(fd, bytes.data() + at, std::min(n, bytes.size() - at), MSG_NOSIGNAL);
        at += std::min(n, bytes.size() - at);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (at < bytes.size())
        ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
}

inline sockaddr_in Loopback(const char* address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A UDP sender on `source` (127.0.0.1 unless said) with a port of its own.
class UdpSender
{
  public:
    explicit UdpSender(const char* source = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = Loopback(source, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~UdpSender() { ::close(fd_); }
    void Send(int port, const Bytes& datagram, const char* address = "127.0.0.1")
    {
        const sockaddr_in to = Loopback(address, port);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class TcpClient
{
  public:
    explicit TcpClient(int port, const char* address = "127.0.0.1", const char* source = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in from = Loopback(source, 0);
        const sockaddr_in to = Loopback(address, port);
        connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~TcpClient() { Close(); }
    bool Connected() const { return connected_; }
    void Send(const Bytes& bytes, const std::vector<size_t>& pieces = {}) { SendInPieces(fd_, bytes, pieces); }
    // True once the listener has closed its end.
    bool WaitClosedByPeer()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(TslSendWaitLimit).count())) <= 0)
            return false;
        uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// A controller that listens on `address`:`port` (SO_REUSEADDR: it starts
// again on the same port at once) and sends to every connection it accepted.
class TslController
{
  public:
    TslController(const char* address, int port) : address_(address), port_(port) {}
    ~TslController() { Stop(); }
    TslController(const TslController&) = delete;
    TslController& operator=(const TslController&) = delete;

    bool Start()
    {
        Stop();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in at = Loopback(address_, port_);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 4) != 0) {
            Stop();
            return false;
        }
        return true;
    }
    // Closes every connection and the listening socket: the server sees its
    // connection end, and its next attempts refused.
    void Stop()
    {
        for (int fd : connections_)
            ::close(fd);
        connections_.clear();
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
    }
    // Once the server has connected (`count` connections accepted so far
    // since the start), within the limit.
    bool WaitConnected(size_t count = 1)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (connections_.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    connections_.push_back(fd);
            }
        }
        return connections_.size() >= count;
    }
    // Sends `bytes` to every connection, in `pieces` (SendInPieces).
    void Send(const Bytes& bytes, const std::vector<size_t>& pieces = {})
    {
        for (int fd : connections_)
            SendInPieces(fd, bytes, pieces);
    }

  private:
    const char* address_;
    int port_;
    int listener_ = -1;
    std::vector<int> connections_;
};
