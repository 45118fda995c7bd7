/*
 * Runs the router's TCP side: one thread polls the listener and the clients, and other threads
 * change the table through the public methods. A change from outside goes into `pending` under the
 * mutex and the wake pipe ends the poll. The thread then reads clients, merges their changes with
 * the pending ones, tells each peer, and closes what is marked. Bytes for a client pass from its
 * peer through Emit, which applies the drawn faults and queues timed chunks, to Send, which writes
 * those that are due. Start must succeed before clients are served, and Stop joins the thread
 * before it takes the connections down.
 */
#include "router/RouterSimulator.h"

#include "platform/WakePipe.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int ListenBacklog = 16;
// The size of `buffer`, which one recv fills; the connections share it, since a peer is handed its
// bytes before the next read.
constexpr size_t ReadChunkBytes = 4096;
// Ends one client's turn at reading after 16 full chunks (16 * 4096 = 65536), so that a busy
// sender cannot keep the others waiting. What is left stays in the socket and makes the next poll
// return at once.
constexpr size_t BytesPerPass = 64 * 1024;
// A client that takes nothing while this much waits for it is dropped.
constexpr size_t MaxQueuedBytes = 4 << 20;
// The largest table either protocol's dump reaches here.
constexpr int MostPorts = 4096;
// Each connection's faults draw from a seed of their own, the options' seed
// and the connection's number mixed by this.
constexpr uint64_t ConnectionSeedStep = 0x9E3779B97F4A7C15ull;

// Bytes for one client and the earliest time they may be sent. The queue is sent strictly from the
// front, so a chunk due later also holds back those behind it, and the byte stream keeps its
// order.
struct Chunk {
    std::string bytes;
    Clock::time_point due;
};

// One client as the thread sees it. Its bytes leave in the order `outgoing`, then `held`, then
// whatever the peer writes next; code that queues bytes must put `held` in front of them.
struct Connection {
    int fd = -1;
    uint64_t number = 0;
    std::unique_ptr<RouterPeer> peer;
    StreamFaults faults;
    std::deque<Chunk> outgoing;
    // The bytes in `outgoing`, without those in `held`. Emit and the flush in Loop add to it and
    // Send subtracts what the socket took; it is compared with MaxQueuedBytes.
    size_t queued = 0;
    std::string held; // merged writes waiting for the next
    Clock::time_point heldUntil{};
    // Marks the connection for closing at the end of a pass. Read, Emit and Send run while Loop
    // walks `connections`, where an erase would shift the elements under it, so they set this
    // instead of calling Close.
    bool closing = false;
};
} // namespace

struct RouterSimulator::State {
    explicit State(RouterSimulatorOptions o) : options(std::move(o)), table(options.inputs, options.outputs) {}

    void Loop();
    void Accept(Clock::time_point now);
    void Read(Connection& c, Clock::time_point now, RouterChanges& changes);
    void Emit(Connection& c, PeerOutput& out, Clock::time_point now);
    void Send(Connection& c, Clock::time_point now);
    void Close(size_t which);
    // The pipe is closed once stopped (its number may be another file's
    // then): it is woken under the lock, while running.
    void WakeIfRunning() const
    {
        if (running)
            wake.Wake();
    }
    void Log(const std::string& line) const
    {
        if (options.log)
            options.log(line);
    }
    std::unique_ptr<RouterPeer> MakePeer() const
    {
        if (options.protocol == SimulatedProtocol::Swp08)
            return std::make_unique<Swp08Peer>(options.swp08);
        return std::make_unique<VideohubPeer>(options.videohub);
    }

    // Constant after construction, so both the caller's thread and the router's read it without
    // the lock.
    const RouterSimulatorOptions options;

