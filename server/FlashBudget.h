#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

// The server's budget of erases, per page of the flash, that meets a life
// target: a bucket per page holds up to `burst` erases and refills at the
// chip's endurance spread over `lifeYears`. Writes the server starts on its
// own (auto-write, a control system's POST) wait until every page they would
// erase has an erase in its bucket; every erase made (a person's writes and
// the refreshes too) is taken from the buckets. It forgets nothing but is
// kept in memory only: a server started again begins with full buckets.
struct FlashBudgetOptions {
    int burst = 500;       // erases a page may take at once (--flash-burst)
    double lifeYears = 10; // the life the refill rate keeps (--flash-life-years)
};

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
