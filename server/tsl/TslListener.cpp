/*
 * Receives TSL packets over UDP, from TCP clients and over one TCP connection out, all on a single
 * thread that runs Loop. Each pass reads what is ready, decodes it into the shared member decoded
 * and calls Deliver, which routes the messages through the current map, adds to the counters and
 * hands the texts to the handler. The mutex guards what callers may read or change meanwhile, such
 * as the map, the counters and the ports. The sockets and connections are the thread's until Stop
 * has joined it; Stop then closes what is left.
 */
#include "server/tsl/TslListener.h"

#include "platform/WakePipe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int ListenBacklog = 16;
constexpr size_t ReadChunkBytes = 4096;
// Work done for one source before the others get their turn.
constexpr int DatagramsPerPass = 64;
// Tested before each read, so a pass can overshoot this by less than one chunk.
constexpr size_t StreamBytesPerPass = 64 * 1024;
constexpr int AcceptsPerPass = 16;
// After accept fails for want of descriptors or memory, the pending connection
// keeps the server readable; it is left alone this long instead of spinning.
constexpr auto AcceptPause = std::chrono::milliseconds(100);

// The system's keep-alive on the connection to a controller that listens:
// one that went away without a word is found within about 25 s.
constexpr int KeepAliveIdleSeconds = 10;
constexpr int KeepAliveIntervalSeconds = 5;
constexpr int KeepAliveProbes = 3;

// One open stream. Its decoder holds a packet cut between two reads, so connections cannot share
// one. lastHeard decides both the idle timeout and which connection is evicted.
struct Connection {
    int fd = -1;
    std::string peer;
    TslStreamDecoder decoder;
    Clock::time_point lastHeard;
};

// The connection out to a controller that listens.
struct Outgoing {
    // This member owns the socket, and connection.fd is only a copy of it, not to be closed
    // separately. It is negative while the next attempt is awaited.
    int fd = -1;
    bool connecting = false; // connect() in progress
    bool tookPacket = false; // this connection brought a packet
    Clock::time_point nextAttempt{};
    Clock::time_point deadline{}; // of the attempt in progress
    std::chrono::milliseconds wait{};
    Connection connection;
};

// The numeric flags keep a name lookup from holding up the thread. An IPv6 host goes in brackets,
// to part its colons from the port's.
std::string PeerText(const sockaddr_storage& from, socklen_t length)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return from.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// A non-blocking socket bound to exactly `address`:`port` (and listening, for
// TCP); -1 with `error` set when that fails.
int OpenBound(int type, const std::string& address, int port, int& boundPort, std::string& error)
{
    const char* kind = type == SOCK_DGRAM ? "UDP" : "TCP";
    const std::string where = std::string(kind) + " " + address + " port " + std::to_string(port);
    if (port < 0 || port > 65535) {
        error = std::string(kind) + " port " + std::to_string(port) + " is out of range";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    // With both numeric flags getaddrinfo only parses the text. It also settles the family, so the
    // code below serves IPv4 and IPv6 alike.
    if (address.empty() || ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        error = "not a numeric IP address: \"" + address + "\"";
        return -1;
    }
    const int fd = ::socket(found->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    };
    if (fd < 0)
        return fail("cannot create a " + std::string(kind) + " socket");
    const int on = 1;
    if (found->ai_family == AF_INET6) // this address only, not the IPv4 ones too
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (type == SOCK_STREAM) // a restart need not wait out the old connections
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
        return fail("cannot bind " + where);
    if (type == SOCK_STREAM && ::listen(fd, ListenBacklog) != 0)
        return fail("cannot listen on " + where);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // Asked back from the socket, since with port 0 the system chooses one and the caller has to
    // learn which.
    boundPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                                  : reinterpret_cast<const sockaddr_in&>(local).sin_port);
    ::freeaddrinfo(found);
    return fd;
}

// Leaves -1 behind, so a second call on the same variable does nothing; a stale number could by
// then belong to another socket.
void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A non-blocking TCP connection begun to `address`:`port`; -1 with `error`
// when it cannot even begin.
int BeginConnect(const std::string& address, int port, bool& done, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (address.empty() || ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        error = "not a numeric IP address: \"" + address + "\"";
        return -1;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdleSeconds, sizeof KeepAliveIdleSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveIntervalSeconds, sizeof KeepAliveIntervalSeconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof KeepAliveProbes);
        // A non-blocking connect usually fails with EINPROGRESS. The socket is then returned with
        // done false, and the outcome comes later through poll and FinishConnecting. Any other
        // error closes it here and -1 is returned.
        done = ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
        if (!done && errno != EINPROGRESS) {
            error = std::strerror(errno);
            CloseFd(fd);
        }
    } else {
        error = std::strerror(errno);
    }
    ::freeaddrinfo(found);
    return fd;
}
} // namespace

