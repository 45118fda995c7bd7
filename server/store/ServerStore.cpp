#include "server/store/ServerStore.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <string_view>

namespace
{
using nlohmann::json;

// Version 1. Times are milliseconds since the epoch (UTC); colours 0xRRGGBB.
const char* const SchemaV1 = R"(
CREATE TABLE labels(slot INTEGER PRIMARY KEY, text TEXT NOT NULL, colour INTEGER NOT NULL,
                    pending INTEGER NOT NULL);
CREATE TABLE tsl_texts(display INTEGER NOT NULL, slot INTEGER NOT NULL, text TEXT NOT NULL,
                       PRIMARY KEY(display, slot));
CREATE TABLE audit(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, slot INTEGER,
                   before_text TEXT, before_colour INTEGER, after_text TEXT, after_colour INTEGER,
                   origin TEXT NOT NULL, client TEXT NOT NULL, token TEXT NOT NULL);
CREATE INDEX audit_by_time ON audit(time);
CREATE INDEX audit_by_slot ON audit(slot, id);
CREATE TABLE writes(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, mode TEXT NOT NULL, outcome TEXT NOT NULL,
                    message TEXT NOT NULL, summary TEXT NOT NULL, slots TEXT NOT NULL, labels TEXT NOT NULL);
CREATE INDEX writes_by_time ON writes(time);
CREATE TABLE shows(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, saved INTEGER NOT NULL,
                   labels TEXT NOT NULL, style TEXT);
PRAGMA user_version = 1;
)";

// The steps from each version to the next; index 0 makes version 1.
const char* const Migrations[] = {SchemaV1};
static_assert(std::size(Migrations) == StoreSchemaVersion, "one migration per schema version");

json LabelsJson(const std::vector<SlotLabel>& labels)
{
    json list = json::array();
    for (const SlotLabel& label : labels)
        list.push_back({label.slot, label.text, label.colour});
    return list;
}

std::vector<SlotLabel> LabelsOf(const std::string& text)
{
    std::vector<SlotLabel> labels;
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return labels;
    for (const json& row : list)
        if (row.is_array() && row.size() == 3)
            labels.push_back({row[0].get<int>(), row[1].get<std::string>(), row[2].get<uint32_t>()});
    return labels;
}

json WriteSlotsJson(const std::vector<WriteRecord::Slot>& slots)
{
    json list = json::array();
    for (const WriteRecord::Slot& slot : slots)
        list.push_back({slot.slot, slot.beforeText ? json(*slot.beforeText) : json(nullptr), slot.beforeColour,
                        slot.afterText, slot.afterColour});
    return list;
}

std::vector<WriteRecord::Slot> WriteSlotsOf(const std::string& text)
{
    std::vector<WriteRecord::Slot> slots;
    const json list = json::parse(text, nullptr, false);
    if (!list.is_array())
        return slots;
    for (const json& row : list) {
        if (!row.is_array() || row.size() != 5)
            continue;
        WriteRecord::Slot slot;
        slot.slot = row[0].get<int>();
        if (row[1].is_string())
            slot.beforeText = row[1].get<std::string>();
        slot.beforeColour = row[2].get<uint32_t>();
        slot.afterText = row[3].get<std::string>();
        slot.afterColour = row[4].get<uint32_t>();
        slots.push_back(slot);
    }
    return slots;
}

// The schema version of an open database; none (with the reason) when it is
// not a database at all.
std::optional<int64_t> SchemaVersion(SqliteConnection& db, const std::string& path, std::string& why)
{
    const std::optional<int64_t> version = db.QueryInt("PRAGMA user_version", why);
    if (!version)
        why = path + " is not a database this program can read (" + why + "); it is left as it is";
    return version;
}

std::string NewerSchema(const std::string& path, int64_t version)
{
    return path + " has schema version " + std::to_string(version) + ", newer than this program's " +
           std::to_string(StoreSchemaVersion) +
           " (a newer panelmark-server wrote it); it is left as it is: run that version, or restore a backup of "
           "this one";
}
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
    const std::optional<int64_t> version = SchemaVersion(db_, path, why);
    if (!version || *version > StoreSchemaVersion) {
        if (version)
            why = NewerSchema(path, *version);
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
        !Migrate(why)) {
        why = path + ": " + why;
        db_.Close();
        return false;
    }
    LoadLabels();
    return true;
}

