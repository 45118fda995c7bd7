#pragma once
#include "server/routers/RouterSession.h"
#include "server/routers/videohub/VideohubProtocol.h"

// The Videohub client's side of a connection (RouterSession.h): the router
// sends its dump unasked on every connection and then every change, to every
// client; the session keeps the state, sends `PING:` every keepAliveEvery,
// and loses the router when the ACK has not come within keepAliveAnswer. The
// dump of a new connection is whole once its INPUT LABELS, OUTPUT LABELS and
// VIDEO OUTPUT ROUTING have come: ports it did not name are then forgotten.

class VideohubSession final : public RouterSession
{
  public:
    explicit VideohubSession(const RouterTimings& timings) : timings_(timings) {}

    void Connected(Clock::time_point now, Output& out) override;
    void Received(std::span<const uint8_t> bytes, Clock::time_point now, Output& out) override;
    void Tick(Clock::time_point now, Output& out) override;
    std::optional<Clock::time_point> NextDeadline() const override;
    void Disconnected() override;

    const RouterState& State() const override { return state_; }
    const RouterCounters& Counters() const override { return counters_; }
    void Describe(RouterStatus& status) const override;

  private:
    void Take(const VideohubBlock& block, Output& out);
    void Count(const VideohubDecoded& decoded);

    // The blocks of the dump, each a bit of dumpSeen_.
    static constexpr unsigned DumpInputs = 1, DumpOutputs = 2, DumpRoutes = 4, DumpWhole = 7;

    RouterTimings timings_;
    VideohubDecoder decoder_;
    RouterState state_;
    RouterState fresh_; // what this connection's dump said so far
    unsigned dumpSeen_ = 0;
    bool dumpWhole_ = true; // no dump is being read
    RouterCounters counters_;
    std::string version_;
    std::string model_;
    bool present_ = true;
    Clock::time_point nextPing_{};
    std::optional<Clock::time_point> pingAnswerDue_;
};
