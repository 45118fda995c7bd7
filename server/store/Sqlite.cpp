/*
 * Wraps SQLite's handles in objects whose destructors release them, and turns result codes into
 * booleans. A statement is prepared on an open connection, bound, stepped and read; a failure
 * shows as a false Step or Run, with the text in the connection's Error. A transaction rolls back
 * unless its Commit succeeded. Open serves the program's own databases, while OpenUntrusted
 * restricts the connection before any SQL runs on it.
 */
#include "server/store/Sqlite.h"

#include <sqlite3.h>

#include <cstdio>

namespace
{
// The bounds of a distrusted file's connection: far above what a database
// of this program holds (its longest value is a write's JSON of 99 labels,
// a few KiB; its widest table has 12 columns), far below what would let a
// crafted file take the server's memory or time.
const struct {
    int limit;
    int value;
} UntrustedLimits[] = {
    {SQLITE_LIMIT_LENGTH, 1 << 20},     // a text or blob
    {SQLITE_LIMIT_SQL_LENGTH, 1 << 16}, // a statement of its schema
    {SQLITE_LIMIT_COLUMN, 100},         {SQLITE_LIMIT_EXPR_DEPTH, 100}, {SQLITE_LIMIT_COMPOUND_SELECT, 10},
    {SQLITE_LIMIT_FUNCTION_ARG, 8},     {SQLITE_LIMIT_ATTACHED, 0},     {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 100},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
};

// What a distrusted file's connection may not do, whatever its schema asks.
const struct {
    int option;
    int value;
} UntrustedConfig[] = {
    {SQLITE_DBCONFIG_DEFENSIVE, 1},      // no writing of the schema or pages by SQL
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}, // no function with side effects called from the schema
    {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}, {SQLITE_DBCONFIG_ENABLE_VIEW, 0}, {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
};
} // namespace

SqliteConnection::~SqliteConnection()
{
    Close();
}

bool SqliteConnection::Open(const std::string& path, bool create, std::string& why)
{
    Close();
    // NOMUTEX leaves out SQLite's own locking of the connection, so callers must keep two threads
    // from using it at once.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        why = path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    // Another connection (a backup) holds the file a moment: wait for it, bounded.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    return true;
}

bool SqliteConnection::OpenUntrusted(const std::string& path, std::string& why)
{
    Close();
    // Immutable: read as it is, without locks, a log or shared memory beside it.
    std::string uri = "file:";
    // These characters have a meaning in a URI, so they go in as hex: a?b.db becomes a%3Fb.db. The
    // buffer holds the percent sign, two digits and the closing zero.
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        why = path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    for (const auto& [limit, value] : UntrustedLimits)
        sqlite3_limit(db_, limit, value);
    // Set before the first statement, since SQLite reads a file's schema only when SQL needs it. A
    // library that does not know an option returns an error, and the file is refused.
    for (const auto& [option, value] : UntrustedConfig)
        if (sqlite3_db_config(db_, option, value, nullptr) != SQLITE_OK) {
            why = path + ": the file cannot be read safely (" + sqlite3_errmsg(db_) + ")";
            Close();
            return false;
        }
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    // A damaged page is found where it is read, not taken for data.
    if (!Execute("PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0", why)) {
        why = path + ": " + why;
        Close();
        return false;
    }
    return true;
}

