#pragma once
#include "server/routers/FollowMap.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// What a label that follows a router is marked with: which router and port
// it follows, which input it names now, and what of that name it cannot show.
struct LabelFollow {
    std::string router; // as its settings spell it
    FollowKind kind = FollowKind::Destination;
    int port = 0;           // the destination or the input followed, 0-based
    int input = -1;         // the input whose name the label shows, 0-based; -1 while the router has not said
    bool shortName = false; // the map's short name is shown in place of the router's
    std::string cut;        // what the label does not show of its text; empty when it fits
    // When the router last named the label; none before it has.
    std::optional<std::chrono::system_clock::time_point> since;

    bool operator==(const LabelFollow&) const = default;
};

// The marks of one label document, slot by slot: set by the router follow
// that drives the document and read for the labels' JSON and the refusal of
// a hand edit, under the document's model lock; its own lock is taken last.
// No sockets, no clock: the times come in.
class FollowMarks
{
  public:
    std::optional<LabelFollow> Of(int slot) const;
    // Every slot of the map marked as following, nothing named yet.
    void Reset(const FollowMap& map);
    // `slot` (of the map) named by its router: input, short name, cut and time.
    void Named(int slot, int input, bool shortName, std::string cut, std::chrono::system_clock::time_point when);

  private:
    mutable std::mutex mutex_;
    std::map<int, LabelFollow> marks_;
};

// "router studio-hub, destination 23" (or "input 5"): a following label's
// source as an operator reads it, the ports numbered as router panels do.
std::string DescribeFollow(const LabelFollow& follow);
