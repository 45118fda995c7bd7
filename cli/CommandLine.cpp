// The command line of panelmark-cli: the global options, and the commands of
// the table (each adds its own options and help).
#include "cli/Commands.h"
#include "platform/HelpFormat.h"
#include "platform/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace
{
// Ends both the program's help and that of each command, so the numbers here have to stay those of
// the ExitCode enum.
const char* const ExitCodes = R"(Exit codes: 0 success; 1 the device failed, what it holds differs, another
Panelmark program has the device, or panelmark-server could not be reached or
refused; 2 bad usage or a bad label-set file; 3 a write stopped by SIGINT,
SIGTERM or SIGHUP before its end (what the flash holds is said before).)";

const char* const GlobalHelp = R"(Global options (before or after the command): --device ADDR, --port PORT,
--config-dir DIR, --state-dir DIR, --server URL, --token-file FILE,
--ca-file FILE, --device-name NAME, --quiet; panelmark-cli --help describes
them.
The device address comes from Addr of itf_ip.ini unless --device gives one.)";

// Ties a global option to the GlobalUse bit a command must declare to accept it. RunCommandLine
// goes through these after parsing to refuse options the chosen command would ignore.
struct GlobalOption {
    const char* name;
    GlobalUse use;
    // Filled in once the option is added to the parser; the check after parsing dereferences it,
    // so no entry may stay null.
    CLI::Option* option = nullptr;
};

// The command a command line names: its first word that is neither an option
// nor the value of a global option; empty when there is none.
std::string CommandWord(int argc, const char* const* argv)
{
    // For "panelmark-cli --port 5000 -q read", "--port" matches and skips its value, "-q" is
    // passed over as a plain flag, and "read" is returned. A new global option that takes a value
    // must join the list below, or its value would be taken for the command.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-')
            return arg;
        // The form "--port=5000" is one word, matches nothing here and needs no skip. When the
        // value is missing, the extra step only ends the loop, and the parser reports the error.
        for (const char* valued : {"--device", "--port", "--config-dir", "--state-dir", "--server", "--token-file",
                                   "--ca-file", "--device-name"})
            if (std::strcmp(arg, valued) == 0)
                ++i;
    }
    return "";
}
} // namespace