// These names are also the values of the Transport key: its reader compares with them, so a name
// changed here changes what server.ini may say.
const char* TslTransportName(TslTransport transport)
{
    switch (transport) {
    case TslTransport::Udp: return "udp";
    case TslTransport::Tcp: return "tcp";
    case TslTransport::Connect: return "connect";
    }
    return "?";
}

// Counts are summed, while states are merged: connected if either is, the later lastPacket, the
// sooner nextAttemptIn. A time that is absent gives way to one that is present.
void TslCounters::Add(const TslCounters& o)
{
    datagrams += o.datagrams;
    tcpBytes += o.tcpBytes;
    packets += o.packets;
    messages += o.messages;
    texts += o.texts;
    unmapped += o.unmapped;
    ignored += o.ignored;
    for (size_t i = 0; i < TslDropKinds; ++i)
        dropped[i] += o.dropped[i];
    for (size_t i = 0; i < TslRefusalKinds; ++i)
        refused[i] += o.refused[i];
    connectionsAccepted += o.connectionsAccepted;
    connectionsRefused += o.connectionsRefused;
    connectionsEvicted += o.connectionsEvicted;
    connectionsTimedOut += o.connectionsTimedOut;
    connectionsOpen += o.connectionsOpen;
    connected = connected || o.connected;
    connects += o.connects;
    connectFailures += o.connectFailures;
    disconnects += o.disconnects;
    if (o.lastPacket && (!lastPacket || *o.lastPacket > *lastPacket))
        lastPacket = o.lastPacket;
    if (o.nextAttemptIn && (!nextAttemptIn || *o.nextAttemptIn < *nextAttemptIn))
        nextAttemptIn = o.nextAttemptIn;
}

uint64_t TslCounters::Dropped() const
{
    return std::accumulate(dropped.begin(), dropped.end(), uint64_t{0});
}

struct TslListener::State {
    State(TslListenerOptions o, TslMap m, TextHandler h)
        : options(std::move(o)), handler(std::move(h)), map(std::make_shared<const TslMap>(std::move(m)))
    {
    }

    void Loop();
    void ReceiveDatagrams();
    void Accept();
    bool Read(Connection& c); // false: the connection is to close
    void Close(size_t which);
    // The connection out: begun, found made or failed, ended.
    void BeginOutgoing(Clock::time_point now);
    void FinishConnecting(Clock::time_point now);
    void EndOutgoing(Clock::time_point now, bool failedAttempt);
    // Counts what `decoded` holds and hands its texts on; empties it.
    // `datagrams`: the datagrams the decoded bytes came in, counted with them.
    void Deliver(TslTransport transport, const std::string& peer, uint64_t datagrams = 0);

    const TslListenerOptions options;
    const TextHandler handler;

    mutable std::mutex mutex; // guards the members up to `thread`
    std::shared_ptr<const TslMap> map;
    TslCounters counters;
    bool running = false;
    int udpPort = -1;
    int tcpPort = -1;
    std::thread thread;

    std::atomic<bool> stop{false};
    // Written by Start before the thread begins and by Stop after it has ended, so the thread
    // reads both descriptors without the lock.
    int udpFd = -1;
    int tcpFd = -1;
    WakePipe wake;

    // The thread's own.
    std::vector<Connection> connections;
    Outgoing outgoing;
    // Set by EndOutgoing alone, so it is empty before the first attempt, during an attempt and
    // while connected.
    std::optional<Clock::time_point> nextAttempt; // under `mutex`, for Counters()
    Clock::time_point acceptPausedUntil{};
    // Shared by the UDP and TCP reads, which run on the one thread. It has to hold at least
    // ReadChunkBytes, the length Read asks for, and more than the largest packet.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(std::max(ReadChunkBytes, TslMaxPacketBytes + 1));
    // Filled by the decoders and emptied by Deliver. It must be empty when another source's turn
    // comes, or messages would go out under the wrong peer.
    TslDecoded decoded;
};

