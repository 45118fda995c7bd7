#pragma once
#include "server/http/ConnectionTransport.h"

#include <httplib.h>

#include <chrono>
#include <string>

// The library's view of one connection: reads and writes over a transport,
// each bounded in time, that end early when the server stops (its wake
// descriptor turns readable). Bytes read ahead (the head of a request, the
// start of the next one) are kept and handed out first.
class DeadlineStream : public httplib::Stream
{
  public:
    using Clock = std::chrono::steady_clock;

    struct Peer {
        std::string address; // numeric
        int port = 0;
    };

    DeadlineStream(ConnectionTransport& transport, int wakeFd, Peer remote, Peer local,
                   std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);

    // Reads end unanswered at `deadline` however they progress; each read
    // also fails when nothing comes for the read time-out.
    void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
    // Waits until the connection has bytes (true) or until `deadline`, a
    // close, a fault or the server's stop (false).
    bool WaitForBytes(Clock::time_point deadline);
    enum class Read { Done, TimedOut, Ended };
    // Reads more into the bytes held, until `deadline`. Ended: the peer
    // closed, the connection broke or the server stops (the stream is then
    // Broken).
    Read ReadMore(Clock::time_point deadline);
    // The bytes read and not yet handed out.
    std::string_view Held() const { return std::string_view(held_).substr(heldFrom_); }
    // Drops `length` of the bytes held from `at` (of Held()), so that the
    // library never reads them.
    void DropHeld(size_t at, size_t length) { held_.erase(heldFrom_ + at, length); }
    // Reads and drops what the peer still sends, until it closes, `deadline`
    // or `maxBytes`: a peer still sending a body when its answer came then
    // reads the answer instead of a reset.
    void Discard(Clock::time_point deadline, size_t maxBytes);
    // Writes everything or fails; used for answers the server makes itself.
    bool WriteAll(std::string_view bytes);
    // A read or write failed, timed out or was cut short: the connection
    // cannot carry another request.
    bool Broken() const { return broken_; }

    // httplib::Stream
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return transport_.Fd(); }

  private:
    enum class Wait { Ready, TimedOut, Stopped, Hangup };
    // Waits for `events` on the transport's descriptor until `deadline`;
    // with `peerCloseEnds` a peer that has closed its end is Hangup even
    // when the events are there.
    Wait WaitFor(short events, Clock::time_point deadline, bool peerCloseEnds = false) const;

    ConnectionTransport& transport_;
    const int wakeFd_;
    const Peer remote_;
    const Peer local_;
    const std::chrono::milliseconds readTimeout_;
    const std::chrono::milliseconds writeTimeout_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    std::string held_;
    size_t heldFrom_ = 0;
    bool broken_ = false;
};
