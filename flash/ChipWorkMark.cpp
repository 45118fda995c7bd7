#include "flash/ChipWorkMark.h"

#include "platform/DeviceAddress.h"
#include "platform/Profile.h"

#include <cctype>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// Characters that may stand in a file name as they are.
std::string FileNamePart(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ? c : '_';
    return out.empty() ? "_" : out;
}
} // namespace

ChipWorkMark::ChipWorkMark(const std::string& address, int port)
    : path_(StatePath("chip-work-" +
                      FileNamePart(port == DefaultDevicePort ? address : address + ":" + std::to_string(port)) +
                      ".mark"))
{
}

bool ChipWorkMark::Found() const
{
    return !set_ && ::access(path_.c_str(), F_OK) == 0;
}

void ChipWorkMark::Set()
{
    if (set_)
        return;
    set_ = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0)
        return;
    // For whoever looks: which program left it.
    const std::string line = "pid " + std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void ChipWorkMark::Clear()
{
    if (!set_)
        return;
    set_ = false;
    ::unlink(path_.c_str());
}