    mutable std::mutex mutex; // guards the members up to `thread`
    RouterTable table;
    RouterChanges pending; // changes made from outside, not yet told
    bool dropRequested = false;
    // Atomic because Loop reads it without taking the mutex.
    std::atomic<bool> silent{false};
    RouterSimulatorStats stats;
    PeerCounters closedPeers;
    bool running = false;
    int port = -1;
    std::thread thread;

    std::atomic<bool> stop{false};
    int listenFd = -1;
    WakePipe wake;

    // The thread's own.
    std::vector<Connection> connections;
    // Goes on counting over Stop and Start, so a connection after a restart gets a new number and
    // with it a new fault seed.
    uint64_t nextNumber = 0;
    std::vector<char> buffer = std::vector<char>(ReadChunkBytes);
};

RouterSimulator::RouterSimulator(RouterSimulatorOptions options) : s_(std::make_unique<State>(std::move(options))) {}

// A joinable std::thread must not be destroyed, as that ends the program; Stop joins it first and
// does nothing if the router isn't running.
RouterSimulator::~RouterSimulator()
{
    Stop();
}

bool RouterSimulator::Start(std::string* error)
{
    State& s = *s_;
    const RouterSimulatorOptions& o = s.options;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        if (s.listenFd >= 0)
            ::close(s.listenFd);
        s.listenFd = -1;
        s.wake.Close();
        return false;
    };
    std::lock_guard lock(s.mutex);
    if (s.running)
        return fail("the router is already running");
    if (o.inputs < 1 || o.inputs > MostPorts || o.outputs < 1 || o.outputs > MostPorts)
        return fail("inputs and outputs are 1 to " + std::to_string(MostPorts));
    if (o.protocol == SimulatedProtocol::Videohub && o.corrupt > 0)
        return fail("corrupted writes are for swp08 only: nothing in the Videohub protocol could tell");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The cast would wrap a port beyond 65535 (70000 becomes 4464), but the range check just below
    // refuses it before the address is used.
    local.sin_port = htons(static_cast<uint16_t>(o.port));
    if (o.port < 0 || o.port > 65535 || ::inet_pton(AF_INET, o.address.c_str(), &local.sin_addr) != 1)
        return fail("not a numeric IPv4 address and port: " + o.address + ":" + std::to_string(o.port));
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(s.listenFd, ListenBacklog) != 0)
        return fail("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
    // With port 0 the system picks the port at bind; reading the address back is how Port() learns
    // the real one.
    socklen_t length = sizeof local;
    ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&local), &length);
    s.port = ntohs(local.sin_port);
    std::string why;
    if (!s.wake.Open(&why))
        return fail(why);
    // Stop leaves this true, so it has to be cleared before the thread starts, or the loop of a
    // restarted router would be told to end.
    s.stop = false;
    s.running = true;
    s.thread = std::thread([&s] { s.Loop(); });
    return true;
}

void RouterSimulator::Stop()
{
    State& s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        // Set before the wake, so that the loop finds it when the poll returns.
        s.stop = true;
    }
    s.wake.Wake();
    // Joined without the mutex held: the thread takes that mutex in its passes, and holding it
    // here could leave both waiting for each other. Once joined, `connections` can be taken down
    // from this thread.
    s.thread.join();
    while (!s.connections.empty())
        s.Close(s.connections.size() - 1);
    // Pipe, port and `running` change under one lock, so WakeIfRunning sees either a running
    // router with its pipe open or a stopped one.
    std::lock_guard lock(s.mutex);
    ::close(s.listenFd);
    s.listenFd = -1;
    s.wake.Close();
    s.port = -1;
    s.running = false;
}

bool RouterSimulator::Running() const
{
    std::lock_guard lock(s_->mutex);
    return s_->running;
}

int RouterSimulator::Port() const
{
    std::lock_guard lock(s_->mutex);
    return s_->port;
}

bool RouterSimulator::SetRoute(int output, int input)
{
    return SetRoutes({{output, input}});
}

