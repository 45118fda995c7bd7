/*
 * Moves bytes with one successful recv or send per call and turns the outcome into an Io value. An
 * interrupted call is repeated at once, while a socket that would block is reported as WantRead or
 * WantWrite, so that waiting stays with the caller.
 */
#include "server/http/ConnectionTransport.h"

#include <cerrno>
#include <sys/socket.h>

ConnectionTransport::Io TcpTransport::Receive(char* data, size_t size, size_t& done)
{
    done = 0;
    for (;;) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) {
            done = size_t(n);
            return Io::Done;
        }
        if (n == 0)
            return Io::Closed;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Failed;
    }
}

ConnectionTransport::Io TcpTransport::Send(const char* data, size_t size, size_t& done)
{
    done = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            done = size_t(n);
            // Done means progress, except for an empty send, which has nothing to wait for.
            return n > 0 || size == 0 ? Io::Done : Io::WantWrite;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantWrite : Io::Failed;
    }
}
