#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// One event of the stream: its number, its name and its data (one line of
// JSON).
struct ServerEvent {
    uint64_t id = 0;
    std::string name;
    std::string data;
};

// The events of the server, numbered in the order they are published, kept
// for the streams to read: the last `keep` of them, so that a reader that
// fell behind learns what it lost. Any thread may publish and read.
class EventHub
{
  public:
    explicit EventHub(size_t keep = 1024);

    // Returns the event's number.
    uint64_t Publish(std::string name, std::string data);
    uint64_t LastId() const;

    struct Batch {
        std::vector<ServerEvent> events; // in order, the first after `after`
        bool lost = false;               // events after `after` are no longer kept
        bool closed = false;             // the hub is closed: the stream ends
    };
    // The events after `after`, once there is one, the hub closes or
    // `timeout` passes (then none).
    Batch Wait(uint64_t after, std::chrono::milliseconds timeout) const;

    // Ends every wait, now and later.
    void Close();

    // Stream readers: at most `limit` at once.
    bool AddReader(size_t limit);
    void RemoveReader();
    size_t Readers() const;

  private:
    Batch Collect(uint64_t after) const;

    const size_t keep_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ServerEvent> events_;
    uint64_t lastId_ = 0;
    bool closed_ = false;
    size_t readers_ = 0;
};

// The event as a Server-Sent Events stream carries it.
std::string FormatEvent(const ServerEvent& event);
