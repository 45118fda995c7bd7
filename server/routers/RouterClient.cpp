/*
 * Keeps a TCP connection to one router going on a thread of its own and carries bytes between the
 * socket and a protocol session. RunPollLoop is given two lambdas: prepare says what to wait for,
 * handle acts on it, taking the client from waiting to connecting to connected. What the session
 * produces goes through Apply, which publishes, sends and may end the connection; failures end in
 * Lose, which sets the time of the next attempt. Other threads get copies of state and status made
 * under the mutex, while socket and session belong to the thread until Stop has joined it.
 */
#include "server/routers/RouterClient.h"

#include "platform/WakePipe.h"
#include "server/routers/swp08/Swp08Session.h"
#include "server/routers/videohub/VideohubSession.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr size_t ReadChunkBytes = 16 * 1024;
// Read from one connection before the deadlines get their turn.
constexpr size_t BytesPerPass = 256 * 1024;
// Bytes waiting to be sent: a router that reads nothing for this long is lost.
constexpr size_t MaxUnsentBytes = 1 << 20;

std::string Reason(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}
} // namespace

std::unique_ptr<RouterSession> MakeRouterSession(const RouterSettings& settings, const RouterTimings& timings)
{
    // The SW-P-08 session takes the settings as well as the timings; any other protocol value gets
    // the Videohub session.
    if (settings.protocol == RouterProtocol::Swp08)
        return std::make_unique<Swp08Session>(settings, timings);
    return std::make_unique<VideohubSession>(timings);
}

struct RouterClient::Loop {
    // The session is made from the member settings, since s has been moved from by then. Members
    // are built in the order they are declared, so settings and options must stay declared before
    // session and backoff.
    Loop(RouterSettings s, RouterClientOptions o)
        : settings(std::move(s)), options(std::move(o)), session(MakeRouterSession(settings, options.timings)),
          backoff(options.timings.firstBackoff)
    {
    }

    void Run();
    void Attempt(Clock::time_point now);
    void Established(Clock::time_point now);
    void Read(Clock::time_point now);
    void Flush();
    void Apply(RouterSession::Output& out);
    // The connection failed or ended for `reason`.
    void Lose(const std::string& reason, Clock::time_point now);
    void Publish(bool stateChanged);
    RouterStatus Status() const;

    const RouterSettings settings;
    const RouterClientOptions options;

    mutable std::mutex mutex; // guards the members up to `thread`
    RouterState state;
    RouterStatus status;
    bool running = false;
    std::thread thread;

    std::atomic<bool> stop{false};
    WakePipe wake;

    // The thread's own.
    std::unique_ptr<RouterSession> session;
    // Together with connecting this gives the phase: -1 waits for nextAttempt, a socket with
    // connecting set waits for its connect, a socket without it is a live connection.
    int fd = -1;
    bool connecting = false; // a connect is under way on fd
    Clock::time_point connectDeadline{};
    Clock::time_point nextAttempt{};
    std::chrono::milliseconds backoff;
    // Bytes the kernel has not taken yet. Lose and Stop empty it, so that a new connection does
    // not start with the rest of an old message.
    std::string unsent;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(ReadChunkBytes);
};

RouterClient::RouterClient(RouterSettings settings, RouterClientOptions options)
    : loop_(std::make_unique<Loop>(std::move(settings), std::move(options)))
{
}

RouterClient::~RouterClient()
{
    Stop();
}

bool RouterClient::Start(std::string* error)
{
    Loop& l = *loop_;
    std::lock_guard lock(l.mutex);
    if (l.running) {
        if (error)
            *error = "the client is already running";
        return false;
    }
    if (!l.wake.Open(error))
        return false;
    // Cleared before the thread exists, or the new loop could see the stop of an earlier run.
    l.stop = false;
    l.running = true;
    l.nextAttempt = Clock::now();
    l.thread = std::thread([&l] { l.Run(); });
    return true;
}

