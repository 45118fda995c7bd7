#pragma once
// A thin hold on SQLite's C interface: one connection, statements prepared
// once per use with their parameters bound (no SQL is ever built from input),
// and transactions that roll back unless committed. Results are bool, with
// SQLite's message kept for the caller.
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SqliteConnection
{
  public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // `create`: a missing file is made; else a missing file is an error.
    bool Open(const std::string& path, bool create, std::string& why);
    // A file from elsewhere, read only (as immutable: nothing is made beside
    // it, so nothing may change it meanwhile) and distrusted: no trigger,
    // view or extension runs, no function of its schema is called, and every
    // value and statement is bounded (UntrustedLimits), so that reading its
    // rows runs nothing it brings.
    bool OpenUntrusted(const std::string& path, std::string& why);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    sqlite3* Handle() const { return db_; }

    // Statements without parameters (schema, pragmas); false with the message.
    bool Execute(const std::string& sql, std::string& why);
    // The first column of the first row of a query without parameters.
    std::optional<int64_t> QueryInt(const std::string& sql, std::string& why);
    std::string Error() const;
    // Rows changed since the connection was opened, and the rowid of the
    // last row inserted.
    int64_t TotalChanges() const;
    int64_t LastInsertId() const;

  private:
    sqlite3* db_ = nullptr;
};

// What a column of a row holds, as SQLite stores it.
enum class SqliteType { Integer, Real, Text, Blob, Null };

class SqliteStatement
{
  public:
    SqliteStatement(SqliteConnection& connection, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool Ok() const { return statement_ != nullptr; }
    // Parameters count from 1, as in SQLite.
    SqliteStatement& Bind(int index, int64_t value);
    SqliteStatement& Bind(int index, const std::string& value);
    SqliteStatement& Bind(int index, const std::optional<std::string>& value);
    SqliteStatement& Bind(int index, const std::optional<int64_t>& value);
    SqliteStatement& BindNull(int index);
    // True while a row is there; Done() tells the end from an error.
    bool Step();
    bool Done() const { return done_; }
    // Runs a statement that returns no rows: true when it completed.
    bool Run();
    void Reset();

    int64_t Int(int column) const;
    std::optional<int64_t> OptionalInt(int column) const;
    std::string Text(int column) const;
    std::optional<std::string> OptionalText(int column) const;
    SqliteType Type(int column) const;
    // The value of `from`'s column as it is, bound to `index`.
    SqliteStatement& BindColumn(int index, const SqliteStatement& from, int column);

  private:
    sqlite3_stmt* statement_ = nullptr;
    bool done_ = false;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when it goes out of scope
// uncommitted.
class SqliteTransaction
{
  public:
    explicit SqliteTransaction(SqliteConnection& connection);
    ~SqliteTransaction();
    bool Began() const { return began_; }
    bool Commit(std::string& why);

  private:
    SqliteConnection& connection_;
    bool began_ = false;
    bool done_ = false;
};
