#pragma once
#include "platform/WakePipe.h"
#include "server/http/ConnectionLimits.h"
#include "server/http/ConnectionThreads.h"
#include "server/http/ConnectionTransport.h"
#include "server/http/RequestHead.h"
#include "server/http/TlsTransport.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// cpp-httplib's server with connections bounded in number, time and size.
// The library's accept loop hands each connection to this class on the
// accepting thread: it is admitted (or refused, or another one is closed to
// make room) and served on a thread of its own, so that slow or idle
// connections and event streams never keep another from being answered.
// Each request's head is read whole, within its time, and checked before the
// library parses it again and calls the handlers.
class BoundedHttpServer : public httplib::Server
{
  public:
    // The head of a request and its body's framing, before the body is read.
    // False: `answer` goes out at once and the connection closes.
    using HeadCheck =
        std::function<bool(const httplib::Request& head, const BodyFraming& framing, httplib::Response& answer)>;
    // Fills an error answer: `status` and a sentence.
    using ErrorAnswer = std::function<void(httplib::Response& answer, int status, const std::string& why)>;

    explicit BoundedHttpServer(ConnectionLimits limits = {});
    ~BoundedHttpServer() override;

    void SetHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }
    void SetErrorAnswer(ErrorAnswer answer) { errorAnswer_ = std::move(answer); }
    // Headers of every answer, the library's and this class's own.
    void SetAnswerHeaders(const httplib::Headers& headers);

    // Every connection speaks TLS with `context` (before Bind); null: plain
    // TCP.
    void UseTls(std::shared_ptr<const TlsContext> context) { tls_ = std::move(context); }

    // Binds `address`:`port` (0: any free port); the port, or -1.
    int Bind(const std::string& address, int port);
    // Ends every connection (a running handler finishes first) and the
    // library's accept loop.
    void Stop();

    const ConnectionLimits& Limits() const { return limits_; }
    ConnectionCounters Counters() const;

  protected:
    // The transport of an accepted connection: TLS after UseTls, else plain
    // TCP.
    virtual std::unique_ptr<ConnectionTransport> MakeTransport(int fd);

  private:
    struct Connection;
    enum class Phase { Waiting, Head, Busy };

    bool process_and_close_socket(socket_t sock) override;
    void Serve(const std::shared_ptr<Connection>& connection);
    // False when the connection was closed to make room meanwhile.
    bool Enter(Connection& connection, Phase phase);
    bool MakeRoomLocked();
    void Refuse(int fd, int status, const std::string& why);
    // Sends a plain answer, closes the sending side and reads what the
    // client still sends (a while), so that it gets the answer, not a reset.
    void AnswerPlainly(int fd, int status, const std::string& why);
    std::string Answer(int status, const std::string& why, httplib::Response answer = {}) const;

    ConnectionLimits limits_;
    std::shared_ptr<const TlsContext> tls_;
    HeadCheck headCheck_;
    ErrorAnswer errorAnswer_;
    httplib::Headers answerHeaders_;
    WakePipe wake_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_; // guards what follows
    std::list<std::shared_ptr<Connection>> connections_;
    std::unordered_map<std::string, size_t> perAddress_;
    ConnectionCounters counters_;

    ConnectionThreads threads_; // last: joined before the rest goes
};
