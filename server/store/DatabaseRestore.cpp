/*
 * Rebuilds a database file as a fresh one that holds only the program's own tables, with the kind
 * of each value checked. RestoreDatabase works on a copy of the source: CopyOwnTables makes the
 * tables of the file's schema version at the target and copies the rows over, ServerStore then
 * brings the result up to date, and the label texts are checked last. The order matters, since
 * rows go into tables of the version they came from. When one of these stages fails, the target's
 * files are removed and why holds the reason.
 */
#include "server/store/DatabaseRestore.h"

#include "server/store/ServerStore.h"
#include "server/store/StoreSchema.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <set>

namespace
{
// A column of one of the program's tables, as its schema declares it.
struct OwnColumn {
    std::string name;
    bool integer = false; // else text
    // Declared NOT NULL, or part of the primary key.
    bool required = false;
};

struct OwnTable {
    std::string name;
    std::vector<OwnColumn> columns;
};

// The tables of the database `db` (made by the program) in the order they
// were made, with their columns; and the names of its indexes.
bool ReadOwnSchema(SqliteConnection& db, std::vector<OwnTable>& tables, std::set<std::string>& indexes)
{
    // Rowid order is the order of creation, on which both the emptying and the filling of the
    // tables rely.
    SqliteStatement objects(db, "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%' ORDER BY rowid");
    while (objects.Step()) {
        if (objects.Text(0) == "index") {
            indexes.insert(objects.Text(1));
            continue;
        }
        OwnTable table{objects.Text(1), {}};
        // pk is 0 for a column outside the primary key and its place, from 1, for one inside it,
        // so a value other than 0 makes the column required.
        SqliteStatement columns(db, "SELECT name, upper(type), \"notnull\", pk FROM pragma_table_info(?1)");
        columns.Bind(1, table.name);
        while (columns.Step())
            table.columns.push_back({columns.Text(0), columns.Text(1) == "INTEGER", columns.Int(2) || columns.Int(3)});
        tables.push_back(std::move(table));
    }
    return objects.Done();
}

// Does not double quotes inside the name, so it takes only names from the program's own schema.
std::string Quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

const char* KindOf(SqliteType type)
{
    switch (type) {
    case SqliteType::Integer: return "a whole number";
    case SqliteType::Real: return "a real number";
    case SqliteType::Text: return "text";
    case SqliteType::Blob: return "a blob";
    default: return "nothing (null)";
    }
}

// The rows of `table`'s columns from the file into the program's database,
// each value checked against its column's kind. False with the reason.
bool CopyRows(SqliteConnection& from, SqliteConnection& to, const OwnTable& table, std::string& why)
{
    std::string columns, places;
    for (size_t i = 0; i < table.columns.size(); ++i) {
        columns += (i ? ", " : "") + Quoted(table.columns[i].name);
        places += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    // The names are the program's own, from its schema: no name of the file
    // becomes SQL.
    SqliteStatement read(from, ("SELECT " + columns + " FROM main." + Quoted(table.name)).c_str());
    SqliteStatement insert(to,
                           ("INSERT INTO " + Quoted(table.name) + "(" + columns + ") VALUES(" + places + ")").c_str());
    if (!read.Ok() || !insert.Ok()) {
        why = "the table \"" + table.name + "\" cannot be read (" + (read.Ok() ? to.Error() : from.Error()) + ")";
        return false;
    }
    // Rows are counted from 1 as they are read; the number serves the messages and is not the
    // rowid.
    for (int64_t row = 1; read.Step(); ++row) {
        insert.Reset();
        for (size_t i = 0; i < table.columns.size(); ++i) {
            const OwnColumn& column = table.columns[i];
            // SQLite can hold a value of another kind than the column declares, so each is looked
            // at: the text "abc" or the number 1.5 in an integer column is refused, and null only
            // where the column is required.
            const SqliteType type = read.Type(int(i));
            const bool fits = type == (column.integer ? SqliteType::Integer : SqliteType::Text) ||
                              (type == SqliteType::Null && !column.required);
            if (!fits) {
                why = "the table \"" + table.name + "\", row " + std::to_string(row) + ": \"" + column.name +
                      "\" holds " + KindOf(type) + " where this program keeps " +
                      (column.integer ? "a whole number" : "text") + (column.required ? "" : " or nothing");
                return false;
            }
            insert.BindColumn(int(i + 1), read, int(i));
        }
        if (!insert.Run()) {
            why = "the table \"" + table.name + "\", row " + std::to_string(row) + ": " + to.Error();
            return false;
        }
    }
    // The loop also ends when reading fails: without this test a table cut short would pass as
    // whole.
    if (!read.Done()) {
        why = "the table \"" + table.name + "\" cannot be read whole (" + from.Error() + ")";
        return false;
    }
    return true;
}

// Compared in capitals and only at the start, so "create virtual table" matches, while the same
// words further on in a plain table's SQL do not.
bool StartsWithVirtual(std::string sql)
{
    for (char& c : sql)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return sql.find("CREATE VIRTUAL") == 0;
}

// `copy` (a copy of the file the client knows as `name`) read into a new
// database at `target` of the file's schema version.
bool CopyOwnTables(const std::string& copy, const std::string& name, const std::string& target, RestoreReport& report,
                   std::string& why)
{
    SqliteConnection from;
    if (!from.OpenUntrusted(copy, why)) {
        why = name + " is not a database this program can read; nothing is restored";
        return false;
    }
    const std::optional<int64_t> version = StoreSchemaOf(from, name, why);
    if (!version || *version > StoreSchemaVersion)
        return false;
    if (*version < 1) {
        why = name + " is not a Panelmark database (it has no schema version); nothing is restored";
        return false;
    }
    report.schema = *version;
    std::string check;
    // A sound file gives the one row "ok"; with no row at all, check stays empty and the
    // connection's error is given instead.
    SqliteStatement integrity(from, "PRAGMA quick_check");
    if (!integrity.Step() || (check = integrity.Text(0)) != "ok") {
        why = name + " is damaged (" + (check.empty() ? from.Error() : check) + "); nothing is restored";
        return false;
    }

    SqliteConnection to;
    if (!to.Open(target, true, why))
        return false;
    // A file of version 3 gets steps 0, 1 and 2 and no more: the tables its rows fit, not yet the
    // newest ones.
    const std::vector<std::string>& steps = SchemaSteps();
    for (int64_t step = 0; step < *version; ++step)
        if (!to.Execute(steps[size_t(step)], why))
            return false;
    std::vector<OwnTable> tables;
    std::set<std::string> indexes;
    if (!ReadOwnSchema(to, tables, indexes) || !to.Execute("PRAGMA foreign_keys = ON", why)) {
        why = "the program's own schema cannot be read: " + to.Error();
        return false;
    }

    // What the file holds besides the program's tables and indexes is named
    // and left; a table of the program's name must be a plain table.
    std::map<std::string, std::set<std::string>> fileTables; // and their columns
    SqliteStatement objects(from, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY rowid");
    while (objects.Step()) {
        const std::string type = objects.Text(0), object = objects.Text(1), on = objects.Text(2);
        if (object.compare(0, 7, "sqlite_") == 0)
            continue; // SQLite's own: a constraint's index, statistics
        const bool own = std::any_of(tables.begin(), tables.end(), [&](const OwnTable& t) { return t.name == object; });
        if (type == "table" && own) {
            if (StartsWithVirtual(objects.Text(3))) {
                why = name + ": its table \"" + object +
                      "\" is a virtual table, not a table of this program's; nothing is restored";
                return false;
            }
            fileTables[object];
        } else if (type == "index" && indexes.count(object)) {
            // The program makes its own.
        } else {
            // A view under the name of one of the program's tables ends up here too, and then
            // fails below as a missing table.
            report.leftOut.push_back(type + " " + object +
                                     (type == "trigger" || type == "index" ? " (on " + on + ")" : ""));
        }
    }
    if (!objects.Done()) {
        why = name + " is not a database this program can read (" + from.Error() + "); nothing is restored";
        return false;
    }
    for (auto& [table, columns] : fileTables) {
        SqliteStatement info(from, "SELECT name FROM pragma_table_info(?1)");
        info.Bind(1, table);
        while (info.Step())
            columns.insert(info.Text(0));
    }
    for (const OwnTable& table : tables) {
        const auto found = fileTables.find(table.name);
        if (found == fileTables.end()) {
            why = name + " has no table \"" + table.name + "\" of schema version " + std::to_string(*version) +
                  ": it is not a Panelmark database; nothing is restored";
            return false;
        }
        // What remains once the expected columns are struck out is the file's surplus, listed in
        // the report and not copied.
        std::set<std::string> extra = found->second;
        for (const OwnColumn& column : table.columns) {
            if (!extra.erase(column.name)) {
                why = name + ": its table \"" + table.name + "\" has no column \"" + column.name +
                      "\" of schema version " + std::to_string(*version) + "; nothing is restored";
                return false;
            }
        }
        for (const std::string& column : extra)
            report.leftOut.push_back("column " + table.name + "." + column);
    }

    // The file's rows alone: what the schema's steps made goes (the row of
    // the clock, the switcher "default"), the tables made last first.
    SqliteTransaction transaction(to);
    // With foreign keys on, rows that refer to others must go before those they refer to; the
    // copying then runs forward, so that a row finds what it refers to. This holds as long as a
    // table refers only to tables made before it.
    for (auto table = tables.rbegin(); table != tables.rend(); ++table)
        if (!to.Execute("DELETE FROM " + Quoted(table->name), why))
            return false;
    for (const OwnTable& table : tables)
        if (!CopyRows(from, to, table, why)) {
            why = name + ": " + why + "; nothing is restored";
            return false;
        }
    if (!transaction.Commit(why))
        return false;
    return true;
}

// Every label text of the restored database `db` that `check` refuses: the
// first, as the reason.
bool CheckLabelTexts(SqliteConnection& db, const std::string& name, const LabelTextCheck& check, std::string& why)
{
    // An empty function means that no text is checked.
    if (!check)
        return true;
    const auto refuse = [&](const std::string& where, const std::string& reason) {
        why = name + ": " + where + ": " + reason + "; nothing is restored";
        return false;
    };
    SqliteStatement labels(db, "SELECT slot, text FROM labels");
    while (labels.Step())
        if (std::string reason; !check(labels.Text(1), reason))
            return refuse("the label of slot " + std::to_string(labels.Int(0)), reason);
    // Both tables keep a whole set of labels in one column, which LabelsOf takes apart.
    for (const char* table : {"shows", "writes"}) {
        SqliteStatement rows(db, (std::string("SELECT id, labels FROM ") + table).c_str());
        while (rows.Step())
            for (const SlotLabel& label : LabelsOf(rows.Text(1)))
                if (std::string reason; !check(label.text, reason))
                    return refuse(std::string(table == std::string("shows") ? "the show " : "the write ") +
                                      std::to_string(rows.Int(0)) + ", slot " + std::to_string(label.slot),
                                  reason);
    }
    return true;
}
} // namespace

// SQLite's side files go with the database: a -wal or -journal left behind could be applied to a
// new file of the same name. A file that is not there is no error.
void RemoveDatabaseFiles(const std::string& file)
{
    std::error_code error;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(file + suffix, error);
}

bool RestoreDatabase(const std::string& source, const std::string& target, const LabelTextCheck& check,
                     RestoreReport& report, std::string& why)
{
    // Cleared first, and complete only when the function returns true: CopyOwnTables fills parts
    // of it before it can still fail.
    report = {};
    std::error_code error;
    if (!std::filesystem::is_regular_file(source, error)) {
        why = source + " is not a file";
        return false;
    }
    const auto bytes = std::filesystem::file_size(source, error);
    if (error) {
        why = source + ": " + error.message();
        return false;
    }
    // Checked before the copy is made, so an oversized file costs no disk space. The shift by 20
    // turns bytes into MiB: 536870912 gives 512.
    if (int64_t(bytes) > MaxDatabaseBytes) {
        why = source + " holds " + std::to_string(bytes) + " bytes, more than a restore takes (" +
              std::to_string(MaxDatabaseBytes >> 20) + " MiB); nothing is restored";
        return false;
    }
    // The file is read from a copy of the program's own, which nothing
    // changes while it is read.
    const std::string copy = target + ".source";
    // Both are removed before the source is read, so source must be neither of these names, and a
    // former target is gone even if the restore then fails.
    RemoveDatabaseFiles(target);
    RemoveDatabaseFiles(copy);
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        why = source + " cannot be read: " + error.message();
        return false;
    }
    const bool copied = CopyOwnTables(copy, source, target, report, why);
    RemoveDatabaseFiles(copy);
    if (!copied) {
        RemoveDatabaseFiles(target);
        return false;
    }
    {
        // An older schema is brought up to date in the copy.
        ServerStore migrated;
        // The store lives only in this block, so it is gone before the same file is opened again
        // below.
        if (const Outcome opened = migrated.Open(target, StoreSync::Full); !opened) {
            why = opened.Why().reason;
            RemoveDatabaseFiles(target);
            return false;
        }
        report.switchers = migrated.Switchers();
    }
    SqliteConnection db;
    // Comes after the migration, so the queries meet the current tables whatever version the file
    // had.
    if (!db.Open(target, false, why) || !CheckLabelTexts(db, source, check, why)) {
        db.Close();
        RemoveDatabaseFiles(target);
        return false;
    }
    const std::pair<const char*, int64_t*> counts[] = {{"SELECT count(*) FROM labels", &report.labels},
                                                       {"SELECT count(*) FROM shows", &report.shows},
                                                       {"SELECT count(*) FROM writes", &report.writes},
                                                       {"SELECT count(*) FROM audit", &report.audit}};
    // A count that cannot be read is reported as 0 and does not fail the restore.
    for (const auto& [sql, count] : counts)
        *count = db.QueryInt(sql, why).value_or(0);
    return true;
}

// Lets the daily backups tell whether the database changed since a copy was made; nullopt when the
// file cannot be opened.
std::optional<int64_t> GenerationOfFile(const std::string& file)
{
    SqliteConnection db;
    std::string why;
    if (!db.OpenUntrusted(file, why))
        return std::nullopt;
    return db.QueryInt("SELECT generation FROM store_state WHERE id = 1", why);
}