// Checks the whole list before it changes anything: with 16 outputs, {0, 1}, {99, 0} returns false
// and output 0 keeps its input. The routes are then set under the same lock, so the thread takes
// them from `pending` together. If an output is listed twice, the last input wins.
bool RouterSimulator::SetRoutes(const std::vector<std::pair<int, int>>& outputToInput)
{
    {
        std::lock_guard lock(s_->mutex);
        for (const auto& [output, input] : outputToInput)
            if (output < 0 || output >= s_->table.Outputs() || input < 0 || input >= s_->table.Inputs())
                return false;
        for (const auto& [output, input] : outputToInput)
            s_->table.SetRoute(output, input, s_->pending);
        s_->WakeIfRunning();
    }
    return true;
}

bool RouterSimulator::SetInputName(int input, const std::string& name)
{
    bool done = false;
    {
        std::lock_guard lock(s_->mutex);
        done = s_->table.SetInputName(input, name, s_->pending);
        s_->WakeIfRunning();
    }
    return done;
}

bool RouterSimulator::SetOutputName(int output, const std::string& name)
{
    bool done = false;
    {
        std::lock_guard lock(s_->mutex);
        done = s_->table.SetOutputName(output, name, s_->pending);
        s_->WakeIfRunning();
    }
    return done;
}

void RouterSimulator::DropConnections()
{
    {
        std::lock_guard lock(s_->mutex);
        // A request to a stopped router is forgotten; kept, it would close the first clients after
        // the next Start.
        s_->dropRequested = s_->running;
        s_->WakeIfRunning();
    }
}

void RouterSimulator::SetSilent(bool silent)
{
    std::lock_guard lock(s_->mutex);
    s_->silent = silent;
    // Needed both ways: going silent, the loop must leave a poll that still watches the sockets;
    // coming back, it waits on nothing but the wake pipe.
    s_->WakeIfRunning();
}

RouterTable RouterSimulator::Table() const
{
    std::lock_guard lock(s_->mutex);
    return s_->table;
}

RouterSimulatorStats RouterSimulator::Stats() const
{
    std::lock_guard lock(s_->mutex);
    RouterSimulatorStats stats = s_->stats;
    // Starts from the counts left by closed connections and adds the open ones, so the totals
    // don't fall when a client leaves.
    stats.peers = s_->closedPeers;
    for (const Connection& c : s_->connections)
        stats.peers.Add(c.peer->Counters());
    return stats;
}

