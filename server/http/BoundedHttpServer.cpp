/*
 * Admits, refuses or evicts each accepted connection on the accepting thread, then serves it on a
 * thread of its own until it closes. Admission checks the count for the peer's address, then the
 * total, and records the connection under mutex_, the lock that eviction, phase changes and the
 * counters share. The serving thread loops: wait for bytes, collect and check a head, let the
 * library parse the same bytes and answer, wait again. A stop sets a flag and then wakes the pipe
 * that the connections' waits poll.
 */
#include "server/http/BoundedHttpServer.h"

#include "server/http/DeadlineStream.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// The library listens with a backlog of 5, which drops a burst of new
// connections for a second; this takes the bursts.
constexpr int ListenBacklog = 1024;
// Descriptors kept for everything that is not a connection.
constexpr rlim_t DescriptorReserve = 128;
// A refused connection's request is read this far before the close, so that
// the answer is not lost to a reset.
constexpr size_t RefusalDrainBytes = 64 * 1024;
// After an answer to a request whose body was not read, what the client
// still sends is read and dropped for this long (or this much) before the
// close, so that it reads the answer and not a reset.
constexpr auto LingerTime = std::chrono::seconds(2);
constexpr size_t LingerBytes = 8 << 20;

const char* Reason(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

DeadlineStream::Peer PeerOf(const sockaddr_storage& address, socklen_t length)
{
    sockaddr_storage a = address;
    // An IPv4 peer of a dual-stack socket is the IPv4 address it is.
    if (a.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
            sockaddr_in four{};
            four.sin_family = AF_INET;
            four.sin_port = six.sin6_port;
            // A mapped address keeps its IPv4 part in bytes 12 to 15 of 16. Unwrapping it gives a
            // host one spelling, whichever socket family accepted it, so that its connections
            // share one entry in perAddress_.
            std::memcpy(&four.sin_addr, &six.sin6_addr.s6_addr[12], 4);
            std::memcpy(&a, &four, sizeof four);
            length = sizeof four;
        }
    }
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // Numeric forms only: a name lookup could block, and this runs on the accepting thread. On
    // failure the peer becomes "?" with port 0, so such peers are counted together as one address.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {"?", 0};
    return {host, std::atoi(port)};
}

// At most `wanted` connections, and no more than the descriptors allow (the
// soft limit is raised toward the hard one first).
size_t AffordableConnections(size_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    // For 1024 wanted connections 1152 descriptors are needed. With a soft limit of 1024 and a
    // hard one of 4096 the soft limit becomes 1152 and all 1024 are granted; it is read again
    // afterwards because the raise may fail.
    const rlim_t needed = rlim_t(wanted) + DescriptorReserve;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return wanted;
    // With the limit stuck at 1024, 896 connections remain; at 256 or less the result is 1, which
    // also keeps the unsigned subtraction from wrapping.
    return limit.rlim_cur > 2 * DescriptorReserve ? size_t(limit.rlim_cur - DescriptorReserve) : 1;
}

// The library's task queue, which runs each accepted connection's job at once
// on the accepting thread: the job is the admission below, quick and never
// blocking.
class AdmitOnAccept : public httplib::TaskQueue
{
  public:
    explicit AdmitOnAccept(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}
    void enqueue(std::function<void()> job) override { job(); }
    void shutdown() override { shutdown_(); }

  private:
    std::function<void()> shutdown_;
};
} // namespace

// Shared by the list and the serving thread. The descriptor, the peers and the accept time are set
// before that thread starts and then stay; phase, since and evicted change under mutex_;
// closeAfterAnswer is touched by the serving thread alone.
struct BoundedHttpServer::Connection {
    int fd = -1;
    DeadlineStream::Peer remote;
    DeadlineStream::Peer local;
    Clock::time_point accepted;
    Phase phase = Phase::Waiting;
    Clock::time_point since; // of the phase
    bool evicted = false;
    bool closeAfterAnswer = false; // the answer said "Connection: close"
};

namespace
{
// The connection whose request the library is serving on this thread.
thread_local bool* CloseAfterAnswer = nullptr;
} // namespace

