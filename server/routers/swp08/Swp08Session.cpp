/*
 * Runs the client's side of a connection without a socket or clock of its own: the caller passes
 * in bytes and the time, and finds what to send in Output. Connected clears the leftovers and
 * fills queue_; SendNext moves one frame at a time into pending_, and an ACK seen by Received
 * frees the place for the next. Tick resends what is overdue and queues the periodic requests, and
 * NextDeadline says when it is next needed. Decoded messages for the configured table end in
 * state_, which outlives connections.
 */
#include "server/routers/swp08/Swp08Session.h"

namespace
{
constexpr int KeepAliveDestination = 0;

std::string Bytes(std::span<const uint8_t> b)
{
    return std::string(b.begin(), b.end());
}
} // namespace

// A name length without a code falls back to code 0, four characters, instead of putting -1 into a
// request.
Swp08Session::Swp08Session(const RouterSettings& settings, const RouterTimings& timings)
    : matrix_(settings.matrix), level_(settings.level),
      lengthCode_(std::max(0, Swp08NameLengthCode(settings.nameLength))), namesEvery_(settings.namesEvery),
      timings_(timings)
{
}

void Swp08Session::Connected(Clock::time_point now, Output& out)
{
    // An old pending_ would block SendNext, and old decoder bytes would spoil the first frame.
    // state_ and counters_ are kept.
    decoder_ = Swp08FrameDecoder();
    queue_.clear();
    pending_.reset();
    badInRow_ = 0;
    // The routes are asked for before the names; this first request goes out below, the others as
    // ACKs arrive.
    queue_.push_back(Swp08Frame(Swp08TallyDumpRequestData(matrix_, level_)));
    AskNames();
    nextNames_ = now + namesEvery_;
    SendNext(now, out);
}

void Swp08Session::Disconnected()
{
    // A throwaway result that carries the Truncated count into the counters.
    Swp08Framed framed;
    decoder_.Finish(framed);
    Count(framed);
    queue_.clear();
    pending_.reset();
}

void Swp08Session::AskNames()
{
    queue_.push_back(Swp08Frame(Swp08SourceNamesRequestData(matrix_, level_, lengthCode_)));
    queue_.push_back(Swp08Frame(Swp08DestinationNamesRequestData(matrix_, lengthCode_)));
}

void Swp08Session::SendNext(Clock::time_point now, Output& out)
{
    // With a request in flight this does nothing, so it can be called freely. The frame sent stays
    // in pending_ for Retry.
    if (pending_ || queue_.empty())
        return;
    pending_ = Pending{std::move(queue_.front()), now + timings_.ackWithin, 0};
    queue_.pop_front();
    out.send += Bytes(pending_->frame);
    lastAsked_ = now;
}

void Swp08Session::Retry(Clock::time_point now, Output& out)
{
    // The first five calls send again; the sixth gives up, after 6 sends in all.
    if (++pending_->retries > Swp08MaxRetries) {
        out.lost = "the router did not acknowledge a request sent " + std::to_string(Swp08MaxRetries + 1) + " times";
        pending_.reset();
        return;
    }
    ++counters_.retries;
    pending_->due = now + timings_.ackWithin;
    out.send += Bytes(pending_->frame);
    lastAsked_ = now;
}

void Swp08Session::Count(const Swp08Framed& framed)
{
    for (size_t i = 0; i < RouterDropKinds; ++i)
        counters_.dropped[i] += framed.drops[i];
}

