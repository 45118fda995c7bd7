/*
 * Wraps SQLite's C calls in objects that free what they hold. A connection is opened first; a
 * statement is then prepared on it, bound, stepped and read, and its destructor finalizes it. No
 * call throws for an SQLite error: failures come back as false or an empty optional, and the
 * message sits in the connection until its next call, so it must be read at once. A transaction is
 * a scope around such statements, ended by Commit or by its destructor.
 */
#include "server/store/Sqlite.h"

#include <sqlite3.h>

SqliteConnection::~SqliteConnection()
{
    Close();
}

bool SqliteConnection::Open(const std::string& path, bool create, std::string& why)
{
    Close();
    // NOMUTEX turns off SQLite's own lock on the connection, so callers must keep two threads from
    // using it at once, as ServerStore does with its mutex.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and must be
        // closed; the message is therefore read before Close.
        why = path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        Close();
        return false;
    }
    // Another connection (a backup) holds the file a moment: wait for it, bounded.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_extended_result_codes(db_, 1);
    return true;
}

void SqliteConnection::Close()
{
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool SqliteConnection::Execute(const std::string& sql, std::string& why)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    why = message ? message : Error();
    sqlite3_free(message);
    return false;
}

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
    // TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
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

bool SqliteStatement::Step()
{
    if (!statement_)
        return false;
    const int result = sqlite3_step(statement_);
    // An error and the end of the rows both return false; only the end sets done_.
    done_ = result == SQLITE_DONE;
    return result == SQLITE_ROW;
}

bool SqliteStatement::Run()
{
    Step();
    return done_;
}

void SqliteStatement::Reset()
{
    // sqlite3_reset keeps the bound values, so they are cleared separately.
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
    // The text is fetched before its length, because the fetch may convert the value and change
    // its byte count.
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

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection_(connection)
{
    std::string why;
    // IMMEDIATE takes the write lock here, so a busy database shows at the start and not halfway
    // through the changes.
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
    // A failed COMMIT leaves done_ false, so the destructor still rolls back.
    done_ = connection_.Execute("COMMIT", why);
    return done_;
}
