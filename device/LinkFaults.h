#pragma once
#include "device/DeviceStats.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <string>
#include <vector>

// The faults of a lossy link between the program and the device, and the
// replies they hold back. Reproducible by seed: every received datagram
// draws the same four numbers whatever happens to it.

// The longest extra delay of a reply that may be asked for.
inline constexpr unsigned MaxReplyDelayMs = 10000;

struct FaultSettings {
    uint64_t seed = 1;
    double dropRequest = 0;    // probability that a datagram is not received
    double dropReply = 0;      // probability that a reply is not sent
    unsigned replyDelayMs = 0; // extra time before a reply, and between a reply and its duplicate
    double delayReply = 1;     // probability that a reply waits replyDelayMs
    double duplicateReply = 0; // probability that a reply is sent twice, replyDelayMs apart
};

class LinkFaults
{
  public:
    using Clock = std::chrono::steady_clock;
    using Datagram = std::vector<uint8_t>;
    using SendFn = std::function<void(const Datagram&, const sockaddr_in&)>;
    using LogFn = std::function<void(const std::string&)>;

    // The numbers one received datagram draws, each in [0, 1).
    struct Draws {
        double dropRequest;
        double dropReply;
        double delay;
        double duplicate;
    };

    LinkFaults(const FaultSettings& settings, TransportCounters& counters, LogFn log);

    Draws Draw();
    // Whether the datagram that drew `draws` is lost on its way in.
    bool LoseRequest(const Draws& draws);
    // A reply to that datagram: lost, sent at once through `send`, or held
    // back; then perhaps sent a second time.
    void Reply(Datagram reply, const sockaddr_in& to, const Draws& draws, const SendFn& send);

    bool Holding() const { return !held_.empty(); }
    Clock::time_point NextDue() const { return held_.front().due; }
    // Sends the held replies that are due by `now`.
    void SendDue(Clock::time_point now, const SendFn& send);
    void Clear() { held_.clear(); }

  private:
    struct HeldReply {
        Clock::time_point due;
        sockaddr_in to;
        Datagram bytes;
    };
    void Schedule(Clock::time_point due, const sockaddr_in& to, Datagram bytes, const SendFn& send);

    FaultSettings settings_;
    TransportCounters& counters_;
    LogFn log_;
    std::mt19937_64 rng_;
    std::mt19937_64 duplicateRng_;
    std::vector<HeldReply> held_; // ordered by due time
};