TslListener::TslListener(TslListenerOptions options, TslMap map, TextHandler handler)
    : s_(std::make_unique<State>(std::move(options), std::move(map), std::move(handler)))
{
}

TslListener::~TslListener()
{
    // The thread works on a reference to State, so it has to end before State is destroyed.
    Stop();
}

bool TslListener::Start(std::string* error)
{
    State& s = *s_;
    std::lock_guard lock(s.mutex);
    if (s.running) {
        if (error)
            *error = "the listener is already running";
        return false;
    }
    std::string why;
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        CloseFd(s.udpFd);
        CloseFd(s.tcpFd);
        s.wake.Close();
        return false;
    };
    // A negative port leaves a transport out: its descriptor stays -1, which poll skips.
    if (s.options.udpPort >= 0 &&
        (s.udpFd = OpenBound(SOCK_DGRAM, s.options.address, s.options.udpPort, s.udpPort, why)) < 0)
        return fail(why);
    if (s.options.tcpPort >= 0 &&
        (s.tcpFd = OpenBound(SOCK_STREAM, s.options.address, s.options.tcpPort, s.tcpPort, why)) < 0)
        return fail(why);
    // A malformed address or port fails the start. A controller that does not answer does not, as
    // the thread goes on trying it.
    if (s.options.connectPort >= 0) {
        in6_addr parsed{};
        if (s.options.connectPort < 1 || s.options.connectPort > 65535)
            return fail("TCP port " + std::to_string(s.options.connectPort) + " is out of range");
        if (::inet_pton(AF_INET, s.options.connectAddress.c_str(), &parsed) != 1 &&
            ::inet_pton(AF_INET6, s.options.connectAddress.c_str(), &parsed) != 1)
            return fail("not a numeric IP address: \"" + s.options.connectAddress + "\"");
    }
    if (!s.wake.Open(&why))
        return fail(why);
    s.stop = false;
    s.running = true;
    // A restart does not inherit the wait that had grown before the stop.
    s.outgoing = Outgoing{};
    s.outgoing.wait = s.options.reconnectFirst;
    s.outgoing.nextAttempt = Clock::now(); // at once
    s.thread = std::thread([&s] { s.Loop(); });
    return true;
}

void TslListener::Stop()
{
    State& s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        s.stop = true;
    }
    // The mutex has been released by now: the thread may need it to finish its pass, and joining
    // while holding it could wait forever. The handler runs on that same thread, which cannot join
    // itself, so the handler must not call Stop.
    s.wake.Wake();
    s.thread.join();

    std::lock_guard lock(s.mutex);
    for (Connection& c : s.connections)
        CloseFd(c.fd);
    s.connections.clear();
    s.counters.connectionsOpen = 0;
    CloseFd(s.outgoing.fd);
    s.counters.connected = false;
    s.nextAttempt.reset();
    CloseFd(s.udpFd);
    CloseFd(s.tcpFd);
    s.wake.Close();
    s.udpPort = s.tcpPort = -1;
    s.running = false;
}

bool TslListener::Running() const
{
    std::lock_guard lock(s_->mutex);
    return s_->running;
}

int TslListener::UdpPort() const
{
    std::lock_guard lock(s_->mutex);
    return s_->udpPort;
}

int TslListener::TcpPort() const
{
    std::lock_guard lock(s_->mutex);
    return s_->tcpPort;
}

void TslListener::SetMap(TslMap map)
{
    // Built before the lock is taken, to keep the locked part short. A Deliver under way finishes
    // with the map it took, and the next one takes this map.
    auto next = std::make_shared<const TslMap>(std::move(map));
    std::lock_guard lock(s_->mutex);
    s_->map = std::move(next);
}

const TslListenerOptions& TslListener::Options() const
{
    return s_->options;
}

TslCounters TslListener::Counters() const
{
    std::lock_guard lock(s_->mutex);
    TslCounters c = s_->counters;
    // The remaining time is worked out at the moment of asking. It is rounded up, so 0.2 ms left
    // reads as 1 and not as 0, and an attempt already overdue reads as 0.
    if (s_->nextAttempt)
        c.nextAttemptIn = std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(*s_->nextAttempt - Clock::now()));
    return c;
}

