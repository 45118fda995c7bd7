#include "server/store/ServerStore.h"

#include "server/store/DatabaseRestore.h"
#include "server/store/StoreSchema.h"
#include "server/store/StoreTransaction.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace
{
constexpr int64_t DayMs = int64_t(24) * 3600 * 1000;
// After a write the retention is applied again when it was last this long ago.
constexpr auto PruneEvery = std::chrono::hours(1);
} // namespace

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string IsoTimeMs(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return text;
}

std::optional<int64_t> ParseIsoTime(const std::string& text)
{
    // A digit where the form has "9", its marks where it has them: a number
    // read as such would also take blanks and signs ("2026- 1-16").
    constexpr std::string_view Date = "9999-99-99", Time = "9999-99-99T99:99:99";
    const auto fits = [&text](std::string_view form) {
        if (text.size() < form.size())
            return false;
        for (size_t i = 0; i < form.size(); ++i)
            if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
                return false;
        return true;
    };
    const auto number = [&text](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
    int fraction = 0;
    std::tm tm{};
    if (text.size() == Date.size()) {
        if (!fits(Date))
            return std::nullopt;
    } else {
        if (!fits(Time))
            return std::nullopt;
        std::string_view rest = std::string_view(text).substr(Time.size());
        if (rest.size() == 5 && rest[0] == '.' && fits(std::string(Time) + ".999")) {
            fraction = number(Time.size() + 1, 3);
            rest.remove_prefix(4);
        }
        if (rest != "Z")
            return std::nullopt;
        tm.tm_hour = number(11, 2);
        tm.tm_min = number(14, 2);
        tm.tm_sec = number(17, 2);
    }
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return std::nullopt;
    const int day = tm.tm_mday, month = tm.tm_mon;
    const std::time_t seconds = timegm(&tm);
    // A day the month does not have (02-31) comes back as one of the next.
    if (tm.tm_mday != day || tm.tm_mon != month)
        return std::nullopt;
    return int64_t(seconds) * 1000 + fraction;
}

ServerStore::Transaction::Transaction(ServerStore& store)
    : store_(store), transaction_(store.db_), clock_(store.clock_), changes_(store.db_.TotalChanges())
{
}

int64_t ServerStore::Transaction::Stamp(int64_t now)
{
    clock_.retention += std::clamp<int64_t>(now - clock_.last, 0, MaxCountedGapMs);
    clock_.last = now;
    clock_.newest = std::max(clock_.newest, now);
    return clock_.retention;
}

bool ServerStore::Transaction::Commit(std::string& why)
{
    if (store_.db_.TotalChanges() != changes_) {
        ++clock_.generation;
        SqliteStatement save(store_.db_, "UPDATE store_state SET retention = ?1, last_time = ?2, newest_time = ?3, "
                                         "generation = ?4 WHERE id = 1");
        if (!save.Bind(1, clock_.retention)
                 .Bind(2, clock_.last)
                 .Bind(3, clock_.newest)
                 .Bind(4, clock_.generation)
                 .Run()) {
            why = store_.db_.Error();
            return false;
        }
    }
    if (!transaction_.Commit(why))
        return false;
    store_.clock_ = clock_;
    return true;
}

ServerStore::~ServerStore()
{
    Close();
}

bool ServerStore::Open(const std::string& path, StoreSync sync, std::string& why)
{
    std::lock_guard lock(mutex_);
    path_ = path;
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!directory.empty() && !std::filesystem::is_directory(directory, error)) {
        why = "the state directory " + directory.string() +
              " does not exist; create it (it holds the database and the wear ledgers) or name another with "
              "--state-dir";
        return false;
    }
    if (!db_.Open(path, true, why))
        return false;
    const std::optional<int64_t> version = StoreSchemaOf(db_, path, why);
    if (!version || *version > StoreSchemaVersion) {
        db_.Close();
        return false;
    }
    std::string mode;
    {
        SqliteStatement wal(db_, "PRAGMA journal_mode=WAL");
        if (wal.Step())
            mode = wal.Text(0);
    }
    if (mode != "wal") {
        why = path + ": the write-ahead log cannot be used (" + db_.Error() + ")";
        db_.Close();
        return false;
    }
    if (!db_.Execute(sync == StoreSync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", why) ||
        !Migrate(why) || !db_.Execute("PRAGMA foreign_keys = ON", why) || !LoadClock(why)) {
        why = path + ": " + why;
        db_.Close();
        return false;
    }
    for (auto& [name, part] : switchers_)
        if (!part->Load(why)) {
            why = path + ": " + why;
            db_.Close();
            return false;
        }
    return true;
}

bool ServerStore::Migrate(std::string& why)
{
    const std::optional<int64_t> version = db_.QueryInt("PRAGMA user_version", why);
    if (!version)
        return false;
    const std::vector<std::string>& steps = SchemaSteps();
    for (int64_t step = *version; step < StoreSchemaVersion; ++step) {
        SqliteTransaction transaction(db_);
        if (!db_.Execute(steps[size_t(step)], why) || !transaction.Commit(why)) {
            why = "the schema could not be brought from version " + std::to_string(step) + " to " +
                  std::to_string(step + 1) + ": " + why;
            return false;
        }
    }
    return true;
}

bool ServerStore::LoadClock(std::string& why)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            SqliteStatement row(db_, "SELECT retention, last_time, newest_time, generation FROM store_state "
                                     "WHERE id = 1");
            if (row.Step()) {
                clock_ = {row.Int(0), row.Int(1), row.Int(2), row.Int(3)};
                return true;
            }
        }
        // A database without the row (a file restored) makes it of its entries.
        if (!db_.Execute(ClockOfTheEntries, why))
            break;
    }
    why = "its retention clock cannot be read (" + db_.Error() + ")";
    return false;
}