void Swp08Session::Received(std::span<const uint8_t> bytes, Clock::time_point now, Output& out)
{
    counters_.bytesReceived += bytes.size();
    Swp08Framed framed;
    decoder_.Feed(bytes, framed);
    Count(framed);
    // Compared after the whole read, so a tally repeating a known route does not report a change.
    const RouterState before = state_;
    for (const Swp08Event& event : framed.events) {
        // Once the router is lost, the rest of the read is neither answered nor applied.
        if (!out.lost.empty())
            break;
        switch (event.kind) {
        case Swp08Event::Kind::Frame: {
            // The ACK goes out before decoding because it vouches for the packaging: a Malformed
            // message is acknowledged too, then counted.
            out.send += Bytes(Swp08AckBytes);
            out.heard = true;
            badInRow_ = 0;
            Swp08Message message;
            RouterDrop why{};
            if (!DecodeSwp08Message(event.data, message, why))
                counters_.Drop(why);
            else
                Take(message);
            break;
        }
        case Swp08Event::Kind::Bad:
            out.send += Bytes(Swp08NakBytes);
            ++counters_.naksSent;
            // A good frame or a new connection resets this count; an ACK or NAK in between does
            // not.
            if (++badInRow_ >= Swp08MaxBadFramesInRow)
                out.lost = "the router's frames failed their checks " + std::to_string(badInRow_) + " times in a row";
            break;
        case Swp08Event::Kind::Ack:
            out.heard = true;
            // An ACK does not say what it answers; with one request in flight it can be matched
            // without that.
            if (pending_)
                pending_.reset();
            else
                ++counters_.skipped;
            SendNext(now, out);
            break;
        case Swp08Event::Kind::Nak:
            ++counters_.naksReceived;
            // A refused request is sent again at once, and shares its retry limit with the
            // timeouts.
            if (pending_)
                Retry(now, out);
            break;
        }
    }
    out.changed = out.changed || state_ != before;
}

bool Swp08Session::OurTable(const Swp08Message& m) const
{
    // Destination names belong to the whole matrix, so the response's level is not compared.
    if (m.kind == Swp08Message::Kind::DestinationNames)
        return m.matrix == matrix_;
    return m.matrix == matrix_ && m.level == level_;
}

void Swp08Session::Take(const Swp08Message& m)
{
    if (m.kind == Swp08Message::Kind::Other) {
        ++counters_.skipped;
        return;
    }
    if (!OurTable(m)) {
        counters_.Drop(RouterDrop::OtherTable);
        return;
    }
    ++counters_.taken;
    switch (m.kind) {
    case Swp08Message::Kind::Tally:
    case Swp08Message::Kind::Connected: state_.routes[m.destination] = m.source; break;
    case Swp08Message::Kind::TallyDump:
        // A dump with first 100 and three sources sets destinations 100, 101 and 102; others keep
        // their routes.
        for (size_t i = 0; i < m.sources.size(); ++i)
            state_.routes[m.first + static_cast<int>(i)] = m.sources[i];
        break;
    case Swp08Message::Kind::SourceNames:
        for (size_t i = 0; i < m.names.size(); ++i)
            state_.inputNames[m.first + static_cast<int>(i)] = m.names[i];
        break;
    case Swp08Message::Kind::DestinationNames:
        for (size_t i = 0; i < m.names.size(); ++i)
            state_.outputNames[m.first + static_cast<int>(i)] = m.names[i];
        break;
    case Swp08Message::Kind::Other: break;
    }
}

void Swp08Session::Tick(Clock::time_point now, Output& out)
{
    // Overdue requests come first: if this loses the router, nothing more is queued.
    if (pending_ && now >= pending_->due) {
        Retry(now, out);
        if (!out.lost.empty())
            return;
    }
    // A namesEvery_ of zero turns the repeats off. The requests may join the queue behind one
    // still in flight.
    if (namesEvery_.count() > 0 && now >= nextNames_) {
        AskNames();
        nextNames_ = now + namesEvery_;
    }
    // Any request's ACK proves the link, so the keep-alive waits until none is queued or in
    // flight.
    if (!pending_ && queue_.empty() && now >= lastAsked_ + timings_.keepAliveEvery) {
        queue_.push_back(Swp08Frame(Swp08InterrogateData(matrix_, level_, KeepAliveDestination)));
        ++counters_.keepAlives;
    }
    SendNext(now, out);
}

std::optional<RouterSession::Clock::time_point> Swp08Session::NextDeadline() const
{
    // While a request is pending Tick sends no keep-alive, so the ACK's deadline replaces that
    // one.
    Clock::time_point due = pending_ ? pending_->due : lastAsked_ + timings_.keepAliveEvery;
    if (namesEvery_.count() > 0)
        due = std::min(due, nextNames_);
    return due;
}