void RouterClient::Stop()
{
    Loop& l = *loop_;
    {
        std::lock_guard lock(l.mutex);
        if (!l.running)
            return;
        l.stop = true;
    }
    // The mutex is free again here: the thread takes it to publish, so joining while holding it
    // could wait forever.
    l.wake.Wake();
    l.thread.join();
    // The thread has ended, so its own members may be used from here without a lock.
    if (l.fd >= 0) {
        ::close(l.fd);
        l.fd = -1;
        if (!l.connecting)
            l.session->Disconnected();
    }
    l.connecting = false;
    l.unsent.clear();
    std::lock_guard lock(l.mutex);
    if (l.status.connected) {
        l.status.connected = false;
        l.status.connectedSince.reset();
        l.status.lostSince = std::chrono::system_clock::now();
        l.status.lostReason = "the client stopped";
    }
    l.wake.Close();
    // Left true until the end, so that a Start during the join is refused instead of reusing the
    // wake pipe and the thread object.
    l.running = false;
}

bool RouterClient::Running() const
{
    std::lock_guard lock(loop_->mutex);
    return loop_->running;
}

const RouterSettings& RouterClient::Settings() const
{
    return loop_->settings;
}

RouterState RouterClient::State() const
{
    std::lock_guard lock(loop_->mutex);
    return loop_->state;
}

RouterStatus RouterClient::Status() const
{
    std::lock_guard lock(loop_->mutex);
    return loop_->status;
}

void RouterClient::Loop::Run()
{
    auto prepare = [&](std::vector<pollfd>& fds, PollTimeout& timeout) {
        const auto now = Clock::now();
        if (fd < 0) {
            timeout.Until(nextAttempt, now);
            return;
        }
        if (connecting) {
            fds.push_back({fd, POLLOUT, 0});
            timeout.Until(connectDeadline, now);
            return;
        }
        // POLLOUT is asked for only while bytes wait: an idle socket is nearly always writable,
        // and the poll would return at once, over and over.
        fds.push_back({fd, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0});
        if (const auto due = session->NextDeadline())
            timeout.Until(*due, now);
    };
    auto handle = [&](const std::vector<pollfd>& fds) {
        auto now = Clock::now();
        if (fd < 0) {
            if (now >= nextAttempt)
                Attempt(now);
            return;
        }
        // The client's socket is the second entry; with no second entry there was nothing to poll
        // for it.
        const short events = fds.size() > 1 ? fds[1].revents : 0;
        if (connecting) {
            // A failed connect wakes the poll as a successful one does; SO_ERROR tells which it
            // was.
            if (events & (POLLOUT | POLLERR | POLLHUP)) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0)
                    return Lose(Reason("cannot connect", error), now);
                return Established(now);
            }
            if (now >= connectDeadline)
                Lose("cannot connect: no answer within " + std::to_string(options.timings.connectWithin.count()) +
                         " ms",
                     now);
            return;
        }
        if (events & POLLOUT)
            Flush();
        // Hang-ups and errors go to Read too, where recv reports them as an end or an errno. Flush
        // may already have lost the connection, hence the check of fd.
        if (fd >= 0 && (events & (POLLIN | POLLHUP | POLLERR)))
            Read(now);
        // Reading may have taken a while, so the deadline is compared with a fresh time.
        now = Clock::now();
        if (fd >= 0) {
            if (const auto due = session->NextDeadline(); due && now >= *due) {
                RouterSession::Output out;
                session->Tick(now, out);
                Apply(out);
            }
        }
    };
    RunPollLoop(wake, stop, prepare, handle);
}

void RouterClient::Loop::Attempt(Clock::time_point now)
{
    {
        std::lock_guard lock(mutex);
        ++status.attempts;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a name lookup could block the thread, and with it Stop, which joins it.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(settings.host.c_str(), std::to_string(settings.port).c_str(), &hints, &found) != 0)
        return Lose("not a numeric address: \"" + settings.host + "\"", now);
    fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        ::freeaddrinfo(found);
        return Lose(Reason("cannot create a socket", error), now);
    }
    const int result = ::connect(fd, found->ai_addr, found->ai_addrlen);
    // Saved before freeaddrinfo, which may change errno.
    const int error = errno;
    ::freeaddrinfo(found);
    if (result == 0)
        return Established(now);
    if (error != EINPROGRESS)
        return Lose(Reason("cannot connect", error), now);
    connecting = true;
    connectDeadline = now + options.timings.connectWithin;
}