// Gives RunPollLoop two steps: `prepare` lists the descriptors and the latest time to wake,
// `handle` does one pass over what happened. The listener is fds[1] and connection i is fds[2 +
// i], so the order of the pushes in `prepare` and the indices in `handle` must change together.
void RouterSimulator::State::Loop()
{
    auto prepare = [&](std::vector<pollfd>& fds, PollTimeout& timeout) {
        if (silent)
            return; // until woken
        const auto now = Clock::now();
        fds.push_back({listenFd, POLLIN, 0});
        for (const Connection& c : connections) {
            // POLLOUT is asked for when the front chunk is due and not before: a socket is
            // writable most of the time, and the poll would return at once over and over. Until
            // then the chunk's time bounds the wait.
            const bool due = !c.outgoing.empty() && c.outgoing.front().due <= now;
            fds.push_back({c.fd, static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0});
            if (!c.outgoing.empty() && !due)
                timeout.Until(c.outgoing.front().due, now);
            if (!c.held.empty())
                timeout.Until(c.heldUntil, now);
            if (const auto deadline = c.peer->NextDeadline())
                timeout.Until(*deadline, now);
        }
    };
    auto handle = [&](const std::vector<pollfd>& fds) {
        // Returns before `pending` and `dropRequested` are taken, so changes and a drop asked for
        // during silence are kept and carried out once the router comes back.
        if (silent)
            return;
        const auto now = Clock::now();
        RouterChanges changes;
        bool drop = false;
        {
            std::lock_guard lock(mutex);
            // Moved out under the lock and then reset explicitly, since a moved-from set has no
            // promised content.
            changes = std::move(pending);
            pending = RouterChanges();
            drop = dropRequested;
            dropRequested = false;
        }
        if (drop) {
            while (!connections.empty()) {
                {
                    std::lock_guard lock(mutex);
                    ++stats.dropped;
                }
                Close(connections.size() - 1);
            }
            Log("every connection dropped");
        }
        // The connections polled, by their place in `fds`, before Accept adds more.
        const size_t polled = fds.size() > 2 ? fds.size() - 2 : 0;
        // Every polled client is read before any is told, so changes from several clients and from
        // outside reach each peer in one Tell. After a drop `connections` is empty, and the first
        // condition ends the loop though `fds` still has the old entries.
        for (size_t i = 0; i < connections.size() && i < polled; ++i)
            if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR))
                Read(connections[i], now, changes);
        for (Connection& c : connections) {
            PeerOutput out;
            {
                std::lock_guard lock(mutex);
                if (!changes.Empty())
                    c.peer->Tell(table, changes, now, out);
                // The deadline is asked for after Tell, as telling the client may have set or
                // moved it.
                if (const auto deadline = c.peer->NextDeadline(); deadline && now >= *deadline)
                    c.peer->Tick(now, out);
            }
            Emit(c, out, now);
            // Comes after Emit, so a write made in this pass can still join the held bytes. They
            // go out alone when none came in time.
            if (!c.held.empty() && now >= c.heldUntil) {
                c.outgoing.push_back({std::move(c.held), now});
                c.queued += c.outgoing.back().bytes.size();
                c.held.clear();
            }
            Send(c, now);
        }
        // Goes from the back, because Close erases by index and moves the later elements down.
        for (size_t i = connections.size(); i-- > 0;)
            if (connections[i].closing)
                Close(i);
        // Done last: the clients just closed no longer count against maxClients, and a new
        // connection has no entry in this pass's `fds`.
        if (fds.size() > 1 && (fds[1].revents & POLLIN))
            Accept(now);
    };
    RunPollLoop(wake, stop, prepare, handle);
}

// Takes waiting connections until accept4 fails, which on this non-blocking listener is also how
// an empty queue shows. A new client gets its peer's greeting queued, and sent if due, before the
// next is accepted.
void RouterSimulator::State::Accept(Clock::time_point now)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (connections.size() >= options.maxClients) {
            ::close(fd);
            std::lock_guard lock(mutex);
            ++stats.refused;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const uint64_t number = nextNumber++;
        StreamFaultSettings faults = options;
        // Gives each connection its own repeatable faults: number 0 uses the options' seed itself,
        // number 1 that seed plus one step. Overflow wraps, as the type is unsigned.
        faults.seed = options.seed + number * ConnectionSeedStep;
        connections.push_back(
            Connection{fd,
                       number,
                       MakePeer(),
                       StreamFaults(faults, options.protocol == SimulatedProtocol::Swp08 ? GarbageKind::Bytes
                                                                                         : GarbageKind::Lines),
                       {},
                       0,
                       {},
                       {},
                       false});
        Connection& c = connections.back();
        PeerOutput out;
        {
            std::lock_guard lock(mutex);
            ++stats.accepted;
            stats.open = connections.size();
            c.peer->Connected(table, now, out);
        }
        Log("connection " + std::to_string(number) + " accepted");
        Emit(c, out, now);
        Send(c, now);
    }
}

