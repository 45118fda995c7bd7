/*
 * Keeps a router's labels and routes from the bytes of its connection, and decides when a PING
 * goes out and when the router counts as lost. Received feeds the decoder, adds up its counts and
 * hands each finished block to Take, which changes state_ at once and, until the dump is whole,
 * fills fresh_ beside it. Tick sends and times out, at the moments NextDeadline names. Connected
 * has to run before the first bytes of a new connection, since it resets the decoder, the dump and
 * the timers.
 */
#include "server/routers/videohub/VideohubSession.h"

void VideohubSession::Connected(Clock::time_point now, Output& out)
{
    (void)out; // the router speaks first
    // state_ is not reset here: the names of the last connection stay readable until the new dump
    // replaces them.
    decoder_ = VideohubDecoder();
    fresh_ = RouterState();
    dumpSeen_ = 0;
    dumpWhole_ = false;
    nextPing_ = now + timings_.keepAliveEvery;
    pingAnswerDue_.reset();
}

void VideohubSession::Disconnected()
{
    VideohubDecoded decoded;
    // Only the counts of what Finish yields are used, so a block cut off by the end is counted but
    // never reaches state_.
    decoder_.Finish(decoded);
    Count(decoded);
    pingAnswerDue_.reset();
}

void VideohubSession::Received(std::span<const uint8_t> bytes, Clock::time_point now, Output& out)
{
    (void)now;
    counters_.bytesReceived += bytes.size();
    VideohubDecoded decoded;
    decoder_.Feed(bytes, decoded);
    Count(decoded);
    const RouterState before = state_;
    for (const VideohubBlock& block : decoded.blocks)
        Take(block, out);
    // The whole state is compared, so a label sent again unchanged is no change, while one that
    // vanishes when the dump completes is. A true set earlier in out stays.
    out.changed = out.changed || state_ != before;
}

void VideohubSession::Count(const VideohubDecoded& decoded)
{
    counters_.skipped += decoded.skippedBlocks;
    for (size_t i = 0; i < RouterDropKinds; ++i)
        counters_.dropped[i] += decoded.drops[i];
}

void VideohubSession::Take(const VideohubBlock& block, Output& out)
{
    ++counters_.taken;
    out.heard = true;
    auto labels = [&](std::map<int, std::string> RouterState::*names, unsigned part) {
        for (const auto& [index, label] : block.labels) {
            (state_.*names)[index] = label;
            if (!dumpWhole_)
                (fresh_.*names)[index] = label;
        }
        // Set even when the block had no lines, so an empty block still completes its part of the
        // dump.
        dumpSeen_ |= part;
    };
    switch (block.kind) {
    case VideohubBlockKind::Preamble: version_ = block.version; break;
    case VideohubBlockKind::Device:
        present_ = block.DevicePresent();
        // A device block without a model line keeps the model known so far.
        if (!block.model.empty())
            model_ = block.model;
        break;
    case VideohubBlockKind::InputLabels: labels(&RouterState::inputNames, DumpInputs); break;
    case VideohubBlockKind::OutputLabels: labels(&RouterState::outputNames, DumpOutputs); break;
    case VideohubBlockKind::OutputRouting:
        for (const auto& [output, input] : block.routes) {
            state_.routes[output] = input;
            if (!dumpWhole_)
                fresh_.routes[output] = input;
        }
        dumpSeen_ |= DumpRoutes;
        break;
    case VideohubBlockKind::Ack:
    case VideohubBlockKind::Nak:
        // Only PINGs are sent: whatever answer comes is the last one's.
        if (block.kind == VideohubBlockKind::Nak)
            ++counters_.naksReceived;
        pingAnswerDue_.reset();
        break;
    case VideohubBlockKind::Other: break; // the decoder skips them
    }
    // The parts may come in any order: 1 | 2 | 4 makes 7. After that, blocks change state_ alone.
    if (!dumpWhole_ && dumpSeen_ == DumpWhole) {
        // The dump is whole: what it did not name is gone from the router.
        state_ = std::move(fresh_);
        fresh_ = RouterState();
        dumpWhole_ = true;
    }
}

void VideohubSession::Tick(Clock::time_point now, Output& out)
{
    if (pingAnswerDue_ && now >= *pingAnswerDue_) {
        out.lost = "no ACK to PING within " + std::to_string(timings_.keepAliveAnswer.count()) + " ms";
        pingAnswerDue_.reset();
        return;
    }
    // One PING is outstanding at most. The interval runs from the sending, so if nextPing_ passes
    // during the wait, the next PING goes out on the first Tick after the answer.
    if (!pingAnswerDue_ && now >= nextPing_) {
        out.send += VideohubPing();
        ++counters_.keepAlives;
        pingAnswerDue_ = now + timings_.keepAliveAnswer;
        nextPing_ = now + timings_.keepAliveEvery;
    }
}

std::optional<RouterSession::Clock::time_point> VideohubSession::NextDeadline() const
{
    // While an answer is due Tick ignores nextPing_, so only the answer's deadline is worth waking
    // for.
    return pingAnswerDue_ ? *pingAnswerDue_ : nextPing_;
}

void VideohubSession::Describe(RouterStatus& status) const
{
    status.version = version_;
    status.model = model_;
    status.devicePresent = present_;
}
