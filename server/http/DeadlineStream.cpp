/*
 * Turns a non-blocking transport into the blocking stream the library reads and writes, with
 * deadlines on its waits and a wake descriptor that ends them. Reads try the transport first and
 * poll only when it asks; what arrives is kept in held_, so the server can inspect a head and the
 * library then read the same bytes. heldFrom_ marks how much has been handed out. Once broken_ is
 * set, reading more and writing fail at once.
 */
#include "server/http/DeadlineStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace
{
using Io = ConnectionTransport::Io;

constexpr size_t ReadChunkBytes = 16 * 1024;
// Held bytes already handed out are dropped once they are this many.
constexpr size_t CompactAfterBytes = 64 * 1024;

int MsUntil(DeadlineStream::Clock::time_point deadline)
{
    if (deadline == DeadlineStream::Clock::time_point::max())
        return -1;
    // Rounded up: 0.4 ms left becomes 1, where 0 would make the poll return before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DeadlineStream::Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}
} // namespace

DeadlineStream::DeadlineStream(ConnectionTransport& transport, int wakeFd, Peer remote, Peer local,
                               std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
    : transport_(transport), wakeFd_(wakeFd), remote_(std::move(remote)), local_(std::move(local)),
      readTimeout_(readTimeout), writeTimeout_(writeTimeout)
{
}

DeadlineStream::Wait DeadlineStream::WaitFor(short events, Clock::time_point deadline, bool peerCloseEnds) const
{
    for (;;) {
        pollfd fds[2] = {{transport_.Fd(), short(events | POLLRDHUP), 0}, {wakeFd_, POLLIN, 0}};
        const int ms = MsUntil(deadline);
        const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, ms);
        // A signal only restarts the poll; the time left is worked out anew from the deadline, so
        // it is not extended.
        if (n < 0 && errno == EINTR)
            continue;
        // The wake wins over arrived data, and it is not consumed here, so each later wait ends as
        // well.
        if (n < 0 || (fds[1].revents & POLLIN))
            return Wait::Stopped;
        const short got = fds[0].revents;
        if ((got & (POLLERR | POLLNVAL)) || (peerCloseEnds && (got & (POLLHUP | POLLRDHUP))))
            return Wait::Hangup;
        // Readiness is tested before a hang-up, so that bytes the peer sent before closing are
        // still read.
        if (got & events)
            return Wait::Ready;
        if (got & (POLLHUP | POLLRDHUP))
            return Wait::Hangup;
        if (n == 0 || ms == 0)
            return Wait::TimedOut;
    }
}

bool DeadlineStream::WaitForBytes(Clock::time_point deadline)
{
    // A poll would show neither of these, and could wait out the deadline with a request already
    // here.
    if (!Held().empty() || transport_.Holds())
        return true;
    // A peer's close makes the descriptor readable too; the read then sees it.
    const Wait wait = WaitFor(POLLIN, deadline);
    return wait == Wait::Ready || wait == Wait::Hangup;
}

DeadlineStream::Read DeadlineStream::ReadMore(Clock::time_point deadline)
{
    if (broken_)
        return Read::Ended;
    // Erasing only past 64 KiB spares moving the rest of the buffer at every read.
    if (heldFrom_ >= CompactAfterBytes) {
        held_.erase(0, heldFrom_);
        heldFrom_ = 0;
    }
    char chunk[ReadChunkBytes];
    for (;;) {
        size_t got = 0;
        const Io io = transport_.Receive(chunk, sizeof chunk, got);
        if (io == Io::Done) {
            held_.append(chunk, got);
            return Read::Done;
        }
        if (io == Io::WantRead || io == Io::WantWrite) {
            const Wait wait = WaitFor(io == Io::WantRead ? POLLIN : POLLOUT, deadline);
            if (wait == Wait::Ready || wait == Wait::Hangup)
                continue; // the receive tells what a hang-up left
            // A time-out leaves the stream usable, since the server still has to write its 408; an
            // end, a failure or a stop breaks it.
            if (wait == Wait::TimedOut)
                return Read::TimedOut;
        }
        broken_ = true;
        return Read::Ended;
    }
}

void DeadlineStream::Discard(Clock::time_point deadline, size_t maxBytes)
{
    char chunk[ReadChunkBytes];
    // The deadline is looked at only when nothing has arrived; a steady sender is ended by
    // maxBytes.
    for (size_t dropped = 0; dropped < maxBytes;) {
        size_t got = 0;
        const Io io = transport_.Receive(chunk, sizeof chunk, got);
        if (io == Io::Done) {
            dropped += got;
            continue;
        }
        // Only more bytes to come go on: the time up, the peer gone or the
        // server stopping (whose wake stays readable) all end the drain.
        if ((io != Io::WantRead && io != Io::WantWrite) ||
            WaitFor(io == Io::WantRead ? POLLIN : POLLOUT, deadline) != Wait::Ready || Clock::now() >= deadline)
            return;
    }
}

bool DeadlineStream::WriteAll(std::string_view bytes)
{
    return write(bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool DeadlineStream::is_readable() const
{
    return !Held().empty() || transport_.Holds() || WaitFor(POLLIN, Clock::now() + readTimeout_) == Wait::Ready;
}

bool DeadlineStream::is_writable() const
{
    // Asked before each piece of a streamed answer: a peer that has gone
    // away, or that takes nothing for the write time-out, ends the answer.
    return !broken_ && WaitFor(POLLOUT, Clock::now() + writeTimeout_, true) == Wait::Ready;
}

ssize_t DeadlineStream::read(char* ptr, size_t size)
{
    // The earlier limit holds: 27 s into a body allowed 30 s, with a readTimeout_ of 5 s, the wait
    // is 3 s. Held bytes are handed out without any wait.
    if (Held().empty() && ReadMore(std::min(readDeadline_, Clock::now() + readTimeout_)) != Read::Done) {
        broken_ = true; // the library gives up on the request: so does the connection
        return -1;
    }
    const size_t n = std::min(size, Held().size());
    std::memcpy(ptr, held_.data() + heldFrom_, n);
    heldFrom_ += n;
    return ssize_t(n);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size)
{
    size_t written = 0;
    // The time-out starts anew at each wait, so a slow reader is served as long as it takes some
    // bytes in time. The result is the full size or -1, never a part.
    while (!broken_ && written < size) {
        size_t sent = 0;
        const Io io = transport_.Send(ptr + written, size - written, sent);
        if (io == Io::Done) {
            written += sent;
            continue;
        }
        if ((io == Io::WantWrite || io == Io::WantRead) &&
            WaitFor(io == Io::WantWrite ? POLLOUT : POLLIN, Clock::now() + writeTimeout_) == Wait::Ready)
            continue;
        broken_ = true;
    }
    return broken_ ? -1 : ssize_t(size);
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    ip = remote_.address;
    port = remote_.port;
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    ip = local_.address;
    port = local_.port;
}
