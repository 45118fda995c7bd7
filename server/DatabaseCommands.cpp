/*
 * Runs the backup and restore commands given on the command line and returns their exit code. Both
 * copy a database by opening it as a store and having the store write the copy. A restore goes in
 * steps: it makes sure that no other program holds the lock, keeps a copy of the present database,
 * builds the new one under a staging name and finally swaps it in. The order matters, because a
 * failure before the swap leaves the present database in place.
 */
#include "server/DatabaseCommands.h"

#include "platform/HelpFormat.h"
#include "platform/Instance.h"
#include "platform/Profile.h"
#include "server/ServerOptions.h"
#include "server/json/RequestBody.h"
#include "server/store/DatabaseRestore.h"
#include "server/store/ServerStore.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <ostream>
#include <string>

namespace
{
// A consistent copy of the database at `database` into `file`.
Outcome CopyDatabaseFile(const std::string& database, const std::string& file)
{
    ServerStore store;
    if (Outcome opened = store.Open(database, StoreSync::Full); !opened)
        return opened;
    return store.Backup(file);
}
} // namespace

// Returns -1 when the first argument is neither command, so that the caller can go on with its own
// handling; otherwise the result is the exit code.
int RunDatabaseCommand(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    if (argc < 2 || (std::string(argv[1]) != "backup" && std::string(argv[1]) != "restore"))
        return -1;
    const bool backup = std::string(argv[1]) == "backup";
    CLI::App app{backup ? "panelmark-server backup: a consistent copy of the database, also while the server runs"
                        : "panelmark-server restore: the database replaced by a copy (the server stopped); the one "
                          "replaced is kept as panelmark.db.before-restore"};
    app.name(std::string(ServerName) + " " + argv[1]);
    UseCleanHelp(app);
    app.footer(backup ? "Exit codes: 0 copied; 1 there is no database, or it could not be copied; 2 bad usage."
                      : "Exit codes: 0 restored; 1 a Panelmark program has the device (the server is running), or "
                        "the copy could not be restored; 2 bad usage.");
    std::string file, stateDir;
    app.add_option("FILE", file, backup ? "the copy to write" : "the copy to restore")->required();
    app.add_option("--state-dir", stateDir, "where panelmark.db is (default: " PANELMARK_STATE_DIR ")")
        ->type_name("DIR");
    try {
        // Shifted by one, so that the command's name stands where CLI11 expects the program's and
        // is not taken for FILE.
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        // Help also arrives as a ParseError, with code 0; the parser's other codes all become the
        // one for bad usage.
        return e.get_exit_code() == 0 ? 0 : ServerExitBadUsage;
    }
    // StatePath gets just a file name, so the directory has to be set before it is called, and the
    // object has to live until the command ends.
    ScopedStateDirectory state(stateDir);
    const std::string database = StatePath(DatabaseFileName);
    std::string why;
    if (!std::filesystem::exists(database)) {
        err << ServerName << ": there is no database " << database << '\n';
        if (backup)
            return ServerExitFailure;
    }
    if (backup) {
        if (const Outcome copied = CopyDatabaseFile(database, file); !copied) {
            err << ServerName << ": backup: " << copied.Why().reason << '\n';
            return ExitCodeOf(copied.Why().kind);
        }
        out << ServerName << ": " << database << " copied to " << file << '\n';
        return 0;
    }
    // The running server keeps its labels in memory and holds the lock.
    if (InstanceLock::HeldElsewhere()) {
        err << ServerName << ": restore: the database is replaced only while no Panelmark program runs: "
            << DescribeLockHolder(InstanceLock::Holder()) << '\n';
        return ServerExitFailure;
    }
    // With no database yet there is nothing to keep, and the restore goes on.
    if (std::filesystem::exists(database)) {
        const std::string kept = database + ".before-restore";
        // Only one earlier state is kept: a second restore replaces the copy made by the first.
        std::filesystem::remove(kept);
        if (const Outcome copied = CopyDatabaseFile(database, kept); !copied) {
            err << ServerName << ": restore: the database in use could not be kept: " << copied.Why().reason << '\n';
            return ExitCodeOf(copied.Why().kind);
        }
    }
    // Read into a database of the program's beside it, then put in its place.
    const std::string staged = database + ".restore";
    RestoreReport report;
    if (!RestoreDatabase(file, staged, CheckLabelText, report, why)) {
        err << ServerName << ": restore: " << why << '\n';
        return ServerExitFailure;
    }
    // From here until the rename there is no database under its own name; the former contents, if
    // there were any, are in the .before-restore copy.
    RemoveDatabaseFiles(database);
    std::error_code error;
    // The overload with an error code reports a failure here and does not throw, so the message
    // can name the staged file.
    std::filesystem::rename(staged, database, error);
    if (error) {
        err << ServerName << ": restore: " << staged << " could not be named " << database << ": " << error.message()
            << '\n';
        return ServerExitFailure;
    }
    // Items left out do not make the restore fail; they are listed and the exit code is still 0.
    for (const std::string& item : report.leftOut)
        out << ServerName << ": left out of " << file << " (not run, not kept): " << item << '\n';
    out << ServerName << ": " << database << " restored from " << file << " (schema " << report.schema << ", "
        << report.labels << " labels, " << report.shows << " shows, " << report.writes << " writes, " << report.audit
        << " audit entries)\n";
    return 0;
}
