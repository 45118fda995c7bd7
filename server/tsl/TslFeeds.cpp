/*
 * Keeps the latest feed of each slot under one lock: Fed stores or replaces it, Ended marks it as
 * over, and Of hands out a copy.
 */
#include "server/tsl/TslFeeds.h"

std::optional<LabelFeed> TslFeeds::Of(int slot) const
{
    std::lock_guard lock(mutex_);
    const auto feed = feeds_.find(slot);
    return feed == feeds_.end() ? std::nullopt : std::optional(feed->second);
}

void TslFeeds::Fed(int slot, LabelFeed feed)
{
    std::lock_guard lock(mutex_);
    const auto [held, first] = feeds_.try_emplace(slot, feed);
    if (first)
        return;
    // A feed that had ended begins anew, even from the same input and display.
    if (held->second.Fed() && held->second.input == feed.input && held->second.display == feed.display)
        feed.since = held->second.since;
    held->second = std::move(feed);
}

void TslFeeds::Ended(int slot, EditOrigin origin, std::chrono::system_clock::time_point when)
{
    std::lock_guard lock(mutex_);
    const auto feed = feeds_.find(slot);
    // The first end stands: later edits change neither its time nor its origin.
    if (feed == feeds_.end() || !feed->second.Fed())
        return;
    feed->second.until = when;
    feed->second.endedBy = origin;
}