void TslListener::State::Loop()
{
    // fds: the wake pipe, the UDP socket, the TCP server, the connection out,
    // then the connections accepted.
    const bool connects = options.connectPort >= 0;
    // prepare lists the descriptors and deadlines, and handle looks the events up by position. The
    // order of the push_back calls and the indexes used in handle must therefore change together.
    auto prepare = [&](std::vector<pollfd>& fds, PollTimeout& timeout) {
        fds.push_back({udpFd, POLLIN, 0}); // a negative fd is skipped by poll
        // Refused connections are accepted and closed, so the server is
        // polled even when full.
        const auto now = Clock::now();
        const bool acceptPaused = now < acceptPausedUntil;
        // A paused server still takes its place in the list, as -1; leaving it out would shift the
        // indexes of those after it.
        fds.push_back({acceptPaused ? -1 : tcpFd, POLLIN, 0});
        if (acceptPaused)
            timeout.Until(acceptPausedUntil, now);
        // poll reports the end of a connect in progress as POLLOUT. On an open connection that
        // event would hold nearly all the time and keep the loop spinning.
        fds.push_back({outgoing.fd, short(outgoing.connecting ? POLLOUT : POLLIN), 0});
        if (connects && outgoing.fd < 0)
            timeout.Until(outgoing.nextAttempt, now);
        if (outgoing.connecting)
            timeout.Until(outgoing.deadline, now);
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            timeout.Until(c.lastHeard + options.idleTimeout, now);
        }
    };
    auto handle = [&](const std::vector<pollfd>& fds) {
        if (fds[1].revents & POLLIN)
            ReceiveDatagrams();
        const auto heard = Clock::now();
        if (connects) {
            const short events = fds[3].revents;
            // The event is looked at before the deadline, so an attempt that succeeded just as its
            // time ran out still counts.
            if (outgoing.connecting && (events & (POLLOUT | POLLERR | POLLHUP)))
                FinishConnecting(heard);
            else if (outgoing.connecting && heard >= outgoing.deadline)
                EndOutgoing(heard, true);
            else if (outgoing.fd >= 0 && !outgoing.connecting && (events & (POLLIN | POLLHUP | POLLERR)) &&
                     !Read(outgoing.connection))
                EndOutgoing(heard, false);
            // An end just above has already moved nextAttempt on by the wait, so a lost connection
            // is not retried in the same pass unless that wait is zero.
            if (outgoing.fd < 0 && heard >= outgoing.nextAttempt)
                BeginOutgoing(heard);
        }
        // Connections first, by their place in `fds`, before Accept adds more.
        for (size_t i = connections.size(); i-- > 0;) {
            Connection& c = connections[i];
            const short events = fds[4 + i].revents;
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                c.lastHeard = heard;
                if (!Read(c)) {
                    // The loop runs from the back, so the erase in Close shifts only connections
                    // already visited. With three open, closing i = 1 moves the third one down to
                    // 1, and the next turn, i = 0, still matches fds[4].
                    Close(i);
                    continue;
                }
            }
            // poll wakes for the nearest deadline without telling whose it was, so each connection
            // still open is checked.
            if (heard - c.lastHeard >= options.idleTimeout) {
                {
                    std::lock_guard lock(mutex);
                    ++counters.connectionsTimedOut;
                }
                Close(i);
            }
        }
        if (fds[2].revents & POLLIN)
            Accept();
    };
    RunPollLoop(wake, stop, prepare, handle);
}

