/*
 * Numbers events, passes them to subscribers and keeps the recent ones for readers who wait.
 * Publish does all three under one mutex, so numbers, subscriber calls and the kept queue share
 * one order; it then wakes the waiters. A reader passes the last number it has seen to Wait and
 * gets shared pointers, which stay valid after the queue drops the events.
 */
#include "server/events/EventHub.h"

KeptEvent::KeptEvent(ServerEvent event) : event_(std::move(event)), bytes_(EventBytes(event_)) {}

const std::string& KeptEvent::Text(const std::function<std::string(const ServerEvent&)>& make) const
{
    // Threads that arrive during the first call wait for it, then share its text.
    std::call_once(made_, [&] { text_ = make(event_); });
    return text_;
}

EventHub::EventHub(size_t keep, size_t keepBytes) : keep_(keep), keepBytes_(keepBytes) {}

uint64_t EventHub::Publish(EventChange change, const std::string& switcher)
{
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++lastId_;
        auto kept = std::make_shared<const KeptEvent>(ServerEvent{id, switcher, std::move(change)});
        for (const Subscriber& subscriber : subscribers_)
            subscriber(kept->Event());
        bytes_ += kept->Bytes();
        events_.push_back(std::move(kept));
        // The newest is always kept, however large.
        while (events_.size() > 1 && (events_.size() > keep_ || bytes_ > keepBytes_)) {
            // Taken off the count before the pop, while the event can still be reached.
            bytes_ -= events_.front()->Bytes();
            events_.pop_front();
        }
    }
    changed_.notify_all();
    return id;
}

void EventHub::Subscribe(Subscriber subscriber)
{
    std::lock_guard lock(mutex_);
    subscribers_.push_back(std::move(subscriber));
}

uint64_t EventHub::LastId() const
{
    std::lock_guard lock(mutex_);
    return lastId_;
}

// The caller holds mutex_.
EventHub::Batch EventHub::Collect(uint64_t after) const
{
    Batch batch;
    batch.closed = closed_;
    if (events_.empty() || after >= lastId_)
        return batch;
    const uint64_t first = events_.front()->Event().id;
    batch.lost = after + 1 < first;
    // Kept numbers have no gaps, so a number gives its index. With 5 to 9 kept, after = 6 starts
    // at index 2, event 7; after = 2 starts at index 0 with lost set, since 3 and 4 are gone.
    for (size_t i = after + 1 > first ? size_t(after + 1 - first) : 0; i < events_.size(); ++i)
        batch.events.push_back(events_[i]);
    return batch;
}

EventHub::Batch EventHub::Wait(uint64_t after, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || lastId_ > after; });
    return Collect(after);
}

void EventHub::Close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventHub::AddReader(size_t limit)
{
    std::lock_guard lock(mutex_);
    // A closed hub takes no new readers.
    if (readers_ >= limit || closed_)
        return false;
    ++readers_;
    return true;
}

void EventHub::RemoveReader()
{
    std::lock_guard lock(mutex_);
    if (readers_ > 0)
        --readers_;
}

size_t EventHub::Readers() const
{
    std::lock_guard lock(mutex_);
    return readers_;
}

size_t EventHub::KeptCount() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

size_t EventHub::KeptBytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}