// Declares the global options, lets every command of the table add its own, and parses. Parsing
// only records which command was named; it runs at the very end, after its use of the global
// options has been checked and the environment consulted.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CLI::App app{"Panelmark labels from the command line: label sets as CSV files, scripted writes, verification "
                 "and pictures.",
                 "panelmark-cli"};
    UseCleanHelp(app);
    // Exactly one command: parsing throws when none is given, unless help or the version was asked
    // for.
    app.require_subcommand(1);
    app.fallthrough(); // the global options are taken after the command too
    app.set_version_flag("--version", std::string("panelmark-cli ") + PanelmarkVersion,
                         "print the program's name and version, and exit");

    LinkOptions global;
    global.commandLine.assign(argv, argv + argc);
    const char* group = "Global options (before or after the command)";
    // The order matters: the assignments below reach the entries by index. --quiet is not among
    // them, so every command accepts it.
    GlobalOption globals[] = {{"--device", UsesDevice},   {"--port", UsesLink},         {"--config-dir", UsesConfig},
                              {"--state-dir", UsesState}, {"--server", UsesServer},     {"--token-file", UsesServer},
                              {"--ca-file", UsesServer},  {"--device-name", UsesServer}};
    globals[0].option =
        app.add_option("--device", global.device, "the device's IPv4 address (default: Addr of itf_ip.ini)")
            ->type_name("ADDR")
            ->group(group);
    globals[1].option = app.add_option("--port", global.port, "UDP port of both ends of the link, 1 to 65535")
                            ->type_name("PORT")
                            ->check(WholeNumberIn(1, 65535))
                            ->capture_default_str()
                            ->group(group);
    globals[2].option = app.add_option("--config-dir", global.configDir,
                                       "where itf_ip.ini and Panelmark.ini are (default: the system's)")
                            ->type_name("DIR")
                            ->group(group);
    globals[3].option = app.add_option("--state-dir", global.stateDir,
                                       "where the flash's wear ledgers are (default: " PANELMARK_STATE_DIR ")")
                            ->type_name("DIR")
                            ->group(group);
    globals[4].option =
        app.add_option("--server", global.server,
                       "panelmark-server's address, as http://HOST:PORT (or https://): write, read and verify go "
                       "through the server that has the device, and show (default: the environment variable "
                       "PANELMARK_SERVER)")
            ->type_name("URL")
            ->group(group);
    globals[5].option = app.add_option("--token-file", global.tokenFile,
                                       "the file that holds the server's token (default: the environment variable "
                                       "PANELMARK_TOKEN); it is never printed")
                            ->type_name("FILE")
                            ->group(group);
    globals[6].option = app.add_option("--ca-file", global.caFile,
                                       "the certificates (PEM) of the authorities an https:// server's certificate is "
                                       "checked against, for a server with a certificate of its own (default: the "
                                       "system's authorities)")
                            ->type_name("FILE")
                            ->group(group);
    globals[7].option = app.add_option("--device-name", global.deviceName,
                                       "the switcher of a server of several that write, read, verify and show act "
                                       "on, by its name (default: the server's default one)")
                            ->type_name("NAME")
                            ->group(group);
    app.add_flag("-q,--quiet", global.quiet, "only errors, warnings and the data asked for; no progress or notes")
        ->group(group);

    // Both are set by the callback of the subcommand that was parsed. The callbacks hold them by
    // reference, so they have to live in this function until parsing is over.
    const ToolCommand* chosen = nullptr;
    CommandRun run;
    // The program's footer is set after its commands: a command takes over the
    // footer its program has when it is added, and has a footer of its own.
    for (const ToolCommand* command : ToolCommands) {
        CLI::App* sub = app.add_subcommand(command->name, command->summary);
        // Has to come before the footer is composed, since define may set a footer of its own,
        // which is then kept in front of the shared help.
        CommandRun commandRun = command->define(*sub);
        sub->footer((sub->get_footer().empty() ? "" : sub->get_footer() + "\n\n") + GlobalHelp + "\n" + ExitCodes);
        // The command and its run function are captured by value because they are variables of
        // this loop turn; the rest outlives the parse and is captured by reference.
        sub->callback([&, command, commandRun] {
            chosen = command;
            run = commandRun;
        });
    }
    app.footer(std::string(ExitCodes) + "\nThe device address comes from Addr of itf_ip.ini unless --device gives "
                                        "one.");

    // Checked ahead of the parser so that a mistyped command gets a message listing the valid
    // ones. With no command word at all, the parser is left to answer.
    if (const std::string word = CommandWord(argc, argv); !word.empty()) {
        const bool known = std::any_of(ToolCommands.begin(), ToolCommands.end(),
                                       [&](const ToolCommand* command) { return word == command->name; });
        if (!known) {
            std::string names;
            // Joins the names as a sentence would: three of them give "a, b and c".
            for (size_t i = 0; i < ToolCommands.size(); ++i)
                names += (i == 0                         ? ""
                          : i + 1 == ToolCommands.size() ? " and "
                                                         : ", ") +
                         std::string(ToolCommands[i]->name);
            err << "panelmark-cli: unknown command \"" << word << "\"; the commands are " << names << '\n';
            return ExitBadUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive here as exceptions too, with exit code 0, and print to
        // the output stream, while real errors go to the error stream. The parser's own nonzero
        // codes are all reduced to ExitBadUsage, so that scripts see only the documented ones.
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? ExitSuccess : ExitBadUsage;
    }
    // Without a callback having run, the function called at the end would be empty, and calling it
    // would throw.
    if (!chosen)
        return ExitBadUsage;
    for (const GlobalOption& option : globals) {
        // Only options given on the command line count, not defaults. The address command declares
        // UsesConfig | UsesDevice, 1 | 2 = 3; --port needs UsesLink, 4, and 3 & 4 is 0, so it is
        // refused. The environment's server is taken after this loop and so never causes a
        // refusal.
        if (option.option->count() && !(chosen->uses & option.use)) {
            err << "panelmark-cli: " << chosen->name << " does not use " << option.name << '\n';
            return ExitBadUsage;
        }
    }
    // A facility whose labels belong to a server names it once, for every
    // command that may go through it.
    if (global.server.empty() && (chosen->uses & UsesServer))
        if (const char* server = std::getenv("PANELMARK_SERVER"); server && *server)
            global.server = server;
    return run(global, out, err);
}