BoundedHttpServer::BoundedHttpServer(ConnectionLimits limits) : limits_(limits)
{
    limits_.maxConnections = AffordableConnections(limits_.maxConnections);
    wake_.Open();
    new_task_queue = [this] { return new AdmitOnAccept([this] { threads_.Join(); }); };
    set_keep_alive_max_count(limits_.requestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count());
    // Runs inside process_request on the connection's own thread, so the thread-local pointer
    // leads to that connection's flag.
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        if (CloseAfterAnswer && response.get_header_value("Connection") == "close")
            *CloseAfterAnswer = true;
    });
}

BoundedHttpServer::~BoundedHttpServer()
{
    Stop();
    threads_.Join();
}

void BoundedHttpServer::SetAnswerHeaders(const httplib::Headers& headers)
{
    answerHeaders_ = headers;
    set_default_headers(headers);
}

int BoundedHttpServer::Bind(const std::string& address, int port)
{
    const int bound = port == 0 ? bind_to_any_port(address) : (bind_to_port(address, port) ? port : -1);
    // A second listen on a socket that already listens only changes its backlog.
    if (bound > 0)
        ::listen(svr_sock_, ListenBacklog);
    return bound;
}

void BoundedHttpServer::Stop()
{
    // Set before the wake, so that a thread the pipe rouses finds the flag up and does not count
    // the stop as a time-out.
    stopping_ = true;
    wake_.Wake();
    stop();
}

ConnectionCounters BoundedHttpServer::Counters() const
{
    std::lock_guard lock(mutex_);
    ConnectionCounters counters = counters_;
    counters.open = connections_.size();
    counters.waiting = size_t(std::count_if(connections_.begin(), connections_.end(),
                                            [](const auto& c) { return c->phase == Phase::Waiting && !c->evicted; }));
    return counters;
}

std::unique_ptr<ConnectionTransport> BoundedHttpServer::MakeTransport(int fd)
{
    if (tls_)
        return std::make_unique<TlsTransport>(*tls_, fd);
    return std::make_unique<TcpTransport>(fd);
}

std::string BoundedHttpServer::Answer(int status, const std::string& why, httplib::Response answer) const
{
    // An empty reason means that the answer already holds its body, as one filled by the head
    // check does.
    if (!why.empty()) {
        if (errorAnswer_)
            errorAnswer_(answer, status, why);
        else
            answer.set_content(why + "\n", "text/plain; charset=utf-8");
    }
    answer.status = status;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    httplib::Headers headers = answerHeaders_;
    for (const auto& [name, value] : answer.headers)
        if (::strcasecmp(name.c_str(), "Content-Length") != 0 && ::strcasecmp(name.c_str(), "Connection") != 0)
            headers.emplace(name, value);
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + answer.body;
}

// Owns the socket on each path: a refused one is closed before the return, an admitted one by
// Serve at its end. The result tells whether it was admitted.
bool BoundedHttpServer::process_and_close_socket(socket_t sock)
{
    sockaddr_storage remote{}, local{};
    socklen_t remoteLength = sizeof remote, localLength = sizeof local;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        ::close(sock);
        return false;
    }
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    // An answer goes out at once, not after the peer's delayed acknowledgement.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    auto connection = std::make_shared<Connection>();
    connection->fd = sock;
    connection->remote = PeerOf(remote, remoteLength);
    connection->local = PeerOf(local, localLength);
    connection->accepted = connection->since = Clock::now();
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            ::close(sock);
            return false;
        }
        // Makes a zero entry for an address not seen yet; forget removes it again on a refusal, so
        // that refused peers leave nothing in the map. It also unlocks, because Refuse does socket
        // calls.
        const auto fromThere = perAddress_.try_emplace(connection->remote.address, 0).first;
        auto forget = [&] {
            if (fromThere->second == 0)
                perAddress_.erase(fromThere);
            lock.unlock();
        };
        // With the default limit of 64 the 65th open connection is refused. This comes before the
        // check of the total, so that an address over its share cannot push out another
        // connection.
        if (fromThere->second >= limits_.maxPerAddress) {
            ++counters_.refusedPerAddress;
            forget();
            Refuse(sock, 429,
                   "too many connections from " + connection->remote.address + " (at most " +
                       std::to_string(limits_.maxPerAddress) + ")");
            return false;
        }
        if (connections_.size() >= limits_.maxConnections && !MakeRoomLocked()) {
            ++counters_.refusedFull;
            forget();
            Refuse(sock, 503, "the server has too many connections; try again");
            return false;
        }
        ++fromThere->second;
        ++counters_.accepted;
        connections_.push_back(connection);
    }
    threads_.Run([this, connection] { Serve(connection); });
    return true;
}