void ServerStore::LoadLabels()
{
    labels_ = {};
    SqliteStatement rows(db_, "SELECT slot, text, colour, pending FROM labels");
    while (rows.Step()) {
        const int64_t slot = rows.Int(0);
        if (slot >= 0 && slot < int64_t(labels_.size()))
            labels_[size_t(slot)] = StoredLabel{rows.Text(1), uint32_t(rows.Int(2)), rows.Int(3) != 0};
    }
}

bool ServerStore::Migrate(std::string& why)
{
    const std::optional<int64_t> version = db_.QueryInt("PRAGMA user_version", why);
    if (!version)
        return false;
    for (int64_t step = *version; step < StoreSchemaVersion; ++step) {
        SqliteTransaction transaction(db_);
        if (!db_.Execute(Migrations[step], why) || !transaction.Commit(why)) {
            why = "the schema could not be brought from version " + std::to_string(step) + " to " +
                  std::to_string(step + 1) + ": " + why;
            return false;
        }
    }
    return true;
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

std::array<std::optional<StoredLabel>, 256> ServerStore::Labels() const
{
    std::lock_guard lock(mutex_);
    return labels_;
}

bool ServerStore::Commit(const std::vector<LabelValue>& values,
                         const std::optional<std::pair<std::string, std::string>>& style,
                         const ChangeSource& styleSource, std::string& why)
{
    return CommitAll({StoreChange{values, style, styleSource, {}}}, why);
}

void ServerStore::MarkWritten(const std::vector<SlotLabel>& labels)
{
    std::string why;
    CommitAll({StoreChange{{}, std::nullopt, {}, labels}}, why);
}

bool ServerStore::CommitAll(const std::vector<StoreChange>& changes, std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!db_.IsOpen())
        return true; // a server without a database (in-process tests that ask for none)
    const int64_t now = NowMs();
    SqliteTransaction transaction(db_);
    SqliteStatement upsert(db_, "INSERT INTO labels(slot, text, colour, pending) VALUES(?1, ?2, ?3, ?4) "
                                "ON CONFLICT(slot) DO UPDATE SET text = ?2, colour = ?3, pending = ?4");
    SqliteStatement audit(db_, "INSERT INTO audit(time, slot, before_text, before_colour, after_text, after_colour, "
                               "origin, client, token) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    SqliteStatement clear(db_, "UPDATE labels SET pending = 0 WHERE slot = ?1");
    auto mirror = labels_;
    bool ok = transaction.Began() && upsert.Ok() && audit.Ok() && clear.Ok();
    // In order: each change is compared with the labels as the ones before
    // it left them, so the audit keeps the order of the edits.
    for (const StoreChange& change : changes) {
        for (const LabelValue& value : change.values) {
            if (!ok || value.slot < 0 || value.slot >= int(mirror.size()))
                break;
            std::optional<StoredLabel>& held = mirror[size_t(value.slot)];
            const bool same = held && held->text == value.text && held->colour == value.colour;
            const bool pending = value.fromDevice ? false : (same ? held->pending : true);
            if (same && held->pending == pending)
                continue;
            upsert.Reset();
            ok = upsert.Bind(1, int64_t(value.slot))
                     .Bind(2, value.text)
                     .Bind(3, int64_t(value.colour))
                     .Bind(4, int64_t(pending))
                     .Run();
            if (ok && !same) {
                audit.Reset();
                audit.Bind(1, now).Bind(2, int64_t(value.slot));
                if (held)
                    audit.Bind(3, held->text).Bind(4, int64_t(held->colour));
                ok = audit.Bind(5, value.text)
                         .Bind(6, int64_t(value.colour))
                         .Bind(7, value.source.origin)
                         .Bind(8, value.source.client)
                         .Bind(9, value.source.token)
                         .Run();
            }
            held = StoredLabel{value.text, value.colour, pending};
        }
        const auto& style = change.style;
        if (ok && style && style->first != style->second) {
            audit.Reset();
            ok = audit.Bind(1, now)
                     .Bind(3, style->first)
                     .Bind(5, style->second)
                     .Bind(7, change.styleSource.origin)
                     .Bind(8, change.styleSource.client)
                     .Bind(9, change.styleSource.token)
                     .Run();
        }
        // The flash holds these: pending no more, where the value is still
        // the one written.
        for (const SlotLabel& label : change.written) {
            if (!ok || label.slot < 0 || label.slot >= int(mirror.size()))
                break;
            std::optional<StoredLabel>& held = mirror[size_t(label.slot)];
            if (!held || !held->pending || held->text != label.text || held->colour != label.colour)
                continue;
            clear.Reset();
            ok = clear.Bind(1, int64_t(label.slot)).Run();
            held->pending = false;
        }
    }
    if (!ok) {
        why = db_.Error();
        return false;
    }
    if (!transaction.Commit(why))
        return false;
    labels_ = mirror;
    return true;
}

std::vector<std::pair<std::pair<int, int>, std::string>> ServerStore::TslTexts() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::pair<int, int>, std::string>> texts;
    if (!db_.IsOpen())
        return texts;
    SqliteStatement rows(db_, "SELECT display, slot, text FROM tsl_texts");
    while (rows.Step())
        texts.push_back({{int(rows.Int(0)), int(rows.Int(1))}, rows.Text(2)});
    return texts;
}

