#pragma once
// The server's memory: one SQLite database, panelmark.db in the state
// directory, in WAL mode, for every switcher the server drives. Each row
// belongs to one switcher (by name: "default" for a setup of one): its
// labels as last accepted (committed before the edit is answered) and
// whether the flash is known to hold each, its audit trail, the history of
// its writes, its shows and TSL's last text of each display of each input.
// ServerStore is the database (open, migrate, backup, restore, retention);
// SwitcherStore is one switcher's part of it, which the switcher's label
// model, device worker and TSL inputs use.
//
// The schema's version is SQLite's user_version: a database of an older
// version is migrated at the open, one of a newer version is refused and left
// as it is. Every statement is prepared with its parameters bound.
//
// Retention never trusts the wall clock alone: every audit entry and write
// carries the reading of the store's retention clock (StoreConnection.h),
// so a clock set wrong makes nothing look old.
//
// Any thread: one mutex, the connection's, guards the database and every
// switcher's mirror of its labels (taken after the model lock, never before
// it).
#include "platform/Result.h"
#include "server/store/StoreConnection.h"
#include "server/store/StoreRecords.h"
#include "server/store/StoreSchema.h"
#include "server/store/StoreTime.h"
#include "server/store/SwitcherStore.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// How SQLite makes a commit durable. Full: the write-ahead log is synced to
// the disk at every commit (an edit survives a power cut); Normal: at
// checkpoints only (an edit survives a crash of the process, not always a
// power cut).
enum class StoreSync { Full, Normal };

class ServerStore
{
  public:
    using Log = StoreConnection::Log;
    using Clock = StoreConnection::Clock;

    ServerStore() = default;
    ~ServerStore();
    ServerStore(const ServerStore&) = delete;
    ServerStore& operator=(const ServerStore&) = delete;

    // Opens (or creates) the database at `path`, migrates an older schema;
    // Failed, with the reason, for a newer schema, a file that is not a
    // database, or a directory that cannot be written (nothing is changed).
    Outcome Open(const std::string& path, StoreSync sync);
    void Close();
    bool IsOpen() const;
    std::string Path() const { return path_; }
    // Where the store says what an operator should know (the retention held
    // by the clock); none: nowhere.
    void SetLog(Log log);
    // The wall clock its entries are dated by (NowMs unless a test sets one).
    void SetClock(Clock clock);

    // The part of the switcher `name`, its row made at the first call;
    // `layout` is its slot layout. The same part for the same name. Conflict:
    // the switcher has another layout; Failed: the database is not open or
    // the row cannot be made.
    Result<SwitcherStore*> Switcher(const std::string& name, const std::string& layout);
    // Every switcher the database has rows of, by name (also those no longer driven).
    std::vector<std::string> Switchers() const;

    // Removes the audit entries and writes that the retention clock has
    // moved past by more than `days`, now and then every hour (after a
    // write); none while the wall clock is earlier than the newest entry.
    // The number removed now.
    int64_t Prune(int days);
    // What an operator should be told about the memory now: a clock earlier
    // than the newest entry, the daily backups kept apart.
    std::vector<std::string> Warnings() const;
    void SetBackupWarning(const std::string& warning);
    // Grows with every transaction that changed something; a copy holds the
    // number it was made at (Generation of the copy's file).
    int64_t Generation() const;
    // The database's bytes on disk (the file and its write-ahead log).
    int64_t SizeBytes() const;
    // Rows inserted, changed or deleted since the database was opened (a
    // change that stores nothing new changes none).
    int64_t RowsChanged() const;

    // A consistent copy of the database into `file` (SQLite's online backup).
    Outcome Backup(const std::string& file);
    // The contents replaced by those of the database `file`, as
    // RestoreDatabase made it, by SQLite's online backup into the open
    // connection; every switcher's labels read again.
    Outcome Replace(const std::string& file);

  private:
    bool Migrate(std::string& why);

    StoreConnection connection_;
    std::string path_;
    std::string backupWarning_; // under the connection's mutex
    std::map<std::string, std::unique_ptr<SwitcherStore>> switchers_;
};