// Clearing the handle makes a second Close harmless, which both opens and the destructor rely on.
void SqliteConnection::Close()
{
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool SqliteConnection::Execute(const std::string& sql, std::string& why)
{
    // One call may run several statements and stops at the first that fails. SQLite allocates the
    // message, so sqlite3_free must release it.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    why = message ? message : Error();
    sqlite3_free(message);
    return false;
}

// Reads the first column of the first row. No row counts as a failure, while a NULL reads as 0.
std::optional<int64_t> SqliteConnection::QueryInt(const std::string& sql, std::string& why)
{
    SqliteStatement statement(*this, sql.c_str());
    if (!statement.Ok() || !statement.Step()) {
        why = Error();
        return std::nullopt;
    }
    return statement.Int(0);
}

std::string SqliteConnection::Error() const
{
    return db_ ? sqlite3_errmsg(db_) : "the database is not open";
}

int64_t SqliteConnection::TotalChanges() const
{
    return db_ ? sqlite3_total_changes64(db_) : 0;
}

int64_t SqliteConnection::LastInsertId() const
{
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

// A failed prepare leaves a null statement, on which Step and Run return false, so callers can
// chain binds and check once at the end.
SqliteStatement::SqliteStatement(SqliteConnection& connection, const char* sql)
{
    if (sqlite3_prepare_v2(connection.Handle(), sql, -1, &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, const std::string& value)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so value may be a temporary. Parameters count
    // from 1, result columns from 0.
    sqlite3_bind_text(statement_, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, const std::optional<std::string>& value)
{
    return value ? Bind(index, *value) : BindNull(index);
}

SqliteStatement& SqliteStatement::Bind(int index, const std::optional<int64_t>& value)
{
    return value ? Bind(index, *value) : BindNull(index);
}

SqliteStatement& SqliteStatement::BindNull(int index)
{
    sqlite3_bind_null(statement_, index);
    return *this;
}

// False means either finished or failed; done_ tells them apart.
bool SqliteStatement::Step()
{
    if (!statement_)
        return false;
    const int result = sqlite3_step(statement_);
    done_ = result == SQLITE_DONE;
    return result == SQLITE_ROW;
}

// For statements that return no rows: a row would leave done_ false and look like a failure.
bool SqliteStatement::Run()
{
    Step();
    return done_;
}

// sqlite3_reset keeps bound values, so they are cleared too; otherwise a parameter not bound again
// would repeat its last value.
void SqliteStatement::Reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    done_ = false;
}

int64_t SqliteStatement::Int(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

std::optional<int64_t> SqliteStatement::OptionalInt(int column) const
{
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return std::nullopt;
    return Int(column);
}

std::string SqliteStatement::Text(int column) const
{
    // Fetched before the byte count, because conversion to UTF-8 can change the length, and copied
    // because the pointer does not outlast the next step. NULL gives an empty string; OptionalText
    // keeps the two apart.
    const auto* text = sqlite3_column_text(statement_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement_, column)))
                : std::string();
}

std::optional<std::string> SqliteStatement::OptionalText(int column) const
{
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
        return std::nullopt;
    return Text(column);
}

// Ask before Text or Int: after a conversion SQLite leaves the column's type undefined.
SqliteType SqliteStatement::Type(int column) const
{
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return SqliteType::Integer;
    case SQLITE_FLOAT: return SqliteType::Real;
    case SQLITE_TEXT: return SqliteType::Text;
    case SQLITE_BLOB: return SqliteType::Blob;
    default: return SqliteType::Null;
    }
}

// Passes the value on with its own type, unconverted; from must stand on a row.
SqliteStatement& SqliteStatement::BindColumn(int index, const SqliteStatement& from, int column)
{
    sqlite3_bind_value(statement_, index, sqlite3_column_value(from.statement_, column));
    return *this;
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection)
{
    std::string why;
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here, not midway.
    // Inside an open transaction BEGIN fails, and began_ keeps the destructor from rolling back
    // the outer one.
    began_ = connection_.Execute("BEGIN IMMEDIATE", why);
}

SqliteTransaction::~SqliteTransaction()
{
    if (began_ && !done_) {
        std::string why;
        connection_.Execute("ROLLBACK", why);
    }
}

bool SqliteTransaction::Commit(std::string& why)
{
    if (!began_) {
        why = connection_.Error();
        return false;
    }
    // A failed COMMIT can leave the transaction open; done_ is then false and the destructor rolls
    // it back.
    done_ = connection_.Execute("COMMIT", why);
    return done_;
}