bool ServerStore::SaveTslText(int display, int slot, const std::string& text, std::string& why)
{
    std::lock_guard lock(mutex_);
    if (!db_.IsOpen())
        return true;
    SqliteStatement save(db_, "INSERT INTO tsl_texts(display, slot, text) VALUES(?1, ?2, ?3) "
                              "ON CONFLICT(display, slot) DO UPDATE SET text = ?3");
    if (save.Bind(1, int64_t(display)).Bind(2, int64_t(slot)).Bind(3, text).Run())
        return true;
    why = db_.Error();
    return false;
}

std::vector<AuditEntry> ServerStore::Audit(const AuditQuery& query) const
{
    std::lock_guard lock(mutex_);
    std::vector<AuditEntry> entries;
    if (!db_.IsOpen())
        return entries;
    // Each filter is a bound parameter; an absent one is NULL and matches all.
    const std::string sql =
        std::string("SELECT id, time, slot, before_text, before_colour, after_text, after_colour, origin, client, "
                    "token FROM audit WHERE id > ?1 AND id < ?7 AND (?2 IS NULL OR slot = ?2) "
                    "AND (?3 IS NULL OR time >= ?3) AND (?4 IS NULL OR time < ?4) AND (?5 IS NULL OR origin = ?5) ") +
        (query.newestFirst ? "ORDER BY id DESC LIMIT ?6" : "ORDER BY id LIMIT ?6");
    SqliteStatement rows(db_, sql.c_str());
    rows.Bind(1, query.afterId)
        .Bind(7, query.beforeId)
        .Bind(2, query.slot ? std::optional<int64_t>(*query.slot) : std::nullopt)
        .Bind(3, query.sinceMs)
        .Bind(4, query.untilMs)
        .Bind(5, query.origin)
        .Bind(6, int64_t(query.limit));
    while (rows.Step()) {
        AuditEntry entry;
        entry.id = rows.Int(0);
        entry.timeMs = rows.Int(1);
        if (auto slot = rows.OptionalInt(2))
            entry.slot = int(*slot);
        entry.beforeText = rows.OptionalText(3);
        if (auto colour = rows.OptionalInt(4))
            entry.beforeColour = uint32_t(*colour);
        entry.afterText = rows.OptionalText(5);
        if (auto colour = rows.OptionalInt(6))
            entry.afterColour = uint32_t(*colour);
        entry.origin = rows.Text(7);
        entry.client = rows.Text(8);
        entry.token = rows.Text(9);
        entries.push_back(std::move(entry));
    }
    return entries;
}