void RouterClient::Loop::Established(Clock::time_point now)
{
    connecting = false;
    const int on = 1; // acknowledgements go out at once, not with the next write
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
        std::lock_guard lock(mutex);
        ++status.connections;
        status.connected = true;
        status.connectedSince = std::chrono::system_clock::now();
        status.lostSince.reset();
    }
    // Called after the lock is released: Status takes the same mutex, which one thread cannot lock
    // twice.
    if (options.onStatus)
        options.onStatus(Status());
    RouterSession::Output out;
    session->Connected(now, out);
    Apply(out);
}

RouterStatus RouterClient::Loop::Status() const
{
    std::lock_guard lock(mutex);
    return status;
}

void RouterClient::Loop::Read(Clock::time_point now)
{
    // Apply can lose the connection, so fd is checked before each recv. Full reads of 16 KiB reach
    // the limit after 16 rounds; what is left makes the next poll return at once.
    for (size_t taken = 0; fd >= 0 && taken < BytesPerPass;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n < 0)
            return Lose(Reason("the connection broke", errno), now);
        if (n == 0)
            return Lose("the router closed the connection", now);
        RouterSession::Output out;
        session->Received(std::span(buffer.data(), static_cast<size_t>(n)), now, out);
        Apply(out);
        taken += static_cast<size_t>(n);
    }
}

void RouterClient::Loop::Flush()
{
    while (fd >= 0 && !unsent.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // could end the process. A partial send removes only the bytes taken.
        const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n < 0)
            return Lose(Reason("the connection broke", errno), Clock::now());
        unsent.erase(0, static_cast<size_t>(n));
    }
}

void RouterClient::Loop::Apply(RouterSession::Output& out)
{
    // Must come before the calls of Lose below, so that a working link that ends now is retried
    // after the first, short wait.
    if (out.heard)
        backoff = options.timings.firstBackoff;
    Publish(out.changed);
    if (!out.send.empty()) {
        unsent += out.send;
        if (unsent.size() > MaxUnsentBytes)
            return Lose("the router takes nothing from us", Clock::now());
        Flush();
    }
    // Checked last, so bytes for the router get one try at being sent before the connection ends.
    // Flush may have lost it already; a second Lose would double the backoff again.
    if (fd >= 0 && !out.lost.empty())
        Lose(out.lost, Clock::now());
}

void RouterClient::Loop::Publish(bool stateChanged)
{
    RouterState now;
    {
        std::lock_guard lock(mutex);
        status.counters = session->Counters();
        session->Describe(status);
        // Counters and description are refreshed on every call, but the maps of the state are
        // copied only when they changed.
        if (!stateChanged)
            return;
        state = session->State();
        now = state;
    }
    if (options.onChange)
        options.onChange(now);
}

void RouterClient::Loop::Lose(const std::string& reason, Clock::time_point now)
{
    // Taken before fd and connecting are reset; a connect still under way is not reported to the
    // session as ended.
    const bool wasConnected = fd >= 0 && !connecting;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    connecting = false;
    unsent.clear();
    if (wasConnected)
        session->Disconnected();
    // This wait uses the backoff as it stands and the doubling serves the next one: with the
    // default timings 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to lastBackoff.
    nextAttempt = now + backoff;
    backoff = std::min(backoff * 2, options.timings.lastBackoff);
    {
        std::lock_guard lock(mutex);
        // Read after Disconnected, which may still count a message cut short.
        status.counters = session->Counters();
        status.connected = false;
        status.connectedSince.reset();
        // Kept through repeated failures, so it tells when the outage began, not when the latest
        // attempt failed; Established clears it.
        if (!status.lostSince)
            status.lostSince = std::chrono::system_clock::now();
        status.lostReason = reason;
    }
    if (options.onStatus)
        options.onStatus(Status());
}
