#pragma once
#include "server/routers/RouterSession.h"
#include "server/routers/RouterSettings.h"
#include "server/routers/swp08/Swp08Protocol.h"

#include <deque>

// The SW-P-08 client's side of a connection (RouterSession.h). Every frame
// of the router is answered at once, ACK or NAK; a router whose frames fail
// their checks Swp08MaxBadFramesInRow times in a row is lost. The requests go
// one at a time: each waits for its ACK, and one refused (NAK) or not
// acknowledged within ackWithin is sent again, at most Swp08MaxRetries times,
// after which the router is lost.
//
// At every connection it asks for the tally dump and for the source and
// destination names of the settings' matrix and level (in the settings'
// length; the router may answer in another, which is read from the answer),
// and asks for the names again every namesEvery, since routers do not always
// say that a name changed. Only what differs changes the state. A request
// for nothing else for keepAliveEvery is followed by an interrogate of the
// first destination, whose ACK says the link works. Messages of another
// matrix or level are dropped. A new connection's answers overwrite what the
// last one knew; nothing is forgotten, since the protocol never says how
// many ports there are.

inline constexpr int Swp08MaxRetries = 5;
inline constexpr int Swp08MaxBadFramesInRow = 8;

class Swp08Session final : public RouterSession
{
  public:
    Swp08Session(const RouterSettings& settings, const RouterTimings& timings);

    void Connected(Clock::time_point now, Output& out) override;
    void Received(std::span<const uint8_t> bytes, Clock::time_point now, Output& out) override;
    void Tick(Clock::time_point now, Output& out) override;
    std::optional<Clock::time_point> NextDeadline() const override;
    void Disconnected() override;

    const RouterState& State() const override { return state_; }
    const RouterCounters& Counters() const override { return counters_; }

  private:
    struct Pending {
        std::vector<uint8_t> frame;
        Clock::time_point due; // the ACK is due by then
        int retries = 0;
    };

    void AskNames();
    void SendNext(Clock::time_point now, Output& out);
    void Retry(Clock::time_point now, Output& out);
    void Take(const Swp08Message& message);
    bool OurTable(const Swp08Message& message) const;
    void Count(const Swp08Framed& framed);

    const int matrix_;
    const int level_;
    const int lengthCode_;
    const std::chrono::milliseconds namesEvery_;
    const RouterTimings timings_;

    Swp08FrameDecoder decoder_;
    RouterState state_;
    RouterCounters counters_;
    std::deque<std::vector<uint8_t>> queue_; // frames not yet sent
    std::optional<Pending> pending_;
    Clock::time_point lastAsked_{};
    Clock::time_point nextNames_{};
    int badInRow_ = 0;
};
