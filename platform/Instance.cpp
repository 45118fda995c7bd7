#include "platform/Instance.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// The lock is a socket bound to a name in the abstract namespace: binding
// succeeds for one socket only, and the kernel frees the name with the
// process's last descriptor, also after a crash.
namespace
{
socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}
} // namespace

InstanceLock::InstanceLock(std::string name) : name_(std::move(name)) {}

InstanceLock::~InstanceLock()
{
    Release();
}

bool InstanceLock::Acquire()
{
    if (fd_ >= 0)
        return true;
    unavailable_ = false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        unavailable_ = true;
        return false;
    }
    sockaddr_un addr;
    const socklen_t length = AbstractAddress(name_, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        unavailable_ = errno != EADDRINUSE;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InstanceLock::Release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool InstanceLock::HeldElsewhere(const std::string& name)
{
    InstanceLock probe(name);
    if (probe.Acquire())
        return false;
    return !probe.Unavailable();
}

bool IsAdministrator(const char* group)
{
    if (::geteuid() == 0)
        return true;
    std::vector<char> buffer(4096);
    ::group entry{};
    ::group* found = nullptr;
    while (::getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    const gid_t gid = found->gr_gid;
    if (::getegid() == gid)
        return true;
    // The groups the process holds now, not the group's member list: a user
    // added to the group has it after the next login.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}
