/*
 * Keeps a bounded queue of numbered events under one mutex. Publishing appends and wakes the
 * waiting readers; each reader keeps its own cursor and passes it to Wait, so reading removes
 * nothing and an event leaves only when newer ones push it out.
 */
#include "server/EventHub.h"

EventHub::EventHub(size_t keep) : keep_(keep) {}

uint64_t EventHub::Publish(std::string name, std::string data)
{
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++lastId_;
        events_.push_back({id, std::move(name), std::move(data)});
        while (events_.size() > keep_)
            events_.pop_front();
    }
    changed_.notify_all();
    return id;
}

uint64_t EventHub::LastId() const
{
    std::lock_guard lock(mutex_);
    return lastId_;
}

// The caller holds the mutex. The kept ids are consecutive, so the start is found by subtraction:
// with 5 to 9 kept, `after` 6 starts at index 2 (id 7), while `after` 3 starts at index 0 with
// `lost` set, because 4 is gone.
EventHub::Batch EventHub::Collect(uint64_t after) const
{
    Batch batch;
    batch.closed = closed_;
    if (events_.empty() || after >= lastId_)
        return batch;
    const uint64_t first = events_.front().id;
    batch.lost = after + 1 < first;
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

std::string FormatEvent(const ServerEvent& event)
{
    return "id: " + std::to_string(event.id) + "\nevent: " + event.name + "\ndata: " + event.data + "\n\n";
}
