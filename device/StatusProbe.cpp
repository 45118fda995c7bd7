/*
 * Finds out whether a device is answering by sending status queries from a short-lived UDP socket.
 * The outer loop sends a query and the inner one examines replies until the next query is due. The
 * call blocks until a matching reply arrives or the wait runs out, and a failed setup counts as no
 * answer.
 */
#include "device/StatusProbe.h"

#include "link/Protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A running device answers in well under a millisecond; the query goes out
// again after this long, in case a lossy device dropped it.
constexpr auto QueryInterval = std::chrono::milliseconds(50);

// Closes the descriptor on every return path. Copying is disabled because two owners would close
// the same descriptor twice.
class Socket
{
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

} // namespace

bool DeviceAnswers(const std::string& address, int port, std::chrono::milliseconds wait)
{
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(static_cast<uint16_t>(port));
    // The cast above wraps a port that is too large, 65537 to 1 for instance, so the range is
    // checked here before anything is sent.
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &device.sin_addr) != 1)
        return false;
    Socket s;
    sockaddr_in local = device;
    // Port 0 lets the system pick a free port, so the probe does not compete for the device's own.
    local.sin_port = 0;
    if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return false;

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + wait;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        ::sendto(s.fd(), StatusQuery, sizeof StatusQuery, 0, reinterpret_cast<const sockaddr*>(&device), sizeof device);
        // With a wait of 120 ms, queries go out at about 0, 50 and 100 ms, and the last interval
        // is cut to 20.
        const auto next = std::min(now + QueryInterval, end);
        for (now = Clock::now(); now < next; now = Clock::now()) {
            pollfd p{s.fd(), POLLIN, 0};
            // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin until
            // the time was up.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            if (::poll(&p, 1, static_cast<int>(ms)) <= 0)
                continue;
            uint8_t reply[PacketBufferSize];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(s.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            const bool fromDevice =
                from.sin_port == device.sin_port &&
                (device.sin_addr.s_addr == INADDR_ANY || from.sin_addr.s_addr == device.sin_addr.s_addr);
            if (fromDevice && IsStatusReply(reply, n))
                return true;
        }
    }
    return false;
}