int64_t ServerStore::Prune(int days)
{
    std::lock_guard lock(mutex_);
    keepDays_ = days;
    return PruneLocked();
}

int64_t ServerStore::PruneLocked()
{
    if (!db_.IsOpen())
        return 0;
    prunedMs_ = NowMs();
    const int64_t before = prunedMs_ - int64_t(keepDays_) * 24 * 3600 * 1000;
    int64_t removed = 0;
    for (const char* sql : {"DELETE FROM audit WHERE time < ?1", "DELETE FROM writes WHERE time < ?1"}) {
        SqliteStatement remove(db_, sql);
        if (remove.Bind(1, before).Run())
            removed += sqlite3_changes(db_.Handle());
    }
    return removed;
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

int64_t ServerStore::RecordWrite(const WriteRecord& write)
{
    std::lock_guard lock(mutex_);
    if (!db_.IsOpen())
        return 0;
    SqliteStatement insert(db_, "INSERT INTO writes(time, mode, outcome, message, summary, slots, labels) "
                                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.Bind(1, write.timeMs)
        .Bind(2, write.mode)
        .Bind(3, write.outcome)
        .Bind(4, write.message)
        .Bind(5, write.summary)
        .Bind(6, WriteSlotsJson(write.slots).dump())
        .Bind(7, LabelsJson(write.labels).dump());
    const int64_t id = insert.Run() ? sqlite3_last_insert_rowid(db_.Handle()) : 0;
    constexpr int64_t PruneEveryMs = 3600 * 1000;
    if (NowMs() - prunedMs_ > PruneEveryMs)
        PruneLocked();
    return id;
}

namespace
{
WriteRecord WriteOf(const SqliteStatement& row)
{
    WriteRecord write;
    write.id = row.Int(0);
    write.timeMs = row.Int(1);
    write.mode = row.Text(2);
    write.outcome = row.Text(3);
    write.message = row.Text(4);
    write.summary = row.Text(5);
    write.slots = WriteSlotsOf(row.Text(6));
    write.labels = LabelsOf(row.Text(7));
    return write;
}
} // namespace

std::vector<WriteRecord> ServerStore::Writes(int64_t beforeId, int limit) const
{
    std::lock_guard lock(mutex_);
    std::vector<WriteRecord> writes;
    if (!db_.IsOpen())
        return writes;
    SqliteStatement rows(db_, "SELECT id, time, mode, outcome, message, summary, slots, '[]' FROM writes "
                              "WHERE ?1 = 0 OR id < ?1 ORDER BY id DESC LIMIT ?2");
    rows.Bind(1, beforeId).Bind(2, int64_t(limit));
    while (rows.Step())
        writes.push_back(WriteOf(rows));
    return writes;
}

std::optional<WriteRecord> ServerStore::Write(int64_t id) const
{
    std::lock_guard lock(mutex_);
    if (!db_.IsOpen())
        return std::nullopt;
    SqliteStatement row(db_, "SELECT id, time, mode, outcome, message, summary, slots, labels FROM writes "
                             "WHERE id = ?1");
    if (!row.Bind(1, id).Step())
        return std::nullopt;
    return WriteOf(row);
}

std::vector<Show> ServerStore::Shows() const
{
    std::lock_guard lock(mutex_);
    std::vector<Show> shows;
    if (!db_.IsOpen())
        return shows;
    SqliteStatement rows(db_, "SELECT id, name, saved, style IS NOT NULL FROM shows ORDER BY name");
    while (rows.Step()) {
        Show show;
        show.id = rows.Int(0);
        show.name = rows.Text(1);
        show.savedMs = rows.Int(2);
        if (rows.Int(3))
            show.style = "";
        shows.push_back(std::move(show));
    }
    return shows;
}

std::optional<Show> ServerStore::FindShow(int64_t id) const
{
    std::lock_guard lock(mutex_);
    if (!db_.IsOpen())
        return std::nullopt;
    SqliteStatement row(db_, "SELECT id, name, saved, labels, style FROM shows WHERE id = ?1");
    if (!row.Bind(1, id).Step())
        return std::nullopt;
    Show show;
    show.id = row.Int(0);
    show.name = row.Text(1);
    show.savedMs = row.Int(2);
    show.labels = LabelsOf(row.Text(3));
    show.style = row.OptionalText(4);
    return show;
}

int64_t ServerStore::SaveShow(const Show& show, bool& conflict, std::string& why)
{
    std::lock_guard lock(mutex_);
    conflict = false;
    SqliteStatement insert(db_, "INSERT INTO shows(name, saved, labels, style) VALUES(?1, ?2, ?3, ?4)");
    if (insert.Bind(1, show.name).Bind(2, NowMs()).Bind(3, LabelsJson(show.labels).dump()).Bind(4, show.style).Run())
        return sqlite3_last_insert_rowid(db_.Handle());
    conflict = sqlite3_extended_errcode(db_.Handle()) == SQLITE_CONSTRAINT_UNIQUE;
    why = conflict ? "a show named \"" + show.name + "\" exists already" : db_.Error();
    return 0;
}

bool ServerStore::UpdateShow(const Show& show, bool& conflict, std::string& why)
{
    std::lock_guard lock(mutex_);
    conflict = false;
    SqliteStatement update(db_, "UPDATE shows SET name = ?2, saved = ?3, labels = ?4, style = ?5 WHERE id = ?1");
    if (update.Bind(1, show.id)
            .Bind(2, show.name)
            .Bind(3, show.savedMs)
            .Bind(4, LabelsJson(show.labels).dump())
            .Bind(5, show.style)
            .Run())
        return sqlite3_changes(db_.Handle()) > 0;
    conflict = sqlite3_extended_errcode(db_.Handle()) == SQLITE_CONSTRAINT_UNIQUE;
    why = conflict ? "a show named \"" + show.name + "\" exists already" : db_.Error();
    return false;
}

bool ServerStore::DeleteShow(int64_t id)
{
    std::lock_guard lock(mutex_);
    SqliteStatement remove(db_, "DELETE FROM shows WHERE id = ?1");
    return remove.Bind(1, id).Run() && sqlite3_changes(db_.Handle()) > 0;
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
    if (!CopyDatabase(from.Handle(), db_.Handle(), why))
        return false;
    LoadLabels();
    return true;
}

bool ServerStore::SetPending(const std::vector<std::pair<int, bool>>& slots, std::string& why)
{
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(db_);
    SqliteStatement update(db_, "UPDATE labels SET pending = ?2 WHERE slot = ?1");
    bool ok = transaction.Began() && update.Ok();
    for (const auto& [slot, pending] : slots) {
        if (!ok)
            break;
        update.Reset();
        ok = update.Bind(1, int64_t(slot)).Bind(2, int64_t(pending)).Run();
    }
    if (!ok) {
        why = db_.Error();
        return false;
    }
    if (!transaction.Commit(why))
        return false;
    LoadLabels();
    return true;
}

bool RestoreDatabase(const std::string& source, const std::string& target, std::string& why)
{
    SqliteConnection from;
    if (!from.Open(source, false, why))
        return false;
    const std::optional<int64_t> version = SchemaVersion(from, source, why);
    if (!version)
        return false;
    if (*version > StoreSchemaVersion) {
        why = NewerSchema(source, *version);
        return false;
    }
    if (*version < 1) {
        why = source + " is not a Panelmark database (it has no schema version); nothing is restored";
        return false;
    }
    std::string check;
    SqliteStatement integrity(from, "PRAGMA quick_check");
    if (!integrity.Step() || (check = integrity.Text(0)) != "ok") {
        why = source + " is damaged (" + (check.empty() ? from.Error() : check) + "); nothing is restored";
        return false;
    }
    SqliteConnection to;
    if (!to.Open(target, true, why) || !CopyDatabase(from.Handle(), to.Handle(), why)) {
        why = target + ": " + why;
        return false;
    }
    to.Close();
    // An older schema is brought up to date in the copy.
    ServerStore migrated;
    return migrated.Open(target, StoreSync::Full, why);
}