void TslListener::State::ReceiveDatagrams()
{
    // The datagrams waiting from one sender are handed on together, so that
    // the names of a burst that queued while the last ones were taken are one
    // edit (and one write). Each is counted with what it held, under one
    // lock, so that a reader never sees the one without the other.
    std::string peer;
    uint64_t held = 0;
    const auto deliver = [&] {
        // The peer travels only with texts: datagrams without messages need none.
        Deliver(TslTransport::Udp, decoded.messages.empty() ? std::string() : peer, held);
        held = 0;
    };
    for (int i = 0; i < DatagramsPerPass; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC gives the real size of a datagram longer than the buffer.
        const ssize_t n =
            ::recvfrom(udpFd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Usually the queue is empty. Datagrams left after a full pass of 64 keep the socket
        // readable, so the next poll returns for them at once. An empty datagram gives 0, not an
        // error, and is counted like the others.
        if (n < 0)
            break;
        // Judged by address before any decoding. A refused datagram is counted at once and leaves
        // what is held from another sender as it is.
        if (!options.allowed.Allows(from)) {
            std::lock_guard lock(mutex);
            ++counters.datagrams;
            ++counters.refused[static_cast<size_t>(TslRefusal::Sender)];
            continue;
        }
        std::string sender = PeerText(from, fromLength);
        // A change of sender ends the batch: two datagrams from one sender and then one from
        // another give a Deliver with held = 2 and a second with held = 1.
        if (held > 0 && sender != peer)
            deliver();
        peer = std::move(sender);
        const size_t size = static_cast<size_t>(n);
        // With MSG_TRUNC the size can exceed the buffer, so the span is built only for sizes that
        // fit. The drop noted for a longer one reaches the counters with the next deliver.
        if (size > TslMaxPacketBytes)
            ++decoded.drops[static_cast<size_t>(TslDrop::Oversized)];
        else
            DecodeTslDatagram(std::span(buffer.data(), size), options.format, decoded);
        ++held;
    }
    if (held > 0)
        deliver();
}

void TslListener::State::Accept()
{
    for (int i = 0; i < AcceptsPerPass; ++i) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const int fd = ::accept4(tcpFd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // When no more connections are waiting this simply ends the loop. Only a lack of resources
        // sets the pause, which Loop's prepare observes.
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil = Clock::now() + AcceptPause;
            return;
        }
        // Checked before the eviction below, so that a sender who is not allowed cannot push out
        // one who is connected.
        if (!options.allowed.Allows(from)) {
            ::close(fd);
            std::lock_guard lock(mutex);
            ++counters.connectionsRefused;
            ++counters.refused[static_cast<size_t>(TslRefusal::Sender)];
            continue;
        }
        if (connections.size() >= options.maxConnections && !connections.empty()) {
            // The one quiet longest makes room: a sender that still has
            // something to say connects again.
            const auto quietest =
                std::min_element(connections.begin(), connections.end(),
                                 [](const Connection& a, const Connection& b) { return a.lastHeard < b.lastHeard; });
            // Called before the lock is taken: Close locks the mutex itself, and a thread cannot
            // lock a std::mutex it already holds.
            Close(static_cast<size_t>(quietest - connections.begin()));
            std::lock_guard lock(mutex);
            ++counters.connectionsEvicted;
        }
        std::lock_guard lock(mutex);
        if (connections.size() >= options.maxConnections) { // a limit of 0
            ::close(fd);
            continue;
        }
        connections.push_back({fd, PeerText(from, fromLength), TslStreamDecoder(options.format), Clock::now()});
        ++counters.connectionsAccepted;
        counters.connectionsOpen = connections.size();
    }
}

bool TslListener::State::Read(Connection& c)
{
    // poll reports unread bytes again on the next pass, so stopping at the limit loses nothing.
    for (size_t taken = 0; taken < StreamBytesPerPass;) {
        const ssize_t n = ::recv(c.fd, buffer.data(), ReadChunkBytes, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (n <= 0) // closed by the peer, or broken
            return false;
        {
            std::lock_guard lock(mutex);
            counters.tcpBytes += static_cast<uint64_t>(n);
        }
        c.decoder.Feed(std::span(buffer.data(), static_cast<size_t>(n)), decoded);
        // Told apart by address: outgoing.connection is the one Connection kept outside the
        // vector, and Deliver has to know the transport.
        Deliver(&c == &outgoing.connection ? TslTransport::Connect : TslTransport::Tcp, c.peer);
        taken += static_cast<size_t>(n);
    }
    return true;
}

void TslListener::State::Close(size_t which)
{
    Connection& c = connections[which];
    // Finish and Deliver come before the erase, since c and its peer live in the vector. Deliver
    // also empties decoded, so this loss is not counted with the next source's data.
    c.decoder.Finish(decoded); // a packet begun is lost
    Deliver(TslTransport::Tcp, c.peer);
    CloseFd(c.fd);
    std::lock_guard lock(mutex);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(which));
    counters.connectionsOpen = connections.size();
}

void TslListener::State::BeginOutgoing(Clock::time_point now)
{
    bool done = false;
    std::string why;
    outgoing.fd = BeginConnect(options.connectAddress, options.connectPort, done, why);
    outgoing.connecting = outgoing.fd >= 0 && !done;
    outgoing.tookPacket = false;
    outgoing.deadline = now + options.connectTimeout;
    // An attempt that cannot even begin counts as failed, so the growing wait applies to it too.
    if (outgoing.fd < 0)
        return EndOutgoing(now, true);
    {
        std::lock_guard lock(mutex);
        nextAttempt.reset();
    }
    if (done)
        FinishConnecting(now);
}

