/*
 * Keeps the retention clock in step with the store_state row and deletes the audit entries and
 * writes it has left behind. A transaction works on its own copy of the clock: Stamp moves the
 * copy, Commit saves it in the same database transaction as the entries and only then hands it to
 * the connection, so a rollback leaves both row and memory as they were. Pruning runs in such a
 * transaction too, after the wall clock is checked against the newest entry.
 */
#include "server/store/StoreConnection.h"

#include "server/store/StoreSchema.h"
#include "server/store/StoreTime.h"

#include <sqlite3.h>

#include <algorithm>

namespace
{
constexpr int64_t DayMs = int64_t(24) * 3600 * 1000;
// After a write the retention is applied again when it was last this long ago.
constexpr auto PruneEvery = std::chrono::hours(1);
} // namespace

int64_t StoreConnection::Now() const
{
    return now ? now() : NowMs();
}

bool StoreConnection::LoadClock(std::string& why)
{
    // The second attempt reads the row the first one had made; if there is still none, the load
    // fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            SqliteStatement row(db, "SELECT retention, last_time, newest_time, generation FROM store_state "
                                    "WHERE id = 1");
            if (row.Step()) {
                clock = {row.Int(0), row.Int(1), row.Int(2), row.Int(3)};
                return true;
            }
        }
        // A database without the row (a file restored) makes it of its entries.
        if (!db.Execute(ClockOfTheEntries, why))
            break;
    }
    why = "its retention clock cannot be read (" + db.Error() + ")";
    return false;
}

std::string StoreConnection::ClockWarning(int64_t at) const
{
    if (at + ClockBehindToleranceMs >= clock.newest)
        return {};
    return "the clock reads " + IsoTimeMs(at) + ", earlier than the newest entry of the audit and history (" +
           IsoTimeMs(clock.newest) +
           "): nothing is removed from them until the clock has passed it (the clock is wrong, or was ahead when "
           "that entry was made)";
}

int64_t StoreConnection::Prune()
{
    if (!db.IsOpen())
        return 0;
    // Noted before the checks, so a held or failed removal also waits an hour for its next try.
    prunedAt_ = std::chrono::steady_clock::now();
    if (const std::string warning = ClockWarning(Now()); !warning.empty()) {
        if (!pruneHeldSaid_ && log)
            log("warning: " + warning);
        pruneHeldSaid_ = true;
        return 0;
    }
    pruneHeldSaid_ = false;
    const int64_t before = clock.retention - int64_t(keepDays) * DayMs;
    int64_t removed = 0;
    StoreTransaction transaction(*this);
    for (const char* sql : {"DELETE FROM audit WHERE retention < ?1", "DELETE FROM writes WHERE retention < ?1"}) {
        SqliteStatement remove(db, sql);
        // Returning here drops the transaction, which undoes an earlier DELETE as well.
        if (!remove.Bind(1, before).Run())
            return 0;
        removed += sqlite3_changes(db.Handle());
    }
    std::string why;
    return transaction.Commit(why) ? removed : 0;
}

void StoreConnection::PruneIfDue()
{
    if (std::chrono::steady_clock::now() - prunedAt_ > PruneEvery)
        Prune();
}

StoreTransaction::StoreTransaction(StoreConnection& connection)
    : connection_(connection), transaction_(connection.db), clock_(connection.clock),
      changes_(connection.db.TotalChanges())
{
}

int64_t StoreTransaction::Stamp(int64_t now)
{
    // With `last` at 5000, an entry at 7000 adds 2000 (or the cap, if lower) and one at 4000 adds
    // 0; `last` follows the clock back, `newest` does not.
    clock_.retention += std::clamp<int64_t>(now - clock_.last, 0, MaxCountedGapMs);
    clock_.last = now;
    clock_.newest = std::max(clock_.newest, now);
    return clock_.retention;
}

bool StoreTransaction::Commit(std::string& why)
{
    SqliteConnection& db = connection_.db;
    // Compared before the UPDATE below, which would itself count as a change.
    if (db.TotalChanges() != changes_) {
        ++clock_.generation;
        SqliteStatement save(db, "UPDATE store_state SET retention = ?1, last_time = ?2, newest_time = ?3, "
                                 "generation = ?4 WHERE id = 1");
        if (!save.Bind(1, clock_.retention)
                 .Bind(2, clock_.last)
                 .Bind(3, clock_.newest)
                 .Bind(4, clock_.generation)
                 .Run()) {
            why = db.Error();
            return false;
        }
    }
    if (!transaction_.Commit(why))
        return false;
    connection_.clock = clock_;
    return true;
}
