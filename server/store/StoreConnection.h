#pragma once
// What the store and every switcher's part of it share: the one connection
// to the database, the mutex that guards it (and every part's mirror of its
// labels), the wall clock the entries are dated by, and the retention clock
// with the retention it drives. Within the store only: ServerStore owns it,
// each SwitcherStore uses it.
//
// The retention clock: every audit entry and write carries its reading,
// which moves with the wall clock from one entry to the next, but counts a
// gap of more than MaxCountedGapMs as that much (a clock set ahead makes
// nothing look old) and a step back as none; entries go once the clock has
// moved the retention's days past them. A wall clock earlier than the newest
// entry stops the removal, with a warning.
#include "server/store/Sqlite.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

inline constexpr int DefaultAuditDays = 400;
// A wall clock this much earlier than the newest entry is said to be wrong
// (a step back of a few seconds is the time service's, not a fault).
inline constexpr int64_t ClockBehindToleranceMs = 60 * 1000;

struct RetentionClock {
    int64_t retention = 0; // the retention clock's reading at the newest entry
    int64_t last = 0;      // the wall clock at the newest entry
    int64_t newest = 0;    // the latest wall time of any entry
    int64_t generation = 0;
};

class StoreConnection
{
  public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::function<int64_t()>; // the wall clock, milliseconds since the epoch

    mutable std::mutex mutex;
    mutable SqliteConnection db;
    RetentionClock clock;
    Clock now; // none: NowMs
    Log log;   // none: nowhere
    int keepDays = DefaultAuditDays;

    // The rest with the mutex held.
    int64_t Now() const;
    // The clock as store_state holds it (made of the entries when the row is missing).
    bool LoadClock(std::string& why);
    // Removes what the retention clock has moved past by more than
    // keepDays, unless the wall clock is earlier than the newest entry (said
    // once in the log while it lasts); the number removed.
    int64_t Prune();
    // After a write: Prune when the last was an hour ago or more.
    void PruneIfDue();
    // What a wall clock earlier than the newest entry means; empty when it is not.
    std::string ClockWarning(int64_t now) const;

  private:
    std::chrono::steady_clock::time_point prunedAt_{};
    bool pruneHeldSaid_ = false;
};

// A write transaction of the store: begun when made, rolled back unless
// committed. The entries it makes take their retention clock reading from
// Stamp; its commit saves the clock and, when it changed anything, one more
// generation. With the connection's mutex held.
class StoreTransaction
{
  public:
    explicit StoreTransaction(StoreConnection& connection);
    bool Began() const { return transaction_.Began(); }

    // The reading for an entry made at `now` (the wall clock): the clock
    // moves by the time since the newest entry, at most MaxCountedGapMs, and
    // not at all when the wall clock went back.
    int64_t Stamp(int64_t now);
    bool Commit(std::string& why);

  private:
    StoreConnection& connection_;
    SqliteTransaction transaction_;
    RetentionClock clock_;
    int64_t changes_;
};
