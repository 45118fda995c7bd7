#pragma once
#include "router/RouterTable.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One client's connection to the simulated router, on the router's side of
// one protocol, without a socket: what the router sends when the client
// connects, what it answers to the client's bytes, and how it tells the
// client of a change. It counts what it sees; it knows no sockets, threads
// or random draws, and is given the time.

struct PeerCounters {
    uint64_t requests = 0;       // blocks or frames of the client taken
    uint64_t refused = 0;        // answered NAK: not understood, or (SW-P-08) a frame's packaging wrong
    uint64_t framesSent = 0;     // SW-P-08: frames sent (each resend too)
    uint64_t acknowledged = 0;   // SW-P-08: of them, acknowledged by the client
    uint64_t resent = 0;         // SW-P-08: sent again after a NAK or for want of an ACK
    uint64_t unacknowledged = 0; // SW-P-08: given up after the last resend
    uint64_t strayAcks = 0;      // SW-P-08: ACK or NAK from the client with nothing waiting for one

    void Add(const PeerCounters& other);
};

struct PeerOutput {
    std::vector<std::string> writes; // each a write of its own, in order
    RouterChanges changes;           // what the client changed in the table: every client is told
};

class RouterPeer
{
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~RouterPeer() = default;

    virtual void Connected(const RouterTable& table, Clock::time_point now, PeerOutput& out) = 0;
    virtual void Received(std::span<const uint8_t> bytes, RouterTable& table, Clock::time_point now,
                          PeerOutput& out) = 0;
    // Tells the client of changes to the table (its own among them).
    virtual void Tell(const RouterTable& table, const RouterChanges& changes, Clock::time_point now,
                      PeerOutput& out) = 0;
    virtual void Tick(Clock::time_point now, PeerOutput& out) { (void)now, (void)out; }
    virtual std::optional<Clock::time_point> NextDeadline() const { return std::nullopt; }

    const PeerCounters& Counters() const { return counters_; }

  protected:
    PeerCounters counters_;
};
