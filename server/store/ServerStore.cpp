/*
 * Keeps one SQLite connection and, in a map, the per-switcher parts that share it and its mutex.
 * Open checks the schema version, sets the journal mode, migrates, then loads the clock and the
 * parts left from an earlier open; that order matters. Close shuts the connection but keeps the
 * parts, so pointers from Switcher outlast it. Backup and Replace run the same page copy in
 * opposite directions, and Replace then reloads what memory mirrors.
 */
#include "server/store/ServerStore.h"

#include <sqlite3.h>

#include <filesystem>

ServerStore::~ServerStore()
{
    Close();
}

Outcome ServerStore::Open(const std::string& path, StoreSync sync)
{
    std::lock_guard lock(connection_.mutex);
    path_ = path;
    // A bare file name has an empty parent and needs no check. SQLite creates a missing file, but
    // not a missing directory.
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!directory.empty() && !std::filesystem::is_directory(directory, error))
        return Failure{FailureKind::Failed,
                       "the state directory " + directory.string() +
                           " does not exist; create it (it holds the database and the wear ledgers) or name another "
                           "with --state-dir"};
    std::string why;
    if (!connection_.db.Open(path, true, why))
        return Failure{FailureKind::Failed, why};
    // Anything that fails from here on closes the database again.
    const auto fail = [&](const std::string& reason) {
        connection_.db.Close();
        return Failure{FailureKind::Failed, reason};
    };
    // Read before the journal mode is set: switching to WAL writes to the file, and a database of
    // a newer schema must stay as it was.
    const std::optional<int64_t> version = StoreSchemaOf(connection_.db, path, why);
    if (!version || *version > StoreSchemaVersion)
        return fail(why);
    std::string mode;
    {
        SqliteStatement wal(connection_.db, "PRAGMA journal_mode=WAL");
        if (wal.Step())
            mode = wal.Text(0);
    }
    if (mode != "wal")
        return fail(path + ": the write-ahead log cannot be used (" + connection_.db.Error() + ")");
    if (!connection_.db.Execute(sync == StoreSync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
                                why) ||
        !Migrate(why) || !connection_.db.Execute("PRAGMA foreign_keys = ON", why) || !connection_.LoadClock(why))
        return fail(path + ": " + why);
    for (auto& [name, part] : switchers_)
        if (!part->Load(why))
            return fail(path + ": " + why);
    return {};
}

// The step at index n leads from version n to n + 1: a file at 1 would need steps 1 and 2 to reach
// 3. Each step has its own transaction, so a failure rolls back that step alone and earlier ones
// stay committed.
bool ServerStore::Migrate(std::string& why)
{
    const std::optional<int64_t> version = connection_.db.QueryInt("PRAGMA user_version", why);
    if (!version)
        return false;
    const std::vector<std::string>& steps = SchemaSteps();
    for (int64_t step = *version; step < StoreSchemaVersion; ++step) {
        SqliteTransaction transaction(connection_.db);
        if (!connection_.db.Execute(steps[size_t(step)], why) || !transaction.Commit(why)) {
            why = "the schema could not be brought from version " + std::to_string(step) + " to " +
                  std::to_string(step + 1) + ": " + why;
            return false;
        }
    }
    return true;
}

void ServerStore::Close()
{
    std::lock_guard lock(connection_.mutex);
    connection_.db.Close();
}

bool ServerStore::IsOpen() const
{
    std::lock_guard lock(connection_.mutex);
    return connection_.db.IsOpen();
}

void ServerStore::SetLog(Log log)
{
    std::lock_guard lock(connection_.mutex);
    connection_.log = std::move(log);
}

void ServerStore::SetClock(Clock clock)
{
    std::lock_guard lock(connection_.mutex);
    connection_.now = std::move(clock);
}

// The map owns each part through a unique_ptr, so a returned pointer stays valid while other
// switchers are added.
Result<SwitcherStore*> ServerStore::Switcher(const std::string& name, const std::string& layout)
{
    std::lock_guard lock(connection_.mutex);
    if (!connection_.db.IsOpen())
        return Failure{FailureKind::Failed, "the database is not open"};
    const auto found = switchers_.find(name);
    if (found != switchers_.end()) {
        if (found->second->Layout() == layout)
            return found->second.get();
        return Failure{FailureKind::Conflict, "the switcher \"" + name + "\" has the slot layout " +
                                                  found->second->Layout() + ", not " + layout};
    }
    // Stored only once Load has succeeded, so a failed attempt leaves no entry and a later call
    // starts afresh.
    std::unique_ptr<SwitcherStore> part(new SwitcherStore(connection_, name, layout));
    if (std::string why; !part->Load(why))
        return Failure{FailureKind::Failed, why};
    return switchers_.emplace(name, std::move(part)).first->second.get();
}