bool BoundedHttpServer::MakeRoomLocked()
{
    // The one that has waited longest for a request; else the slowest head.
    Connection* victim = nullptr;
    // Take A Waiting since second 10, B in Head since second 2 and C Waiting since second 4: A is
    // picked first, B does not replace it because Waiting goes before Head, and C does because it
    // is older. Evicted ones are skipped, so two newcomers never claim the same place.
    for (const auto& c : connections_) {
        if (c->evicted || c->phase == Phase::Busy)
            continue;
        if (!victim || (c->phase == Phase::Waiting && victim->phase == Phase::Head) ||
            (c->phase == victim->phase && c->since < victim->since))
            victim = c.get();
    }
    if (!victim)
        return false;
    victim->evicted = true;
    // Its thread wakes, finds it closed and lets it go; the place is taken
    // now and given back then.
    ::shutdown(victim->fd, SHUT_RDWR);
    ++counters_.evicted;
    return true;
}

void BoundedHttpServer::Refuse(int fd, int status, const std::string& why)
{
    // A TLS client could not read a plain answer: it is just closed.
    if (!tls_)
        AnswerPlainly(fd, status, why);
    ::close(fd);
}

void BoundedHttpServer::AnswerPlainly(int fd, int status, const std::string& why)
{
    // Sent straight to the socket, once and without waiting, because a refusal runs on the
    // accepting thread; what the socket does not take at once is not sent.
    const std::string answer = Answer(status, why);
    ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    for (size_t drained = 0; drained < RefusalDrainBytes;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0)
            break;
        drained += size_t(n);
    }
}

bool BoundedHttpServer::Enter(Connection& connection, Phase phase)
{
    // The lock orders this against an eviction: a connection that became Busy is no longer picked,
    // and one picked before that gets false here and never reaches a handler.
    std::lock_guard lock(mutex_);
    if (connection.evicted)
        return false;
    connection.phase = phase;
    connection.since = Clock::now();
    return true;
}

