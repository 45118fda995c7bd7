/*
 * Moves a flash image between memory and disk in two ways: whole, and page by page through a
 * descriptor that stays open between calls. OpenImageForUpdate does not create a file, so the
 * image must have been saved once before it is called, and its caller owns the descriptor. A whole
 * save renames a new file over the path, so a descriptor opened earlier no longer reaches the file
 * found there.
 */
#include "device/ImageFile.h"

#include "device/DataFlash.h"
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool Fail(std::string* error, const std::string& what, int err)
{
    if (error)
        *error = what + ": " + std::strerror(err);
    return false;
}

} // namespace

bool LoadImageFile(const std::string& path, size_t size, std::vector<uint8_t>& image, bool& created, std::string* error)
{
    created = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return Fail(error, "cannot open image " + path, errno);
        image.assign(size, 0xFF);
        created = true;
        return true;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        // errno is copied first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return Fail(error, "cannot read image " + path, err);
    }
    if (static_cast<uint64_t>(st.st_size) != size) {
        ::close(fd);
        if (error)
            *error =
                "image " + path + " holds " + std::to_string(st.st_size) + " bytes, the chip " + std::to_string(size);
        return false;
    }
    image.assign(size, 0xFF);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, image.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A read of 0 means the file ended early, for instance shortened since fstat; that
            // sets no errno, so EIO stands in.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return Fail(error, "cannot read image " + path, err);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

bool SaveImageFile(const std::string& path, const std::vector<uint8_t>& image, std::string* error)
{
    std::string why;
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (WriteFileAtomically(path, bytes, why))
        return true;
    if (error)
        *error = "image " + path + ": " + why;
    return false;
}

int OpenImageForUpdate(const std::string& path, std::string* error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(error, "cannot open image " + path + " for writing", errno);
    return fd;
}

bool WriteImagePages(int fd, const std::vector<uint8_t>& image, const std::vector<uint32_t>& pages, std::string* error)
{
    constexpr size_t PageSize = AT45_PAGE_SIZE;
    for (size_t i = 0; i < pages.size();) {
        size_t run = 1;
        // With 512-byte pages, 3, 4, 5, 9 become one write of 1536 bytes at offset 1536 and one of
        // 512 at 4608.
        while (i + run < pages.size() && pages[i + run] == pages[i] + run)
            ++run;
        const size_t at = size_t(pages[i]) * PageSize;
        size_t done = 0;
        while (done < run * PageSize) {
            // A short write is continued from `done`, which moves the memory and the file position
            // alike.
            const ssize_t n = ::pwrite(fd, image.data() + at + done, run * PageSize - done, off_t(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail(error, "cannot write the image's pages", n < 0 ? errno : EIO);
            done += size_t(n);
        }
        i += run;
    }
    return true;
}