void ServerStore::Close()
{
    std::lock_guard lock(mutex_);
    db_.Close();
}

bool ServerStore::IsOpen() const
{
    std::lock_guard lock(mutex_);
    return db_.IsOpen();
}

void ServerStore::SetLog(Log log)
{
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
}

void ServerStore::SetClock(Clock clock)
{
    std::lock_guard lock(mutex_);
    now_ = std::move(clock);
}

SwitcherStore* ServerStore::Switcher(const std::string& name, const std::string& layout, std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!db_.IsOpen()) {
        why = "the database is not open";
        return nullptr;
    }
    const auto found = switchers_.find(name);
    if (found != switchers_.end()) {
        if (found->second->Layout() == layout)
            return found->second.get();
        why = "the switcher \"" + name + "\" has the slot layout " + found->second->Layout() + ", not " + layout;
        return nullptr;
    }
    std::unique_ptr<SwitcherStore> part(new SwitcherStore(*this, name, layout));
    if (!part->Load(why))
        return nullptr;
    return switchers_.emplace(name, std::move(part)).first->second.get();
}

std::vector<std::string> ServerStore::Switchers() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (!db_.IsOpen())
        return names;
    SqliteStatement rows(db_, "SELECT name FROM switchers ORDER BY name");
    while (rows.Step())
        names.push_back(rows.Text(0));
    return names;
}

int64_t ServerStore::Prune(int days)
{
    std::lock_guard lock(mutex_);
    keepDays_ = days;
    return PruneLocked();
}

std::string ServerStore::ClockWarningLocked(int64_t now) const
{
    if (now + ClockBehindToleranceMs >= clock_.newest)
        return {};
    return "the clock reads " + IsoTimeMs(now) + ", earlier than the newest entry of the audit and history (" +
           IsoTimeMs(clock_.newest) +
           "): nothing is removed from them until the clock has passed it (the clock is wrong, or was ahead when "
           "that entry was made)";
}

int64_t ServerStore::PruneLocked()
{
    if (!db_.IsOpen())
        return 0;
    prunedAt_ = std::chrono::steady_clock::now();
    if (const std::string warning = ClockWarningLocked(Now()); !warning.empty()) {
        if (!pruneHeldSaid_ && log_)
            log_("warning: " + warning);
        pruneHeldSaid_ = true;
        return 0;
    }
    pruneHeldSaid_ = false;
    const int64_t before = clock_.retention - int64_t(keepDays_) * DayMs;
    int64_t removed = 0;
    Transaction change(*this);
    for (const char* sql : {"DELETE FROM audit WHERE retention < ?1", "DELETE FROM writes WHERE retention < ?1"}) {
        SqliteStatement remove(db_, sql);
        if (!remove.Bind(1, before).Run())
            return 0;
        removed += sqlite3_changes(db_.Handle());
    }
    std::string why;
    return change.Commit(why) ? removed : 0;
}

void ServerStore::PruneIfDueLocked()
{
    if (std::chrono::steady_clock::now() - prunedAt_ > PruneEvery)
        PruneLocked();
}

std::vector<std::string> ServerStore::Warnings() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> warnings;
    if (!db_.IsOpen())
        return warnings;
    if (std::string clock = ClockWarningLocked(Now()); !clock.empty())
        warnings.push_back(std::move(clock));
    if (!backupWarning_.empty())
        warnings.push_back(backupWarning_);
    if (const int64_t bytes = SizeBytes(); bytes > MaxDatabaseBytes)
        warnings.push_back("the database holds " + std::to_string(bytes >> 20) + " MiB, more than a restore takes (" +
                           std::to_string(MaxDatabaseBytes >> 20) +
                           " MiB): its backups cannot be restored; keep fewer days of the audit and history "
                           "(--audit-days)");
    return warnings;
}

void ServerStore::SetBackupWarning(const std::string& warning)
{
    std::lock_guard lock(mutex_);
    backupWarning_ = warning;
}

int64_t ServerStore::Generation() const
{
    std::lock_guard lock(mutex_);
    return clock_.generation;
}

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
    int result = SQLITE_OK;
    // A step of 256 pages, then a pause for the writers: bounded by the
    // database's size, each step by the busy timeout.
    while ((result = sqlite3_backup_step(backup, 256)) == SQLITE_OK || result == SQLITE_BUSY || result == SQLITE_LOCKED)
        sqlite3_sleep(5);
    sqlite3_backup_finish(backup);
    if (result != SQLITE_DONE) {
        why = sqlite3_errstr(result);
        return false;
    }
    return true;
}
} // namespace

bool ServerStore::Backup(const std::string& file, std::string& why)
{
    std::lock_guard lock(mutex_);
    SqliteConnection target;
    if (!target.Open(file, true, why))
        return false;
    if (!CopyDatabase(db_.Handle(), target.Handle(), why)) {
        why = file + ": " + why;
        return false;
    }
    return true;
}

bool ServerStore::Replace(const std::string& file, std::string& why)
{
    std::lock_guard lock(mutex_);
    SqliteConnection from;
    if (!from.Open(file, false, why))
        return false;
    const int64_t generation = clock_.generation;
    if (!CopyDatabase(from.Handle(), db_.Handle(), why) || !LoadClock(why))
        return false;
    // A later generation than either: the restored contents are a change
    // (a daily copy of the file's generation is not a copy of them).
    clock_.generation = std::max(clock_.generation, generation) + 1;
    SqliteStatement save(db_, "UPDATE store_state SET generation = ?1 WHERE id = 1");
    if (!save.Bind(1, clock_.generation).Run()) {
        why = db_.Error();
        return false;
    }
    for (auto& [name, part] : switchers_)
        if (!part->Load(why))
            return false;
    return true;
}