void BoundedHttpServer::Serve(const std::shared_ptr<Connection>& connection)
{
    Connection& c = *connection;
    const std::unique_ptr<ConnectionTransport> transport = MakeTransport(c.fd);
    DeadlineStream stream(*transport, wake_.PollFd(), c.remote, c.local, limits_.readTimeout, limits_.writeTimeout);
    size_t served = 0;
    bool linger = false;
    auto answerAndClose = [&](int status, const std::string& why, httplib::Response answer = {}) {
        linger = stream.WriteAll(Answer(status, why, std::move(answer))) && status != 408;
        std::lock_guard lock(mutex_);
        ++(status == 408 ? counters_.headTimeouts : counters_.refusedHeads);
    };
    while (!stopping_) {
        // The first request's head is due from the connection's start; a
        // kept connection waits a while for the next one.
        const bool first = served == 0;
        const auto waitUntil = first ? c.accepted + limits_.headTimeout : Clock::now() + limits_.idleTimeout;
        if (!stream.WaitForBytes(waitUntil)) {
            if (!stopping_ && Clock::now() >= waitUntil) {
                std::lock_guard lock(mutex_);
                ++(first ? counters_.headTimeouts : counters_.idleTimeouts);
            }
            break;
        }
        if (!Enter(c, Phase::Head))
            break;
        // The first deadline is fixed at the accept, so a late first byte does not extend it; on a
        // kept connection the head's time starts when its bytes arrive. With the defaults a next
        // request may begin 9 s after the last answer and then has until 14 s.
        const auto headDue = first ? c.accepted + limits_.headTimeout : Clock::now() + limits_.headTimeout;
        size_t headEnd = 0;
        HeadScan scan = HeadScan::Incomplete;
        DeadlineStream::Read read = DeadlineStream::Read::Done;
        // Scans before it reads, since bytes of this head may have come along with the previous
        // request.
        while ((scan = ScanRequestHead(stream.Held(), headEnd)) == HeadScan::Incomplete &&
               (read = stream.ReadMore(headDue)) == DeadlineStream::Read::Done) {
        }
        if (scan == HeadScan::Incomplete) {
            // The bytes were no TLS, so the stream cannot carry an answer; it is written to the
            // socket itself. An IPv6 address goes in brackets, or its colons would run into the
            // port.
            if (transport->SpokePlainHttp()) {
                AnswerPlainly(c.fd, 400,
                              "this port speaks HTTPS: ask for https://" +
                                  (c.local.address.find(':') != std::string::npos ? "[" + c.local.address + "]"
                                                                                  : c.local.address) +
                                  ":" + std::to_string(c.local.port) + "/");
                std::lock_guard lock(mutex_);
                ++counters_.refusedHeads;
                break;
            }
            if (read == DeadlineStream::Read::TimedOut)
                answerAndClose(408, "the request's head did not come within " +
                                        std::to_string(limits_.headTimeout.count()) + " ms");
            break;
        }
        if (scan != HeadScan::Complete) {
            answerAndClose(scan == HeadScan::LineTooLong ? 414 : 431,
                           scan == HeadScan::LineTooLong
                               ? "the request line is longer than " + std::to_string(MaxRequestLineBytes) + " bytes"
                               : "the request's head is too large (a header line holds at most " +
                                     std::to_string(MaxHeaderLineBytes) + " bytes, the head " +
                                     std::to_string(MaxHeadBytes) + ")");
            break;
        }
        httplib::Request head;
        BodyFraming framing;
        int status = 400;
        std::string why;
        // The head is only looked at: its bytes stay held, and process_request reads them again
        // through the stream.
        if (!ParseRequestHead(stream.Held().substr(0, headEnd), head, &why)) {
            answerAndClose(400, why);
            break;
        }
        // Every answer is whole: a range asked for is not served (the library
        // would cut the answer and keep its status), so its lines go.
        const std::vector<std::pair<size_t, size_t>> ranges =
            FindHeaderLines(stream.Held().substr(0, headEnd), "Range");
        // From the last to the first, since dropping a line moves what follows it: with 20 bytes
        // dropped at 50, a line listed at 100 would be at 80.
        for (auto range = ranges.rbegin(); range != ranges.rend(); ++range)
            stream.DropHeld(range->first, range->second);
        if (!FindBodyFraming(head, framing, status, why)) {
            answerAndClose(status, why);
            break;
        }
        httplib::Response early;
        if (headCheck_ && !headCheck_(head, framing, early)) {
            answerAndClose(early.status, "", std::move(early));
            break;
        }
        if (!Enter(c, Phase::Busy))
            break;
        stream.SetReadDeadline(Clock::now() + limits_.bodyTimeout);
        // Counts the request before serving it: with the default of 100, the hundredth is passed
        // on as the last and the connection then closes.
        const bool last = ++served >= limits_.requestsPerConnection;
        bool closed = false;
        c.closeAfterAnswer = false;
        // Set for this one call and cleared after it, because the thread, and its pointer with it,
        // may outlive the connection.
        CloseAfterAnswer = &c.closeAfterAnswer;
        const bool ok = process_request(stream, last, closed, nullptr);
        CloseAfterAnswer = nullptr;
        linger = c.closeAfterAnswer && !stream.Broken();
        // Enter comes last in the chain, so that only a connection that will be kept goes back to
        // Waiting, where it can be evicted.
        if (!ok || closed || last || c.closeAfterAnswer || stream.Broken() || !Enter(c, Phase::Waiting))
            break;
        stream.SetReadDeadline(Clock::time_point::max());
    }
    transport->End();
    ::shutdown(c.fd, SHUT_WR);
    if (linger && !stopping_)
        stream.Discard(Clock::now() + LingerTime, LingerBytes);
    {
        // Off the list before the close: MakeRoomLocked shuts down listed descriptors under this
        // lock, and a closed number may already belong to a new connection.
        std::lock_guard lock(mutex_);
        connections_.remove(connection);
        auto from = perAddress_.find(c.remote.address);
        if (from != perAddress_.end() && --from->second == 0)
            perAddress_.erase(from);
    }
    ::close(c.fd);
}
