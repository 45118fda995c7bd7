#pragma once
#include "flash/FlashWear.h"
#include "labels/flows/WriteFlow.h"
#include "server/events/DeviceState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// The server's budget of erases, per page of the flash, that meets a life
// target: a bucket per page holds up to `burst` erases and refills at the
// chip's endurance spread over `lifeYears`. Writes the server starts on its
// own (auto-write, a control system's POST) wait until every page they would
// erase has an erase in its bucket; every erase made (a person's writes and
// the refreshes too) is taken from the buckets. It forgets nothing but is
// kept in memory only: a server started again begins with full buckets.
class FlashBudget
{
  public:
    using Clock = std::chrono::steady_clock;

    FlashBudget(FlashBudgetOptions options, int32_t endurance);

    // When every page of `pages` (a page once for each erase) has an erase
    // in its bucket: `now` when they all have.
    Clock::time_point AvailableAt(const std::vector<int32_t>& pages, Clock::time_point now) const;
    // Erases made, by page.
    void Spend(const std::map<int32_t, uint32_t>& erases, Clock::time_point now);
    // Erases a bucket gains per hour.
    double RefillPerHour() const { return perSecond_ * 3600; }
    const FlashBudgetOptions& Options() const { return options_; }

  private:
    struct Bucket {
        double level;
        Clock::time_point at;
    };
    double Level(int32_t page, Clock::time_point now) const;

    FlashBudgetOptions options_;
    double perSecond_;
    std::map<int32_t, Bucket> buckets_; // pages without one hold a full bucket
};

// The budget as a write's policy and observer, for one device: asked before
// a write the server starts on its own erases anything (HoldUntil), it
// holds the write while a page it would erase has no erase in its bucket;
// told of every write's end, it takes the erases the write made from the
// buckets, and the wear's figures as they stand then (what the device shows
// of its flash). The buckets are made at the first recognised chip's
// endurance, and forgotten with the device (Forget). The worker's thread
// calls everything but Figures, which any thread may.
class EraseBudget : public WritePolicy, public WriteObserver
{
  public:
    using Clock = FlashBudget::Clock;

    // `wear`: the device's wear, none without a recognised chip; `now`: the clock.
    explicit EraseBudget(std::function<FlashWear*()> wear, std::function<Clock::time_point()> now = Clock::now,
                         FlashBudgetOptions options = {});
    // Before the first write.
    void SetOptions(const FlashBudgetOptions& options) { options_ = options; }
    // Told when a write's end or the device's coming gave new figures (on
    // the worker's thread, before the write is said to have ended).
    void OnFigures(std::function<void()> told) { told_ = std::move(told); }

    std::optional<TimePoint> HoldUntil(WriteMode mode, const std::optional<std::vector<int32_t>>& erases) override;
    void Ended(const WriteReport& report) override;

    // The device came (back): its ledger read again, and its figures.
    void Load();
    // The figures again (the last 24 hours move on).
    void Refresh();
    // Another device: its buckets and figures are not this one's.
    void Forget();

    std::optional<WearFigures> Figures() const;
    const FlashBudgetOptions& Options() const { return options_; }

  private:
    FlashBudget* Budget();
    void SetFigures(std::optional<WearFigures> figures);

    FlashBudgetOptions options_;
    std::function<FlashWear*()> wear_;
    std::function<Clock::time_point()> now_;
    std::function<void()> told_;
    std::optional<FlashBudget> budget_; // from the first recognised chip
    mutable std::mutex mutex_;          // guards figures_
    std::optional<WearFigures> figures_;
};
