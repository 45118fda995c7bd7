/*
 * Adds, removes and lists the switcher sections of server.ini from the command line.
 * RunSwitcherCommand parses the arguments, selects the configuration directory and reads
 * server.ini as the server would, so a file with errors stops the command before anything is
 * changed. Listing and the duplicate check use those parsed settings, while the edits work on the
 * file's raw lines, which keeps comments and other sections as they were. After a successful
 * write, the server running on that directory is sent a SIGHUP.
 */
#include "server/SwitcherCommand.h"

#include "platform/AtomicFile.h"
#include "platform/HelpFormat.h"
#include "platform/Instance.h"
#include "platform/Profile.h"
#include "server/ServerName.h"
#include "server/ServerOptions.h"
#include "server/switcher/SwitcherSettings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// A file that does not open gives no lines, just as an empty one does. In a file with CRLF line
// ends the '\r' stays on each line, so it is written back unchanged and comparisons have to go
// through Trimmed().
std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// Replaced whole: a reader (the server at a SIGHUP) sees the old file or the new one.
bool WriteLines(const std::string& path, const std::vector<std::string>& lines, std::string& why)
{
    std::string text;
    // Each line gets its '\n', so a last line that had none gains one.
    for (const std::string& line : lines)
        text += line + '\n';
    if (WriteFileAtomically(path, text, why))
        return true;
    why = path + ": " + why;
    return false;
}

// Drops '\r' too, so headers match in files with CRLF ends. "  [Device a]\r" has its first kept
// character at 2 and its last at 11, which gives the 10 characters "[Device a]".
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The section's own lines, from its header to the next section's (the blank
// lines before that one stay with it).
bool FindSection(const std::vector<std::string>& lines, const std::string& header, size_t& begin, size_t& end)
{
    const auto isHeader = [](const std::string& line) { return !line.empty() && line[0] == '['; };
    // The first matching header wins, and case counts. Without a match, `begin` ends at
    // lines.size() and `end` is left untouched.
    for (begin = 0; begin < lines.size(); ++begin)
        if (Trimmed(lines[begin]) == header)
            break;
    if (begin == lines.size())
        return false;
    end = begin + 1;
    while (end < lines.size() && !isHeader(Trimmed(lines[end])))
        ++end;
    return true;
}

// The running server of this configuration directory told to read
// server.ini again; what the caller is told either way.
void TellServer(const std::string& directory, std::ostream& err)
{
    const std::optional<LockHolder> holder = InstanceLock::Holder();
    std::error_code error;
    // The signal comes last, so it is sent only when the lock's holder is this program and uses
    // this directory. A pid of 0 or less would make kill() address a group of processes.
    // equivalent() compares the directories themselves, not their spelling, and with `error`
    // passed it gives false instead of throwing when a path cannot be looked up.
    if (holder && holder->program == ServerProgram && holder->pid > 0 && !holder->config.empty() &&
        std::filesystem::equivalent(holder->config, directory, error) && ::kill(pid_t(holder->pid), SIGHUP) == 0) {
        err << ServerName << ": device: the server of " << directory << " (pid " << holder->pid
            << ") reads it again now (SIGHUP); its log says what it took\n";
        return;
    }
    err << ServerName << ": device: no server of " << directory
        << " runs now; the switchers are taken at the next start (or a SIGHUP)\n";
}

int ListSwitchers(const ServerOptions& options, std::ostream& out)
{
    for (const SwitcherSettings& s : options.switchers)
        out << s.name << '\t' << s.address << '\t' << s.port << '\n';
    return 0;
}

int AddSwitcher(const std::string& directory, const ServerOptions& options, const SwitcherSettings& wanted,
                std::ostream& out, std::ostream& err)
{
    if (std::string why; !CheckSwitcher(wanted, why)) {
        err << ServerName << ": device add: " << why << '\n';
        return ServerExitBadUsage;
    }
    for (const SwitcherSettings& held : options.switchers)
        if (held.name == wanted.name || (held.address == wanted.address && held.port == wanted.port)) {
            err << ServerName << ": device add: "
                << (held.name == wanted.name
                        ? "there is a switcher named " + held.name + " already"
                        : wanted.address + ":" + std::to_string(wanted.port) + " is the switcher " + held.name + "'s")
                << " in " << ServerIniName << '\n';
            return ServerExitFailure;
        }
    const std::string path = ProfilePath(ServerIniName);
    std::vector<std::string> lines = ReadLines(path);
    // One blank line sets the new section apart, unless the file is empty or already ends in a
    // blank line.
    if (!lines.empty() && !Trimmed(lines.back()).empty())
        lines.emplace_back();
    lines.push_back(std::string("[") + SwitcherSectionPrefix + wanted.name + "]");
    // Keys without a value are left out of the section rather than written empty.
    for (const auto& [key, value] : wanted.Keys())
        if (!value.empty())
            lines.push_back(key + " = " + value);
    if (std::string why; !WriteLines(path, lines, why)) {
        err << ServerName << ": device add: " << why << '\n';
        return ServerExitFailure;
    }
    out << ServerName << ": switcher " << wanted.name << " (" << wanted.address << ", UDP port " << wanted.port
        << ") added to " << path << '\n';
    // Only after the write succeeded, since the signal makes the server read the file again.
    // Whether a server was reached does not change the exit code.
    TellServer(directory, err);
    return 0;
}

// Finds the section by its header text alone, so the name needs no check of its form: one that
// matches no header is reported as not there.
int RemoveSwitcher(const std::string& directory, const std::string& name, std::ostream& out, std::ostream& err)
{
    const std::string path = ProfilePath(ServerIniName);
    std::vector<std::string> lines = ReadLines(path);
    size_t begin = 0, end = 0;
    if (!FindSection(lines, std::string("[") + SwitcherSectionPrefix + name + "]", begin, end)) {
        err << ServerName << ": device remove: " << path << " has no switcher named \"" << name << "\"\n";
        return ServerExitFailure;
    }
    // The blank lines after the section go with it, so the sections around it do not end up with a
    // double gap.
    lines.erase(lines.begin() + std::ptrdiff_t(begin), lines.begin() + std::ptrdiff_t(end));
    if (std::string why; !WriteLines(path, lines, why)) {
        err << ServerName << ": device remove: " << why << '\n';
        return ServerExitFailure;
    }
    out << ServerName << ": switcher " << name << " removed from " << path
        << " (its labels, audit, writes and shows stay in the database)\n";
    TellServer(directory, err);
    return 0;
}
} // namespace

