#pragma once
// A restore takes a database file from elsewhere (a backup, a daily copy, a
// file an administrator brings) and makes of it a database of the
// program's own: the file is read as data, column by column, into a
// database the program creates with its own schema; nothing the file brings
// (a trigger, a view, a function its schema names) runs or is kept. The
// bound of a file is MaxDatabaseBytes (StoreSchema.h).
#include "server/store/StoreSchema.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a restore made of a file: its schema, what of it was left out (every
// trigger, view, index and table that is not the program's, every column a
// table of the program's does not have), and what the restored database
// holds.
struct RestoreReport {
    int64_t schema = 0;
    std::vector<std::string> leftOut; // "trigger wipe_shows (on audit)", "table extra", "column labels.note"
    std::vector<std::string> switchers;
    int64_t labels = 0, shows = 0, writes = 0, audit = 0;
};

// Whether a label's text may be held (the server's rule for every input);
// false with the reason.
using LabelTextCheck = std::function<bool(const std::string& text, std::string& why)>;

// A database the program makes at `target` (what is there is replaced)
// holding the rows of `source`'s tables of this program's schema: the file
// is read, nothing of it runs. A file larger than MaxDatabaseBytes, not a
// database, damaged, of a newer schema, without a table or column of its
// version's schema, with a value of another kind than its column's, or with
// a label's text that `check` refuses (in the labels, the shows and the
// writes) is refused; what it holds besides is left out and named in
// `report`. An older schema is migrated in the copy. False with the reason
// (nothing is then left at `target`).
bool RestoreDatabase(const std::string& source, const std::string& target, const LabelTextCheck& check,
                     RestoreReport& report, std::string& why);

// The generation a database file was made at (ServerStore::Generation);
// none for a file that has none (of version 1, or not a database).
std::optional<int64_t> GenerationOfFile(const std::string& file);

// The database `file` and its write-ahead log and shared memory removed.
void RemoveDatabaseFiles(const std::string& file);
