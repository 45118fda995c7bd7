#pragma once
#include "router/RouterPeer.h"

#include <deque>

// A router controller's side of one SW-P-08 client's connection. It sends
// nothing until asked. Every frame of the client is answered at once, ACK
// when its packaging (framing, byte count, checksum) is right and NAK when
// not; the answers follow the ACK. Its own frames go one at a time: each
// waits for the client's ACK and is sent again after a NAK or when no ACK
// came within ackWithin, at most maxResends times, then given up.
//
// It answers, for its one matrix and level: Crosspoint Interrogate (1, 129)
// with a tally (3, 131); Crosspoint Connect (2, 130) by making the route,
// which every client is told with Crosspoint Connected (4, 132); the tally
// dump request (21) with dumps in the byte form (22) while every number is
// below 192 and in the word form (23) above, the extended request (149) with
// the extended dump (151), each split into messages of at most 128 and 64
// tallies; the names requests (100, 102, and 228, 230; also 100 and 102
// without their matrix byte) with names of the length asked (the longest
// 32), padded with spaces, split into messages of namesPerMessage names (by
// default as many as 128 bytes hold); the protocol implementation request
// (97) with the list of what it answers (98). A renaming is not told: the
// client must ask again. Requests for another matrix or level get the ACK
// and nothing more.

struct Swp08RouterSettings {
    int matrix = 0;
    int level = 0;
    int namesPerMessage = 0; // 0: as many as 128 bytes hold
    std::chrono::milliseconds ackWithin{1000};
    int maxResends = 5;
};

class Swp08Peer final : public RouterPeer
{
  public:
    explicit Swp08Peer(Swp08RouterSettings settings = {}) : settings_(settings) {}

    void Connected(const RouterTable& table, Clock::time_point now, PeerOutput& out) override;
    void Received(std::span<const uint8_t> bytes, RouterTable& table, Clock::time_point now, PeerOutput& out) override;
    void Tell(const RouterTable& table, const RouterChanges& changes, Clock::time_point now, PeerOutput& out) override;
    void Tick(Clock::time_point now, PeerOutput& out) override;
    std::optional<Clock::time_point> NextDeadline() const override;

  private:
    void Frame(RouterTable& table, PeerOutput& out);
    void Refuse(PeerOutput& out);
    void Request(const std::vector<uint8_t>& data, RouterTable& table, PeerOutput& out);
    void Dump(const RouterTable& table, bool extended);
    void Names(const RouterTable& table, bool sources, bool extended, int lengthCode);
    void Queue(const std::vector<uint8_t>& data);
    void Release(Clock::time_point now, PeerOutput& out);
    void Answered(bool acknowledged, Clock::time_point now, PeerOutput& out);

    struct Awaiting {
        std::string frame;
        Clock::time_point due;
        int resends = 0;
    };

    Swp08RouterSettings settings_;
    bool inFrame_ = false;
    bool dle_ = false;
    std::vector<uint8_t> raw_; // the frame begun, DLEs single
    std::deque<std::string> queue_;
    std::optional<Awaiting> awaiting_;
};
