#pragma once
#include "server/tsl/TslListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class LabelModel;
class ServerStore;

// Router controllers' texts into the labels: each text that a display sends
// sets the text of the slot it feeds (origin "tsl", colour kept). A sender
// repeats its texts every second or so; a text that repeats the last one
// from the same display changes nothing, even when the label was edited
// elsewhere meanwhile, so only a new text from the controller is an edit.
class TslInput
{
  public:
    // `store` (if any) keeps the last text of each display across restarts.
    explicit TslInput(LabelModel& model, ServerStore* store = nullptr);
    ~TslInput();
    TslInput(const TslInput&) = delete;
    TslInput& operator=(const TslInput&) = delete;

    // False with the reason when a port cannot be had.
    bool Start(const TslListenerOptions& options, TslMap map, std::string& error);
    void Stop();

    int UdpPort() const;
    int TcpPort() const;
    TslCounters Counters() const;
    uint64_t Repeats() const { return repeats_; }

  private:
    void Take(const TslText& text);

    LabelModel& model_;
    ServerStore* store_;
    std::unique_ptr<TslListener> listener_;
    std::mutex mutex_;                                     // guards last_
    std::map<std::pair<uint16_t, int>, std::string> last_; // (display, slot): its last text
    std::atomic<uint64_t> repeats_{0};
};
