#pragma once
#include "server/routers/RouterState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// One protocol's side of a router client, without a socket: bytes from the
// router in, bytes to send out, the time given by the caller. It keeps the
// router's state across connections: a new connection rebuilds it from the
// router's dump, and until that is whole what the last connection knew
// stands, so that labels keep their names while a router is away and a
// router that comes back changes only what differs. RouterClient puts a
// session on a TCP connection.

// The time limits of a client. The defaults are the protocols' own; tests
// shorten them.
struct RouterTimings {
    // Videohub: a PING this often, and the router lost when its ACK has not
    // come within keepAliveAnswer. SW-P-08 (which has no keep-alive): an
    // interrogate of the first destination when nothing else was asked for
    // this long.
    std::chrono::milliseconds keepAliveEvery{15000};
    std::chrono::milliseconds keepAliveAnswer{5000};
    // SW-P-08: a request the router has not acknowledged within this is sent
    // again (so is one it refused), at most Swp08MaxRetries times.
    std::chrono::milliseconds ackWithin{1000};
    // After a connection failed or ended, the next attempt waits firstBackoff,
    // doubled after every failure up to lastBackoff; a connection on which the
    // router was heard starts again from firstBackoff.
    std::chrono::milliseconds firstBackoff{1000};
    std::chrono::milliseconds lastBackoff{30000};
    // A connection not made within this has failed.
    std::chrono::milliseconds connectWithin{5000};
};

class RouterSession
{
  public:
    using Clock = std::chrono::steady_clock;

    // What one call produced.
    struct Output {
        std::string send;     // bytes for the router, in order
        bool changed = false; // the state changed
        std::string lost;     // not empty: the connection is to end, for this reason
        bool heard = false;   // the router sent something the session took: the link works
    };

    virtual ~RouterSession() = default;

    // A connection was made.
    virtual void Connected(Clock::time_point now, Output& out) = 0;
    // Bytes from the router, in a read of any size.
    virtual void Received(std::span<const uint8_t> bytes, Clock::time_point now, Output& out) = 0;
    // Time passed: keep-alives and the time limits of requests.
    virtual void Tick(Clock::time_point now, Output& out) = 0;
    // When Tick is next due; nullopt when nothing waits.
    virtual std::optional<Clock::time_point> NextDeadline() const = 0;
    // The connection ended; what a block or frame begun held is lost.
    virtual void Disconnected() = 0;

    virtual const RouterState& State() const = 0;
    virtual const RouterCounters& Counters() const = 0;
    // What the router said of itself (Videohub's preamble and device block).
    virtual void Describe(RouterStatus& status) const { (void)status; }
};