void RouterSimulator::State::Read(Connection& c, Clock::time_point now, RouterChanges& changes)
{
    for (size_t taken = 0; !c.closing && taken < BytesPerPass;) {
        const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        // Nothing to read now, or a signal came in between; the connection stays open and the next
        // poll reports it again if bytes wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // Zero is the client's orderly close, a negative value a failed connection; both count as
        // closedByClient.
        if (n <= 0) {
            c.closing = true;
            std::lock_guard lock(mutex);
            ++stats.closedByClient;
            return;
        }
        PeerOutput out;
        {
            std::lock_guard lock(mutex);
            stats.bytesIn += static_cast<uint64_t>(n);
            c.peer->Received(std::span(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(n)), table,
                             now, out);
        }
        // The client's own changes are collected for Loop to tell to all, this client included.
        // Emit sends its direct answers first.
        changes.Merge(out.changes);
        Emit(c, out, now);
        taken += static_cast<size_t>(n);
    }
}

// Turns each write of a peer into queued chunks according to its drawn plan. The order on the wire
// is held bytes, junk, then the write. A drop discards this write and the rest of `out`; chunks
// queued earlier aren't sent either, as Send stops at a closing connection.
void RouterSimulator::State::Emit(Connection& c, PeerOutput& out, Clock::time_point now)
{
    for (std::string& write : out.writes) {
        if (c.closing)
            return;
        StreamFaults::Plan plan = c.faults.Draw(std::move(write));
        std::lock_guard lock(mutex);
        ++stats.writes;
        if (plan.drop) {
            ++stats.dropped;
            c.closing = true;
            Log("connection " + std::to_string(c.number) + " dropped by the fault");
            return;
        }
        stats.garbage += plan.garbage.empty() ? 0 : 1;
        stats.split += plan.pieces.size() > 1 ? 1 : 0;
        stats.corrupted += plan.corrupted ? 1 : 0;
        // A plan that isn't a drop has at least one piece, so front() is valid. Held bytes join
        // the first piece, whether or not this write is split.
        std::string first = std::move(c.held) + plan.garbage + plan.pieces.front();
        c.held.clear();
        // A split write isn't held, even if a merge was drawn: its pieces are meant to go out
        // apart.
        if (plan.merge && plan.pieces.size() == 1) {
            ++stats.merged;
            c.held = std::move(first);
            c.heldUntil = now + StreamFaults::MergeWait;
            continue;
        }
        // The first piece is due now and each further one 2 ms later, so three pieces go out at 0,
        // 2 and 4 ms. The next write may be due before the last of them, but it stands behind them
        // in the queue and waits.
        auto due = now;
        plan.pieces.front() = std::move(first);
        for (std::string& piece : plan.pieces) {
            c.queued += piece.size();
            c.outgoing.push_back({std::move(piece), due});
            due += StreamFaults::PiecePause;
        }
        if (c.queued > MaxQueuedBytes) {
            ++stats.dropped;
            c.closing = true;
            return;
        }
    }
}

void RouterSimulator::State::Send(Connection& c, Clock::time_point now)
{
    while (!c.closing && !c.outgoing.empty() && c.outgoing.front().due <= now) {
        Chunk& chunk = c.outgoing.front();
        // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE
        // could end the whole program.
        const ssize_t n = ::send(c.fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n < 0) {
            c.closing = true;
            return;
        }
        {
            std::lock_guard lock(mutex);
            stats.bytesOut += static_cast<uint64_t>(n);
        }
        c.queued -= static_cast<size_t>(n);
        // A short send means the socket's buffer is full. The rest stays at the front with its old
        // due time, so the next poll asks for POLLOUT.
        if (static_cast<size_t>(n) < chunk.bytes.size()) {
            chunk.bytes.erase(0, static_cast<size_t>(n));
            return;
        }
        c.outgoing.pop_front();
    }
}

void RouterSimulator::State::Close(size_t which)
{
    Connection& c = connections[which];
    ::close(c.fd);
    // The counters move to `closedPeers` and the connection goes away under one lock, so its
    // peer's counts are carried over as it disappears. `c` is dangling after the erase.
    std::lock_guard lock(mutex);
    closedPeers.Add(c.peer->Counters());
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(which));
    stats.open = connections.size();
}