int RunSwitcherCommand(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    // -1 tells the caller that the arguments are not for this command.
    if (argc < 2 || std::string(argv[1]) != "device")
        return -1;
    CLI::App app{"panelmark-server device: the switchers of server.ini's [Device NAME] sections; the running server "
                 "of the directory reads them again at once (SIGHUP)"};
    app.name(std::string(ServerName) + " device");
    UseCleanHelp(app);
    app.footer("Exit codes: 0 done; 1 server.ini could not be written, or the switcher's name or address and port is "
               "there already (add), or its name is not there (remove); 2 bad usage, a name or address that is not "
               "one, or a bad server.ini.");
    app.require_subcommand(1);
    std::string configDir;
    SwitcherSettings wanted;
    std::string name;
    const std::string configHelp = "where " + std::string(ServerIniName) + " is (default: " PANELMARK_CONFIG_DIR ")";
    CLI::App* add = app.add_subcommand("add", "adds a [Device NAME] section: a switcher to drive");
    add->add_option("NAME", wanted.name, "the switcher's name: 1 to 32 letters, digits, '-' or '_'")->required();
    add->add_option("--addr", wanted.address, "its interface processor, a dotted IPv4 address (required)")
        ->type_name("ADDR")
        ->required();
    add->add_option("--port", wanted.port, "its UDP port (default 21248)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    CLI::App* list = app.add_subcommand("list", "prints each switcher's name, address and UDP port");
    CLI::App* remove = app.add_subcommand(
        "remove", "removes a switcher's section: the server stops driving it, its history stays in the database");
    remove->add_option("NAME", name, "the switcher's name")->required();
    // The three subcommands can share `configDir` because exactly one of them is accepted per run.
    for (CLI::App* command : {add, list, remove})
        command->add_option("--config-dir", configDir, configHelp)->type_name("DIR");
    try {
        // Skips the program's name, so that "device" stands where the parser expects it: of
        // "panelmark-server device add X" it reads "add" and "X".
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        // Help arrives here as an exception as well, with exit code 0. The parser's own codes for
        // real errors are all replaced by the one for bad usage.
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? 0 : ServerExitBadUsage;
    }
    // Must live until the function returns: the add and remove steps ask ProfilePath() for
    // server.ini, not the `directory` they are given.
    ScopedProfileDirectory config(configDir);
    const std::string directory = ProfileDirectory();
    ServerOptions options;
    if (!ReadServerSettings(directory, options, err))
        return ServerExitBadUsage;
    if (list->parsed())
        return ListSwitchers(options, out);
    if (add->parsed()) {
        // The address goes through the parser of the section's "Addr" key, so the command line and
        // the file follow the same rules.
        if (std::string why; !ParseSwitcherKey("Addr", wanted.address, wanted, why)) {
            err << ServerName << ": device add: --addr: " << why << '\n';
            return ServerExitBadUsage;
        }
        return AddSwitcher(directory, options, wanted, out, err);
    }
    // One subcommand is required, so only "remove" is left here.
    return RemoveSwitcher(directory, name, out, err);
}