std::vector<std::string> ServerStore::Switchers() const
{
    std::lock_guard lock(connection_.mutex);
    std::vector<std::string> names;
    if (!connection_.db.IsOpen())
        return names;
    SqliteStatement rows(connection_.db, "SELECT name FROM switchers ORDER BY name");
    while (rows.Step())
        names.push_back(rows.Text(0));
    return names;
}

int64_t ServerStore::Prune(int days)
{
    std::lock_guard lock(connection_.mutex);
    connection_.keepDays = days;
    return connection_.Prune();
}

std::vector<std::string> ServerStore::Warnings() const
{
    std::lock_guard lock(connection_.mutex);
    std::vector<std::string> warnings;
    if (!connection_.db.IsOpen())
        return warnings;
    if (std::string clock = connection_.ClockWarning(connection_.Now()); !clock.empty())
        warnings.push_back(std::move(clock));
    if (!backupWarning_.empty())
        warnings.push_back(backupWarning_);
    // The shift divides by 1,048,576 and rounds down, so 3,670,016 bytes would print as 3 MiB; the
    // comparison uses exact bytes.
    if (const int64_t bytes = SizeBytes(); bytes > MaxDatabaseBytes)
        warnings.push_back("the database holds " + std::to_string(bytes >> 20) + " MiB, more than a restore takes (" +
                           std::to_string(MaxDatabaseBytes >> 20) +
                           " MiB): its backups cannot be restored; keep fewer days of the audit and history "
                           "(--audit-days)");
    return warnings;
}

void ServerStore::SetBackupWarning(const std::string& warning)
{
    std::lock_guard lock(connection_.mutex);
    backupWarning_ = warning;
}

int64_t ServerStore::Generation() const
{
    std::lock_guard lock(connection_.mutex);
    return connection_.clock.generation;
}

int64_t ServerStore::RowsChanged() const
{
    std::lock_guard lock(connection_.mutex);
    return connection_.db.IsOpen() ? connection_.db.TotalChanges() : 0;
}

// A file whose size cannot be read adds nothing, as when no write-ahead log exists.
int64_t ServerStore::SizeBytes() const
{
    std::error_code error;
    int64_t bytes = 0;
    for (const std::string& file : {path_, path_ + "-wal"}) {
        const auto size = std::filesystem::file_size(file, error);
        if (!error)
            bytes += int64_t(size);
    }
    return bytes;
}

namespace
{
// Every page of `from` into `to`, in steps, while others may write `from`.
bool CopyDatabase(sqlite3* from, sqlite3* to, std::string& why)
{
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) {
        why = sqlite3_errmsg(to);
        return false;
    }
    // SQLITE_OK means pages remain: 1000 pages take three steps of 256 and a fourth of 232, which
    // returns SQLITE_DONE. Busy and locked are tried again; another error ends the loop.
    int result = SQLITE_OK;
    // A step of 256 pages, then a pause for the writers: bounded by the
    // database's size, each step by the busy timeout.
    while ((result = sqlite3_backup_step(backup, 256)) == SQLITE_OK || result == SQLITE_BUSY || result == SQLITE_LOCKED)
        sqlite3_sleep(5);
    // Needed on success and failure alike: it frees the backup and rolls back an unfinished copy
    // in the destination.
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE) {
        why = sqlite3_errstr(result);
        return false;
    }
    return true;
}
} // namespace

// Holds the mutex until the copy ends, so other calls that take it wait. A database already at the
// target is overwritten.
Outcome ServerStore::Backup(const std::string& file)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection target;
    std::string why;
    if (!target.Open(file, true, why))
        return Failure{FailureKind::Failed, why};
    if (!CopyDatabase(connection_.db.Handle(), target.Handle(), why))
        return Failure{FailureKind::Failed, file + ": " + why};
    return {};
}

Outcome ServerStore::Replace(const std::string& file)
{
    std::lock_guard lock(connection_.mutex);
    SqliteConnection from;
    std::string why;
    // Opened without create, so a wrong path fails here instead of making an empty database that
    // would replace the live contents.
    if (!from.Open(file, false, why))
        return Failure{FailureKind::Failed, why};
    // Saved before the copy, because LoadClock then reads the file's number. Live 40 and file 25
    // give 41; live 40 and file 52 give 53.
    const int64_t generation = connection_.clock.generation;
    if (!CopyDatabase(from.Handle(), connection_.db.Handle(), why) || !connection_.LoadClock(why))
        return Failure{FailureKind::Failed, why};
    // A later generation than either: the restored contents are a change
    // (a daily copy of the file's generation is not a copy of them).
    connection_.clock.generation = std::max(connection_.clock.generation, generation) + 1;
    SqliteStatement save(connection_.db, "UPDATE store_state SET generation = ?1 WHERE id = 1");
    if (!save.Bind(1, connection_.clock.generation).Run())
        return Failure{FailureKind::Failed, connection_.db.Error()};
    for (auto& [name, part] : switchers_)
        if (!part->Load(why))
            return Failure{FailureKind::Failed, why};
    return {};
}
