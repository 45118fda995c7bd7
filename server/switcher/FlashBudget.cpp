/*
 * Keeps a refilling allowance of erases for each flash page and turns it into the time until which
 * a write has to wait. Nothing ticks: a bucket stores its level and the moment of the last spend,
 * and a later level is worked out from those two. HoldUntil asks before a write and Ended takes
 * the erases afterwards. The wear figures travel beside the buckets and are the one part behind a
 * mutex.
 */
#include "server/switcher/FlashBudget.h"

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
    // A time earlier than the bucket's own adds nothing, where a negative span would drain it.
    return std::min(double(options_.burst), it->second.level + std::max(0.0, seconds) * perSecond_);
}

FlashBudget::Clock::time_point FlashBudget::AvailableAt(const std::vector<int32_t>& pages, Clock::time_point now) const
{
    std::map<int32_t, int> needed;
    for (int32_t page : pages)
        ++needed[page];
    Clock::time_point at = now;
    for (const auto& [page, count] : needed) {
        // Demand is capped at what a bucket can hold, or such a write would be held for ever. With
        // burst 5, a page listed 3 times and a level of 1.5, the page is 1.5 short and waits 1.5 /
        // perSecond_ seconds.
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
        // The level may fall below zero, since erases are taken whether or not they were waited
        // for; the debt refills first.
        buckets_[page] = {level - double(count), now};
    }
}

EraseBudget::EraseBudget(std::function<FlashWear*()> wear, std::function<Clock::time_point()> now,
                         FlashBudgetOptions options)
    : options_(options), wear_(std::move(wear)), now_(std::move(now))
{
}

FlashBudget* EraseBudget::Budget()
{
    FlashWear* wear = wear_();
    if (!wear)
        return nullptr;
    // Made once: later options or another endurance do not reach it until Forget drops it.
    if (!budget_)
        budget_.emplace(options_, wear->Chip().endurance);
    return &*budget_;
}

std::optional<WritePolicy::TimePoint> EraseBudget::HoldUntil(WriteMode,
                                                             const std::optional<std::vector<int32_t>>& erases)
{
    FlashBudget* budget = Budget();
    if (!budget || !erases)
        return std::nullopt;
    const Clock::time_point now = now_();
    const Clock::time_point at = budget->AvailableAt(*erases, now);
    return at > now ? std::optional(at) : std::nullopt;
}

void EraseBudget::Ended(const WriteReport& report)
{
    if (report.heldUntil)
        return;
    FlashBudget* budget = Budget();
    if (!budget)
        return;
    budget->Spend(report.erases, now_());
    SetFigures(wear_()->Figures());
    if (told_)
        told_();
}

void EraseBudget::Load()
{
    std::optional<WearFigures> figures;
    if (FlashWear* wear = wear_()) {
        wear->LoadLedger(); // the notes of a ledger not to trust come with the next write
        wear->TakeNotes();
        figures = wear->Figures();
    }
    SetFigures(figures);
    if (told_)
        told_();
}

void EraseBudget::Refresh()
{
    if (FlashWear* wear = wear_())
        SetFigures(wear->Figures());
}

void EraseBudget::Forget()
{
    budget_.reset();
    SetFigures(std::nullopt);
}

void EraseBudget::SetFigures(std::optional<WearFigures> figures)
{
    std::lock_guard lock(mutex_);
    figures_ = std::move(figures);
}

std::optional<WearFigures> EraseBudget::Figures() const
{
    std::lock_guard lock(mutex_);
    return figures_;
}
