/*
 * Binds a socket to a name so that one holder at a time can own it, and lets any other process ask
 * who that is. Acquire binds, listens and starts a Responder thread, which sends the identity
 * record to those who connect; Holder is the asking side, which reads the record and adds what
 * /proc tells of the pid. DescribeLockHolder words the result with a remedy. The identity strings
 * are shared between the setter and the responder thread under one mutex. InstanceLock owns the
 * descriptor the thread polls, so the thread must end before it is closed.
 */
#include "platform/Instance.h"
#include "platform/WakePipe.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The lock is a listening stream socket bound to a name in the abstract
// namespace: binding succeeds for one socket only, and the kernel frees the
// name with the process's last descriptor, also after a crash. A thread of
// the holder answers each connection with who it is; the kernel gives the
// asker the holder's pid (SO_PEERCRED), so a record can never be stale or
// speak for another process.
namespace
{
std::mutex identityMutex;
std::string identityProgram = program_invocation_short_name;
std::string identityPage;
std::string identityConfig;

// Holder splits this text at line breaks and matches the three prefixes, so both sides must change
// together and no value may contain a line break. The copy is made under the mutex, so the later
// send runs without it.
std::string IdentityRecord()
{
    std::lock_guard lock(identityMutex);
    return "program=" + identityProgram + "\npage=" + identityPage + "\nconfig=" + identityConfig + "\n";
}

// The words of a process's command line.
std::vector<std::string> CommandWords(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    // The kernel ends each argument with a zero byte, so an empty argument stays as an empty word.
    // A process that has gone gives no words.
    for (std::string word; words.size() < 256 && std::getline(in, word, '\0');)
        words.push_back(word);
    return words;
}

// The name a process was started as, from its command line.
std::string StartedAs(long pid)
{
    const std::vector<std::string> words = CommandWords(pid);
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole word is kept;
    // "/usr/bin/panelmark" gives "panelmark".
    return words.empty() ? "" : words[0].substr(words[0].find_last_of('/') + 1);
}

// How the holder was started: its service, or by hand with its command line.
void LearnStart(LockHolder& holder)
{
    std::ifstream in("/proc/" + std::to_string(holder.pid) + "/cgroup");
    const std::string cgroup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable control group leaves this false, and DescribeLockHolder then offers the
    // remedies for both a service and a hand-started server.
    holder.started = !cgroup.empty();
    holder.service = PanelmarkServiceOf(cgroup, holder.userService);
    holder.command = CommandLineText(CommandWords(holder.pid));
}

// "sudo systemctl stop panelmark-server", or the user's own manager's.
std::string StopService(const LockHolder& holder)
{
    std::string unit = holder.service;
    if (unit.size() > 8 && unit.compare(unit.size() - 8, 8, ".service") == 0)
        unit.resize(unit.size() - 8);
    return (holder.userService ? "systemctl --user stop " : "sudo systemctl stop ") + unit;
}

// The zero byte at sun_path[0] puts the name in the abstract namespace, where the length counts
// every byte, so the exact length is returned and not the size of the struct. A name too long for
// sun_path is cut, and names equal up to the cut are one lock.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}
} // namespace

void SetInstanceIdentity(const std::string& program, const std::string& page, const std::string& config)
{
    // The three strings change under one lock, so a record cannot mix old and new values. The next
    // connection gets the new ones.
    std::lock_guard lock(identityMutex);
    identityProgram = program;
    identityPage = page;
    identityConfig = config;
}

std::string PanelmarkServiceOf(const std::string& cgroup, bool& user)
{
    // The unified hierarchy's line ("0::/system.slice/x.service"), else the
    // one of systemd's own (named) hierarchy.
    std::string path;
    size_t start = 0;
    while (start < cgroup.size()) {
        const size_t end = std::min(cgroup.find('\n', start), cgroup.size());
        const std::string line = cgroup.substr(start, end - start);
        start = end + 1;
        // A "0::" line replaces a path already found, while a systemd line counts only as long as
        // there is none, so the order of the lines does not matter. The path starts after the
        // second colon.
        if (line.rfind("0::", 0) == 0 || (path.empty() && line.find(":name=systemd:") != std::string::npos))
            path = line.substr(line.find(':', line.find(':') + 1) + 1);
    }
    user = false;
    std::string service;
    bool userManager = false;
    start = 0;
    while (start < path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        const bool isService = part.size() > 8 && part.compare(part.size() - 8, 8, ".service") == 0;
        // This unit is the user's manager itself, not a candidate; it marks the services below it
        // as the user's.
        if (isService && part.rfind("user@", 0) == 0) {
            userManager = true;
            continue;
        }
        if (isService) {
            service = part;
            user = userManager;
        }
    }
    // The name is tested only after the walk, on the innermost service: a panelmark unit higher up
    // does not count when another service lies beneath it.
    if (service.rfind("panelmark", 0) != 0) {
        user = false;
        return "";
    }
    return service;
}

