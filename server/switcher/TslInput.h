#pragma once
#include "platform/Result.h"
#include "server/tsl/TslFeeds.h"
#include "server/tsl/TslListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

class LabelModel;
class SwitcherStore;

// A switcher an input feeds the texts of one 5.0 screen (and those for
// every screen).
struct TslScreenFeed {
    uint16_t screen = 0;
    LabelModel* target = nullptr;
    SwitcherStore* store = nullptr;
};

// One input as the server runs it: a listener, its map, and the labels it feeds.
struct TslInputConfig {
    std::string name;
    TslListenerOptions listen;
    TslMap map;
    // The labels its texts set, and where its last texts are kept; null:
    // the TslInput's own.
    LabelModel* target = nullptr;
    SwitcherStore* store = nullptr;
    std::string device; // the switcher's name its settings give (empty: the server's one)
    // Not empty: each text goes to the switcher of its screen instead (a
    // text for every screen to each of them); `target` and `store` unused.
    std::vector<TslScreenFeed> screens;
};

// Router controllers' texts into the labels: each text that a display sends
// sets the text of the slot it feeds (origin "tsl", colour kept). A sender
// repeats its texts every second or so; a text that repeats the last one
// from the same display of the same input changes nothing, even when the
// label was edited elsewhere meanwhile, so only a new text from the
// controller is an edit. The text of another input is no repeat.
//
// It keeps, for each label document it feeds, which input and display named
// each label (TslFeeds), and gives them to the document's model for the
// labels' JSON; it hears every change of a text there, so that an edit by
// other means ends the feed. A label that holds, at the start, the last text
// an input sent its display before the restart is fed by it.
class TslInput
{
  public:
    // `store` (if any) keeps the last text of each display of each input
    // across restarts, by the input's name: a text an input sent before the
    // restart is a repeat for that input alone.
    explicit TslInput(LabelModel& model, SwitcherStore* store = nullptr);
    ~TslInput();
    TslInput(const TslInput&) = delete;
    TslInput& operator=(const TslInput&) = delete;

    // Starts every input, or none: Unavailable with the reason (the input
    // named) when a port cannot be had.
    Outcome Start(std::vector<TslInputConfig> inputs);
    // The one-input form, named "tsl".
    Outcome Start(const TslListenerOptions& options, TslMap map);
    void Stop();

    // The first input's of that transport; -1 without one.
    int UdpPort() const;
    int TcpPort() const;
    // Every input's state, in the order they were given.
    std::vector<TslInputStatus> Status() const;
    // All the inputs' counters together.
    TslCounters Counters() const;
    uint64_t Repeats() const;

  private:
    struct Running;
    struct Target;
    struct Feed;
    // The texts of one datagram or read, each to the documents it feeds.
    void Take(Running& input, std::span<const TslText> texts);
    // Those of one document: what is new in one edit (so in one write), then
    // kept in the store; a repeat changes nothing.
    void TakeFor(Running& input, size_t feed, const std::vector<const TslText*>& texts);
    // The document of `model`, its feeds given to it and its edits heard.
    Target& TargetOf(LabelModel& model);
    // Every document let go: its model without feeds, its edits no longer heard.
    void Release();

    LabelModel& model_;
    SwitcherStore* store_;
    std::vector<std::unique_ptr<Target>> targets_;
    std::vector<std::unique_ptr<Running>> inputs_;
    std::mutex mutex_; // guards last_
    // (input, feed, display, slot): its last text, also as the store kept it
    std::map<std::tuple<int, size_t, uint16_t, int>, std::string> last_;
};
