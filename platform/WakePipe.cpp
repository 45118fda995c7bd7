/*
 * Opens, writes to and closes a non-blocking pipe whose descriptors are both -1 while it is
 * closed.
 */
#include "platform/WakePipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool WakePipe::Open(std::string* why)
{
    if (fds_[0] >= 0)
        return true;
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0)
        return true;
    if (why)
        *why = std::string("cannot create a pipe: ") + std::strerror(errno);
    fds_[0] = fds_[1] = -1;
    return false;
}

void WakePipe::Wake() const
{
    const char byte = 1;
    // A full pipe makes this fail instead of block; its unread bytes already keep the read end
    // readable.
    [[maybe_unused]] const ssize_t n = ::write(fds_[1], &byte, 1);
}

void WakePipe::Close()
{
    for (int& fd : fds_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
