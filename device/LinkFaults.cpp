/*
 * Decides from numbers drawn in advance what happens to a request and its reply, and keeps the
 * replies that must wait. The caller draws once per datagram, then hands the same draws to
 * LoseRequest and to Reply. Nothing here sleeps or owns a socket: held replies leave only when the
 * caller runs SendDue. The counters are held by reference and must outlive the object.
 */
#include "device/LinkFaults.h"

namespace
{

// One uniform number in [0, 1) from the top 53 bits, the same on every library.
double Uniform(std::mt19937_64& rng)
{
    // The shift leaves 53 bits, which a double holds exactly, so the largest result stays below 1.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// The duplicate fault came after the other three and draws from a stream of
// its own, so a seed still hits the same datagrams with those.
constexpr uint64_t DuplicateStreamKey = 0x9E3779B97F4A7C15ull;

} // namespace

LinkFaults::LinkFaults(const FaultSettings& settings, TransportCounters& counters, LogFn log)
    : settings_(settings), counters_(counters), log_(std::move(log)), rng_(settings.seed),
      duplicateRng_(settings.seed ^ DuplicateStreamKey)
{
}

LinkFaults::Draws LinkFaults::Draw()
{
    Draws d;
    // The order is part of what a seed means: swapping two draws would give the same seed other
    // faults.
    d.dropRequest = Uniform(rng_);
    d.dropReply = Uniform(rng_);
    d.delay = Uniform(rng_);
    d.duplicate = Uniform(duplicateRng_);
    return d;
}

bool LinkFaults::LoseRequest(const Draws& draws)
{
    // Draws are below 1, so probability 0 loses nothing and 1 loses everything.
    if (draws.dropRequest >= settings_.dropRequest)
        return false;
    ++counters_.droppedRequests;
    return true;
}

void LinkFaults::Reply(Datagram reply, const sockaddr_in& to, const Draws& draws, const SendFn& send)
{
    if (draws.dropReply < settings_.dropReply) {
        ++counters_.droppedReplies;
        log_("  reply dropped");
        return;
    }
    const auto extra = std::chrono::milliseconds(settings_.replyDelayMs);
    auto due = Clock::now();
    if (settings_.replyDelayMs > 0 && draws.delay < settings_.delayReply) {
        ++counters_.delayedReplies;
        due += extra;
    }
    // With a delay of 200 ms the copies are due at 0 and 200, or at 200 and 400 when the first is
    // delayed too.
    if (draws.duplicate < settings_.duplicateReply) {
        ++counters_.duplicatedReplies;
        log_("  reply duplicated");
        Schedule(due, to, reply, send);
        due += extra;
    }
    Schedule(due, to, std::move(reply), send);
}

void LinkFaults::Schedule(Clock::time_point due, const sockaddr_in& to, Datagram bytes, const SendFn& send)
{
    if (due <= Clock::now())
        return send(bytes, to);
    // Searches from the back and stops behind an equal due time, so replies due together leave in
    // the order they came. With 10 and 20 held, 15 goes between them.
    auto at = held_.end();
    while (at != held_.begin() && (at - 1)->due > due)
        --at;
    held_.insert(at, HeldReply{due, to, std::move(bytes)});
}

void LinkFaults::SendDue(Clock::time_point now, const SendFn& send)
{
    while (!held_.empty() && held_.front().due <= now) {
        send(held_.front().bytes, held_.front().to);
        held_.erase(held_.begin());
    }
}
