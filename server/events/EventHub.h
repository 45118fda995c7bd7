#pragma once
#include "server/events/ServerEvents.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One event as the hub keeps it for the streams: the value, and the text a
// stream sends of it, made by the first stream that sends it and kept with
// it for the others.
class KeptEvent
{
  public:
    explicit KeptEvent(ServerEvent event);
    const ServerEvent& Event() const { return event_; }
    // The text `make` makes of the event: made at the first call, from any
    // thread, the same text after.
    const std::string& Text(const std::function<std::string(const ServerEvent&)>& make) const;
    // What it is counted as against the hub's bound (EventBytes).
    size_t Bytes() const { return bytes_; }

  private:
    ServerEvent event_;
    size_t bytes_;
    mutable std::once_flag made_;
    mutable std::string text_;
};

// The server's events (ServerEvents.h), numbered in the order they are
// published. The subscribers (the metrics, a protocol) are told each one as
// it is published; the streams read them from what is kept: the last `keep`
// of them, and never more than `keepBytes` of them, so that a reader that
// fell behind learns what it lost. Any thread may publish and read.
class EventHub
{
  public:
    static constexpr size_t KeepEvents = 1024;
    static constexpr size_t KeepBytes = size_t(4) << 20;

    explicit EventHub(size_t keep = KeepEvents, size_t keepBytes = KeepBytes);

    // Numbers the change, tells every subscriber (in the order of the
    // numbers, under the hub's lock: a subscriber publishes nothing and
    // waits for nothing), and keeps it for the streams. Returns its number.
    uint64_t Publish(EventChange change, const std::string& switcher = DefaultSwitcher);
    using Subscriber = std::function<void(const ServerEvent&)>;
    // Told every event published from now on.
    void Subscribe(Subscriber subscriber);
    uint64_t LastId() const;

    struct Batch {
        std::vector<std::shared_ptr<const KeptEvent>> events; // in order, the first after `after`
        bool lost = false;                                    // events after `after` are no longer kept
        bool closed = false;                                  // the hub is closed: the stream ends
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

    // The events kept and the bytes they are counted as.
    size_t KeptCount() const;
    size_t KeptBytes() const;

  private:
    Batch Collect(uint64_t after) const;

    const size_t keep_;
    const size_t keepBytes_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Subscriber> subscribers_;
    std::deque<std::shared_ptr<const KeptEvent>> events_;
    size_t bytes_ = 0; // of the events kept
    uint64_t lastId_ = 0;
    bool closed_ = false;
    size_t readers_ = 0;
};