std::string CommandLineText(const std::vector<std::string>& words, size_t limit)
{
    std::string text;
    for (const std::string& word : words) {
        // An empty word needs quotes too, or it would vanish from the text.
        const bool quote = word.empty() || word.find_first_of(" \t\n'\"\\$`;&|<>()*?") != std::string::npos;
        std::string shown = word;
        if (quote) {
            shown = "'";
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // one and reopens: it's becomes 'it'\''s'. A line break is shown as a blank to keep
            // the text on one line.
            for (char c : word)
                shown += c == '\'' ? std::string("'\\''") : std::string(1, c == '\n' ? ' ' : c);
            shown += "'";
        }
        text += (text.empty() ? "" : " ") + shown;
    }
    return text.size() > limit ? text.substr(0, limit) + "..." : text;
}

std::string DescribeLockHolder(const std::optional<LockHolder>& holder)
{
    if (!holder)
        return "another Panelmark program had the device a moment ago and has let it go; try again";
    // An unknown pid becomes an empty string, and each phrase below that would use it is then left
    // out.
    const std::string pid = holder->pid > 0 ? std::to_string(holder->pid) : "";
    const std::string withPid = pid.empty() ? "" : " (pid " + pid + ")";
    const std::string& program = holder->program;
    if (program == ServerProgram) {
        const std::string page =
            holder->page.empty() ? "" : "; its page is " + holder->page + " (edit the labels there)";
        if (!holder->service.empty())
            return std::string(ServerProgram) + withPid + ", the service " + holder->service + ", has the device" +
                   page + ". To use the device here, stop the service: " + StopService(*holder);
        if (holder->started)
            return std::string(ServerProgram) + withPid + ", started by hand" +
                   (holder->command.empty() ? "" : " (" + holder->command + ")") + ", has the device" + page +
                   ". To use the device here, stop it where it runs (Ctrl-C)" +
                   (pid.empty() ? "" : ", or: kill " + pid);
        return std::string(ServerProgram) + withPid + " has the device" + page +
               ". To use the device here, stop it: sudo systemctl stop panelmark-server when it runs as the "
               "service" +
               (pid.empty() ? "" : ", else kill " + pid);
    }
    if (program == ToolProgram)
        return std::string(ToolProgram) + withPid + " has the device. Wait for it to end" +
               (pid.empty() ? "" : ", or stop it: kill " + pid);
    if (program == EditorProgram)
        return "the editor (" + std::string(EditorProgram) + (pid.empty() ? "" : ", pid " + pid) +
               ") has the device. Close its window" + (pid.empty() ? "" : ", or stop it: kill " + pid);
    // Reached by other program names and by an empty one, as in the blank LockHolder that Holder
    // returns when it cannot connect to a lock that is held.
    return (program.empty() ? std::string("a program") : program) + withPid +
           " holds the lock that lets one Panelmark program at a time use the device" +
           (pid.empty() ? "" : "; stop it: kill " + pid);
}

