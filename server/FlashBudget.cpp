/*
 * Limits erases with a token bucket per flash page. A bucket stores a level and the time it was
 * set, and Level works out the refill on demand, so no timer runs.
 */
#include "server/FlashBudget.h"

#include <algorithm>

namespace
{
constexpr double SecondsPerYear = 365.25 * 24 * 3600;
}

FlashBudget::FlashBudget(FlashBudgetOptions options, int32_t endurance)
    : options_(options), perSecond_(double(endurance) / (options.lifeYears * SecondsPerYear))
{
}

double FlashBudget::Level(int32_t page, Clock::time_point now) const
{
    const auto it = buckets_.find(page);
    if (it == buckets_.end())
        return options_.burst;
    const double seconds = std::chrono::duration<double>(now - it->second.at).count();
    return std::min(double(options_.burst), it->second.level + std::max(0.0, seconds) * perSecond_);
}

FlashBudget::Clock::time_point FlashBudget::AvailableAt(const std::vector<int32_t>& pages, Clock::time_point now) const
{
    std::map<int32_t, int> needed;
    for (int32_t page : pages)
        ++needed[page];
    Clock::time_point at = now;
    for (const auto& [page, count] : needed) {
        // Capped at the burst, the most a bucket can hold: a page listed 600 times with a burst of
        // 500 waits for a full bucket, not forever.
        const double missing = std::min(count, options_.burst) - Level(page, now);
        if (missing > 0)
            at = std::max(at, now + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(missing / perSecond_)));
    }
    return at;
}

void FlashBudget::Spend(const std::map<int32_t, uint32_t>& erases, Clock::time_point now)
{
    for (const auto& [page, count] : erases) {
        const double level = Level(page, now);
        // The level may go below zero: 20 erases from level 5 leave -15, refilled before the page
        // is available again.
        buckets_[page] = {level - double(count), now};
    }
}
