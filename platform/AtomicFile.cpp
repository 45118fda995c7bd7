/*
 * Reads and replaces whole files through POSIX calls and takes the stamp of a file from stat. A
 * replacement runs in a fixed order: mode lookup, temporary file, mode, data, flush, close,
 * rename; the target's own name changes only at the last step. Each failure once the temporary
 * exists removes it again.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Takes the error number as an argument because cleanup done before the call may change errno.
// Returns false so that a caller can return it directly.
bool Fail(std::string& why, const char* what, int err)
{
    why = std::string(what) + ": " + std::strerror(err);
    return false;
}

// Loops because write may take only part of the data. On false, errno holds the reason, which the
// caller reports.
bool WriteAll(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the message.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
} // namespace

bool WriteFileAtomically(const std::string& path, std::string_view data, std::string& why, AtomicWriteOptions options)
{
    const size_t slash = path.find_last_of('/');
    // "a/b.txt" gives "a", "b.txt" gives ".", and "/b.txt" gives an empty name, for which no
    // directory is made.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (options.createDirectory && !dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(why, "cannot create its directory", errno);

    mode_t mode = options.mode;
    struct stat existing {
    };
    if (::stat(path.c_str(), &existing) == 0)
        mode = existing.st_mode & 07777;

    // rename works only within one file system, hence a temporary beside the target.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail(why, "cannot create it", errno);
    // errno is saved first, since close and unlink may overwrite it.
    auto abandon = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return Fail(why, what, err);
    };
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode regardless of the
    // umask.
    if (::fchmod(fd, mode) != 0)
        return abandon("cannot create it");
    if (!WriteAll(fd, data) || (options.durable && ::fsync(fd) != 0))
        return abandon("cannot write it");
    // A descriptor must not be closed twice, even after a failed close, so this path does not go
    // through abandon.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Fail(why, "cannot write it", err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Fail(why, "cannot replace it", err);
    }
    return true;
}

bool StampOf(const std::string& path, FileStamp& stamp)
{
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0)
        return false;
    stamp.device = uint64_t(st.st_dev);
    stamp.inode = uint64_t(st.st_ino);
    stamp.size = uint64_t(st.st_size);
    stamp.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool ReadFileIfPresent(const std::string& path, size_t maxBytes, std::string& content, bool& present, std::string& why)
{
    struct stat info {
    };
    present = false;
    if (::stat(path.c_str(), &info) != 0) {
        // Only ENOENT counts as missing; a directory that may not be searched, for one, is a
        // failure.
        if (errno == ENOENT)
            return true;
        why = std::strerror(errno);
        return false;
    }
    present = true;
    if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        why = "longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    return ReadWholeFile(path, content, why);
}

bool ReadWholeFile(const std::string& path, std::string& content, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(why, "cannot open it", errno);
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return Fail(why, "cannot read it", err);
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Assigned only after the last read, so a failure leaves the caller's string as it was.
    content = std::move(data);
    return true;
}
