#pragma once
// The server's memory: one SQLite database, panelmark.db in the state
// directory, in WAL mode. It holds every accepted edit (committed before the
// edit is answered), whether the flash is known to hold it, the audit trail,
// the history of writes, the shows and TSL's last text per display.
//
// The schema's version is SQLite's user_version: a database of an older
// version is migrated at the open, one of a newer version is refused and left
// as it is. Every statement is prepared with its parameters bound.
//
// Any thread: one mutex guards the connection and the mirror of the labels
// (taken after the model lock, never before it).
#include "server/store/Sqlite.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* DatabaseFileName = "panelmark.db";
// The schema this program writes; 1: labels, audit, writes, shows, TSL texts.
inline constexpr int StoreSchemaVersion = 1;
inline constexpr int DefaultAuditDays = 400;

// How SQLite makes a commit durable. Full: the write-ahead log is synced to
// the disk at every commit (an edit survives a power cut); Normal: at
// checkpoints only (an edit survives a crash of the process, not always a
// power cut).
enum class StoreSync { Full, Normal };

// Who made a change: its origin as the audit names it ("api", "web", "csv",
// "tsl", "show", "revert", "style", "device"), the client's address and the
// name of the token that made it ("tsl" for the TSL input, which carries
// none; empty for what the device held).
struct ChangeSource {
    std::string origin;
    std::string client;
    std::string token;
};

struct StoredLabel {
    std::string text;
    uint32_t colour = 0;
    bool pending = false; // accepted, and the flash is not known to hold it
};

struct SlotLabel {
    int slot = 0;
    std::string text;
    uint32_t colour = 0;
};

// One label's value as it is now, for a commit.
struct LabelValue {
    int slot = 0;
    std::string text;
    uint32_t colour = 0;
    ChangeSource source;
    bool fromDevice = false; // what the device holds, adopted: not pending
};

// One edit's changes, as the model hands them to the store: the labels'
// values, the style's change (before, after) and the labels the flash was
// found to hold.
struct StoreChange {
    std::vector<LabelValue> values;
    std::optional<std::pair<std::string, std::string>> style;
    ChangeSource styleSource;
    std::vector<SlotLabel> written;
};

struct AuditEntry {
    int64_t id = 0;
    int64_t timeMs = 0;                               // since the epoch, UTC
    std::optional<int> slot;                          // none: the style
    std::optional<std::string> beforeText, afterText; // the style's JSON for the style
    std::optional<uint32_t> beforeColour, afterColour;
    std::string origin, client, token;
};

struct AuditQuery {
    std::optional<int> slot;
    std::optional<int64_t> sinceMs, untilMs; // since inclusive, until exclusive
    std::optional<std::string> origin;
    int64_t afterId = 0; // paging: the entries after this one
    // The newest first, from the one before `beforeId` (paging that way).
    bool newestFirst = false;
    int64_t beforeId = INT64_MAX;
    int limit = 100;
};

// A write as the history keeps it.
struct WriteRecord {
    int64_t id = 0;
    int64_t timeMs = 0;
    std::string mode, outcome, message, summary;
    struct Slot {
        int slot = 0;
        std::optional<std::string> beforeText; // none: the record was erased
        uint32_t beforeColour = 0;
        std::string afterText;
        uint32_t afterColour = 0;
    };
    std::vector<Slot> slots;       // the labels it changed in the flash
    std::vector<SlotLabel> labels; // every label as it wrote them
};

struct Show {
    int64_t id = 0;
    std::string name;
    int64_t savedMs = 0;
    std::vector<SlotLabel> labels;
    std::optional<std::string> style; // the style's JSON, when saved with it
};

class ServerStore
{
  public:
    ServerStore() = default;
    ~ServerStore();
    ServerStore(const ServerStore&) = delete;
    ServerStore& operator=(const ServerStore&) = delete;

    // Opens (or creates) the database at `path`, migrates an older schema;
    // false with the reason for a newer schema, a file that is not a
    // database, or a directory that cannot be written (nothing is changed).
    bool Open(const std::string& path, StoreSync sync, std::string& why);
    void Close();
    bool IsOpen() const;
    std::string Path() const { return path_; }

    // The labels as last committed, by slot (the mirror).
    std::array<std::optional<StoredLabel>, 256> Labels() const;
    // One transaction: every value that differs from the committed one is
    // stored with an audit row; an edit is pending, a value from the device
    // is not. Also the style's change when `style` is given (before, after).
    bool Commit(const std::vector<LabelValue>& values, const std::optional<std::pair<std::string, std::string>>& style,
                const ChangeSource& styleSource, std::string& why);
    // The flash holds these labels: pending no more (those whose committed
    // value is still the one given).
    void MarkWritten(const std::vector<SlotLabel>& labels);
    // Every change, in order, in one transaction (the group commit of the
    // edits waiting together); nothing is stored when it fails.
    bool CommitAll(const std::vector<StoreChange>& changes, std::string& why);

    // TSL's last text of a display for a slot.
    std::vector<std::pair<std::pair<int, int>, std::string>> TslTexts() const;
    bool SaveTslText(int display, int slot, const std::string& text, std::string& why);

    std::vector<AuditEntry> Audit(const AuditQuery& query) const;
    // Removes audit entries and writes older than `days`, now and then every
    // hour (after a write); the number removed now.
    int64_t Prune(int days);
    // The database's bytes on disk (the file and its write-ahead log).
    int64_t SizeBytes() const;

    // The history: a write ended ("done" or "failed").
    int64_t RecordWrite(const WriteRecord& write);
    // The newest first; `beforeId` 0 from the newest.
    std::vector<WriteRecord> Writes(int64_t beforeId, int limit) const;
    std::optional<WriteRecord> Write(int64_t id) const;

    std::vector<Show> Shows() const; // without their labels
    std::optional<Show> FindShow(int64_t id) const;
    // The new show's id, or 0 with the reason (a name in use: `conflict`).
    int64_t SaveShow(const Show& show, bool& conflict, std::string& why);
    // False when there is no such show (`why` empty) or it failed.
    bool UpdateShow(const Show& show, bool& conflict, std::string& why);
    bool DeleteShow(int64_t id);

    // A consistent copy of the database into `file` (SQLite's online backup).
    bool Backup(const std::string& file, std::string& why);

    // The contents replaced by those of the database `file` (of this
    // program's schema), by SQLite's online backup into the open connection;
    // the labels read again from it. False with the reason.
    bool Replace(const std::string& file, std::string& why);
    // Whether each label is pending, as the flash was found to hold it.
    bool SetPending(const std::vector<std::pair<int, bool>>& slots, std::string& why);

  private:
    bool Migrate(std::string& why);
    void LoadLabels();

    int64_t PruneLocked();

    mutable std::mutex mutex_;
    mutable SqliteConnection db_;
    int keepDays_ = DefaultAuditDays;
    int64_t prunedMs_ = 0;
    std::string path_;
    std::array<std::optional<StoredLabel>, 256> labels_{};
};

// Milliseconds since the epoch, now.
int64_t NowMs();
// "2026-12-16T20:31:02.123Z"
std::string IsoTimeMs(int64_t ms);
// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (or a date alone, its midnight) in
// milliseconds since the epoch, from 1970 on; none when it is not that, or
// not a day of the calendar.
std::optional<int64_t> ParseIsoTime(const std::string& text);

// Copies `source` into the database `target`: a consistent copy (SQLite's
// online backup) of a database whose schema this program knows; an older one
// is migrated in the copy. False with the reason.
bool RestoreDatabase(const std::string& source, const std::string& target, std::string& why);