// Answers every connection to the lock with the identity record, until
// stopped.
class InstanceLock::Responder
{
  public:
    explicit Responder(int listening) : listening_(listening)
    {
        // Without a pipe no thread starts: the lock is still held, but askers get no record and
        // Holder falls back on the pid.
        if (wake_.Open())
            thread_ = std::thread([this] { Run(); });
    }
    ~Responder()
    {
        // The flag is set before the byte is written, so the loop finds it when poll returns. The
        // join then ensures that the members outlive the thread.
        stop_ = true;
        wake_.Wake();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void Run()
    {
        RunPollLoop(
            wake_, stop_,
            [&](std::vector<pollfd>& fds, PollTimeout&) {
                // This becomes fds[1], since the loop has put the pipe at fds[0]. No deadline is
                // given, so the thread sleeps until a connection or a wake.
                fds.push_back({listening_, POLLIN, 0});
            },
            [&](const std::vector<pollfd>& fds) {
                if (!(fds[1].revents & POLLIN))
                    return;
                // The asker may have left since poll returned; the listening socket does not
                // block, so accept4 then fails instead of holding up the thread.
                const int peer = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (peer < 0)
                    return;
                const std::string record = IdentityRecord();
                // MSG_NOSIGNAL keeps an asker that has hung up from ending this process with
                // SIGPIPE. The close that follows marks the end of the record for Holder.
                [[maybe_unused]] const ssize_t sent = ::send(peer, record.data(), record.size(), MSG_NOSIGNAL);
                ::close(peer);
            });
    }

    // Borrowed from InstanceLock, which closes it after this object is destroyed.
    int listening_;
    WakePipe wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        unavailable_ = true;
        return false;
    }
    sockaddr_un addr;
    const socklen_t length = AbstractAddress(name_, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        // errno is read before close can change it. A name in use means that somebody holds the
        // lock; any other error means it cannot be made here.
        unavailable_ = errno != EADDRINUSE;
        ::close(fd);
        return false;
    }
    if (::listen(fd, 8) != 0) {
        unavailable_ = true;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    responder_ = std::make_unique<Responder>(fd_);
    return true;
}

void InstanceLock::Release()
{
    // Joins the thread first; otherwise it could poll a closed descriptor number that has been
    // reused for something else.
    responder_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool InstanceLock::HeldElsewhere(const std::string& name)
{
    // The probe takes the lock itself when it is free and gives it back in its destructor, so the
    // answer holds only for that moment. A lock held by another object of this process counts as
    // held.
    InstanceLock probe(name);
    if (probe.Acquire())
        return false;
    return !probe.Unavailable();
}

std::optional<LockHolder> InstanceLock::Holder(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return HeldElsewhere(name) ? std::optional<LockHolder>(LockHolder{}) : std::nullopt;
    sockaddr_un addr;
    const socklen_t length = AbstractAddress(name, addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        ::close(fd); // nobody listens, or the holder's queue is full
        // A failed connect does not tell a free name from a busy holder, so trying to bind
        // decides.
        return HeldElsewhere(name) ? std::optional<LockHolder>(LockHolder{}) : std::nullopt;
    }
    LockHolder holder;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
        holder.pid = peer.pid;

    // The record, until the holder closes or a second has passed.
    std::string record;
    // One deadline covers the whole reading, so a record that comes in pieces cannot extend the
    // wait.
    const auto deadline = PollTimeout::Clock::now() + std::chrono::seconds(1);
    for (;;) {
        PollTimeout timeout;
        timeout.Until(deadline, PollTimeout::Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (timeout.Ms() == 0 || ::poll(&ready, 1, timeout.Ms()) <= 0)
            break;
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // The size is tested before appending, so the record can reach at most 4096 + 512 = 4608
        // bytes.
        if (got <= 0 || record.size() > 4096)
            break;
        record.append(buffer, size_t(got));
    }
    ::close(fd);
    size_t start = 0;
    while (start < record.size()) {
        const size_t end = std::min(record.find('\n', start), record.size());
        const std::string line = record.substr(start, end - start);
        if (line.rfind("program=", 0) == 0)
            holder.program = line.substr(8);
        else if (line.rfind("page=", 0) == 0)
            holder.page = line.substr(5);
        else if (line.rfind("config=", 0) == 0)
            holder.config = line.substr(7);
        start = end + 1;
    }
    // No program name came in the record, so the command line supplies one.
    if (holder.program.empty() && holder.pid > 0)
        holder.program = StartedAs(holder.pid);
    if (holder.pid > 0)
        LearnStart(holder);
    return holder;
}

bool IsAdministrator(const char* group)
{
    if (::geteuid() == 0)
        return true;
    std::vector<char> buffer(4096);
    ::group entry{};
    ::group* found = nullptr;
    // ERANGE means the entry did not fit: the buffer doubles from 4096 to 8192 and so on until it
    // does.
    while (::getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    const gid_t gid = found->gr_gid;
    // Tested apart because getgroups need not list the effective group.
    if (::getegid() == gid)
        return true;
    // The groups the process holds now, not the group's member list: a user
    // added to the group has it after the next login.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    // The call above with size 0 only counts the groups; this one fetches them. A failure becomes
    // an empty list, so the answer is false.
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}
