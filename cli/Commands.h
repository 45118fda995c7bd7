#pragma once
#include "platform/DeviceAddress.h"
#include "platform/Instance.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace CLI
{
class App;
}

// The commands of panelmark-cli. Each lives in a file of its own with its
// options, its help and its run function, and registers itself in the one
// table of commands (ToolCommands); the command line adds the global options
// (ToolOptions) around them.

enum ExitCode : int {
    ExitSuccess = 0,
    ExitFailure = 1,     // the device failed, or what it holds differs
    ExitBadUsage = 2,    // bad options, or a bad label-set file
    ExitInterrupted = 3, // a write stopped by SIGINT, SIGTERM or SIGHUP before its end: the lines before say what
                         // the flash holds
};

// The global options: given before or after the command.
struct LinkOptions {
    std::string device;                      // dotted IPv4; empty: "Addr" of itf_ip.ini
    int port = DefaultDevicePort;            // the link binds this port and sends to it
    std::string configDir;                   // where itf_ip.ini and Panelmark.ini are; empty: the system's
    std::string stateDir;                    // where the wear ledgers are; empty: the system's
    bool quiet = false;                      // only errors, warnings and the data asked for
    int disturbLimit = 0;                    // the engine's; 0: the chip's (tests take smaller ones)
    std::string lockName = InstanceLockName; // the editor's; tests may use one of their own
    std::string server;                      // panelmark-server's URL, for the commands that go through it
    std::string deviceName;                  // the switcher of a server of several; empty: its default one
    std::string tokenFile;                   // its token; empty: the environment's PANELMARK_TOKEN
    std::string caFile; // the authorities its HTTPS certificate is checked against; empty: the system's
    // The command line as given, program first: what a write that did not
    // end says to run again. Empty when not known (a command run in-process).
    std::vector<std::string> commandLine;
};

// Changes to the style that "Panelmark.ini" gives; an empty field keeps the
// stored value.
struct StyleOverrides {
    std::optional<std::string> font{};
    std::optional<int> size{};
    std::optional<bool> bold{};
    std::optional<int> adjust{};
    std::optional<bool> fixed{};
    std::optional<int> width{};
};

// Which global options a command reads; the command line refuses the others.
enum GlobalUse : unsigned {
    UsesConfig = 1u << 0, // --config-dir
    UsesDevice = 1u << 1, // --device (with UsesConfig: itf_ip.ini)
    UsesLink = 1u << 2,   // --port
    UsesState = 1u << 3,  // --state-dir
    UsesServer = 1u << 4, // --server, --token-file, --ca-file (and PANELMARK_SERVER)
};

// A command's run function, bound to its parsed options; `global` is read
// when it runs (the global options may follow the command).
using CommandRun = std::function<int(const LinkOptions& global, std::ostream& out, std::ostream& err)>;

struct ToolCommand {
    const char* name;
    const char* summary;
    unsigned uses; // GlobalUse bits
    // Adds the command's own options and help to its subcommand; returns the
    // function that runs it with them.
    CommandRun (*define)(CLI::App& command);
};

// The table of commands, in the order help lists them.
extern const std::vector<const ToolCommand*> ToolCommands;

// The whole command line: parses `argv`, runs the command it names and
// returns the exit code. `--help` and parse errors print through the streams.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