void TslListener::State::FinishConnecting(Clock::time_point now)
{
    int error = 0;
    socklen_t length = sizeof error;
    // poll wakes for a failed connect as well as for a successful one; SO_ERROR tells which it
    // was.
    if (::getsockopt(outgoing.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return EndOutgoing(now, true);
    outgoing.connecting = false;
    std::string peer = options.connectAddress.find(':') != std::string::npos ? "[" + options.connectAddress + "]"
                                                                             : options.connectAddress;
    // The new decoder keeps half a packet from the last connection from being joined to the first
    // bytes of this one.
    outgoing.connection = {outgoing.fd, peer + ":" + std::to_string(options.connectPort),
                           TslStreamDecoder(options.format), now};
    std::lock_guard lock(mutex);
    ++counters.connects;
    counters.connected = true;
}

void TslListener::State::EndOutgoing(Clock::time_point now, bool failedAttempt)
{
    // After a failed attempt, connection still holds the decoder and peer of an earlier
    // connection, if there was one, so there is nothing to finish or deliver.
    if (!failedAttempt) {
        outgoing.connection.decoder.Finish(decoded); // a packet begun is lost
        Deliver(TslTransport::Connect, outgoing.connection.peer);
    }
    CloseFd(outgoing.fd);
    outgoing.connecting = false;
    // A controller that was heard from is tried again soon; one that keeps
    // failing, less and less often.
    if (outgoing.tookPacket)
        outgoing.wait = options.reconnectFirst;
    outgoing.nextAttempt = now + outgoing.wait;
    // With reconnectFirst 1 s and reconnectMax 8 s, failures in a row wait 1, 2, 4, 8 and again 8
    // s. Only a packet taken sets the wait back to 1 s: a controller that accepts and hangs up
    // without sending one is also tried less often. The inner max keeps a reconnectMax below
    // reconnectFirst from shortening the wait.
    outgoing.wait = std::min(outgoing.wait * 2, std::max(options.reconnectMax, options.reconnectFirst));
    std::lock_guard lock(mutex);
    nextAttempt = outgoing.nextAttempt;
    counters.connected = false;
    if (failedAttempt)
        ++counters.connectFailures;
    else
        ++counters.disconnects;
}

void TslListener::State::Deliver(TslTransport transport, const std::string& peer, uint64_t datagrams)
{
    if (decoded.packets > 0 && transport == TslTransport::Connect)
        outgoing.tookPacket = true;
    // Holding this pointer keeps the map alive while the messages are routed without the lock,
    // even if SetMap replaces it meanwhile.
    std::shared_ptr<const TslMap> current;
    {
        std::lock_guard lock(mutex);
        current = map;
    }
    TslRouted routed;
    if (options.screens.empty())
        RouteTslMessages(decoded.messages, *current, options.screen, routed);
    else
        RouteTslMessages(decoded.messages, *current, options.screens, routed);
    std::vector<TslText> texts;
    for (const TslRouted::Text& t : routed.texts) {
        const TslMessage& m = decoded.messages[t.message];
        texts.push_back({t.index, t.slot, m.text, m.version, transport, t.broadcast, peer, m.screen});
    }
    {
        std::lock_guard lock(mutex);
        counters.datagrams += datagrams;
        if (decoded.packets > 0)
            counters.lastPacket = std::chrono::system_clock::now();
        counters.packets += decoded.packets;
        counters.messages += decoded.messages.size();
        counters.texts += texts.size();
        counters.unmapped += routed.unmapped;
        counters.ignored += decoded.ignored;
        for (size_t i = 0; i < TslDropKinds; ++i)
            counters.dropped[i] += decoded.drops[i];
        for (size_t i = 0; i < TslRefusalKinds; ++i)
            counters.refused[i] += routed.refused[i];
    }
    decoded.Clear();
    // Called without the lock, so the handler may call Counters or SetMap. It runs on the
    // listener's thread, and no socket is read until it returns.
    if (handler && !texts.empty())
        handler(texts);
}

// UDP has no connection to report, so it yields none rather than false. For tcp, one open client
// is enough.
std::optional<bool> TslInputStatus::Connected() const
{
    switch (transport) {
    case TslTransport::Connect: return counters.connected;
    case TslTransport::Tcp: return counters.connectionsOpen > 0;
    default: return std::nullopt;
    }
}
