// The completion of panelmark-cli and the manual pages, checked against the
// programs' own --help, so that neither can drift from the options; and every
// program's --version.
#include "platform/Version.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The macro expands to a string literal, and both completion/ and man/ are looked up under this
// directory.
const std::string Packaging = PANELMARK_PACKAGING_DIR;

// Standard output of a program; its standard error is dropped.
std::string Output(std::vector<std::string> args)
{
    // The exit status is not looked at, so a program that fails to run shows up in the tests as
    // missing or wrong text.
    return RunChild(std::move(args)).out;
}

// The options a --help lists: the first word of every line "  -x,--name ...",
// without its "{default}", split at the commas.
std::set<std::string> HelpOptions(const std::string& help)
{
    std::set<std::string> options;
    for (const std::string& line : Lines(help)) {
        // Only an indent of exactly two spaces before the dash counts, so wrapped descriptions
        // that mention an option further right are skipped.
        if (line.rfind("  -", 0) != 0)
            continue;
        // For "  -x,--name TEXT" this cuts "-x,--name". With no space after the names, find gives
        // npos and the count becomes huge, which substr clamps to the end of the line.
        std::string names = line.substr(2, line.find(' ', 2) - 2);
        names = names.substr(0, names.find('{'));
        std::istringstream split(names);
        for (std::string name; std::getline(split, name, ',');)
            options.insert(name);
    }
    return options;
}

// The commands a --help lists under "Subcommands:".
std::vector<std::string> HelpCommands(const std::string& help)
{
    std::vector<std::string> commands;
    bool inList = false;
    for (const std::string& line : Lines(help)) {
        // The heading opens the list and an empty line closes it. A third space marks a continued
        // description rather than a command; reading line[2] is valid even for a line of two
        // characters, since a string ends in a readable null.
        if (line == "Subcommands:")
            inList = true;
        else if (line.empty())
            inList = false;
        else if (inList && line.rfind("  ", 0) == 0 && line[2] != ' ')
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return commands;
}

// What bash completes for the words of a command line, the last one being
// the word under the cursor.
std::set<std::string> Completions(std::vector<std::string> words)
{
    // After -c and its script, bash takes the next argument as $0 and the rest as $@. The
    // completion file is therefore $0, and the words become COMP_WORDS with the cursor on the
    // last. The two --no options keep a user's startup files from changing the result.
    std::vector<std::string> args = {
        "bash",
        "--norc",
        "--noprofile",
        "-c",
        R"(source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _panelmark_cli;
           printf '%s\n' "${COMPREPLY[@]}")",
        Packaging + "/completion/panelmark-cli"};
    args.insert(args.end(), words.begin(), words.end());
    std::set<std::string> out;
    // With no completions printf still prints one empty line, which is dropped here so that the
    // result is an empty set.
    for (const std::string& line : Lines(Output(args)))
        if (!line.empty())
            out.insert(line);
    return out;
}

// A manual page's text with roff's escaped hyphens as plain ones.
std::string ManualPage(const std::string& program)
{
    std::string text = TempDir::ReadFile(Packaging + "/man/" + program + ".1");
    // Each pass removes one backslash, so searching again from the start still ends.
    for (size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    return text;
}

// True if the page has the option as a whole word: "--port" is not found in "--port-file", nor
// "-v" in "--verbose". A rejected hit only moves the search on by one character.
bool Mentions(const std::string& page, const std::string& option)
{
    for (size_t at = page.find(option); at != std::string::npos; at = page.find(option, at + 1)) {
        const size_t end = at + option.size();
        const bool startsWord =
            at == 0 || !(std::isalnum(static_cast<unsigned char>(page[at - 1])) || page[at - 1] == '-');
        const bool endsWord =
            end == page.size() || !(std::isalnum(static_cast<unsigned char>(page[end])) || page[end] == '-');
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

// Options in groups, as a --help shows them ("Options:", "Global options
// (before or after the command):") and as a manual page's OPTIONS section
// does (before its first .SS, then one .SS per group): each group's name
// (without what its --help heading says in parentheses) and its options in
// order, each option by its names ("-q,--quiet").
using OptionGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

OptionGroups HelpGroups(const std::string& help)
{
    OptionGroups groups;
    for (const std::string& line : Lines(help)) {
        if (!line.empty() && line[0] != ' ' && line.back() == ':' && line != "Positionals:" && line != "Subcommands:" &&
            line.rfind("Usage:", 0) != 0) {
            groups.push_back({line.substr(0, std::min(line.size() - 1, line.find(" ("))), {}});
        } else if (line.rfind("  -", 0) == 0 && !groups.empty()) {
            std::string names = line.substr(2, line.find(' ', 2) - 2);
            groups.back().second.push_back(names.substr(0, names.find('{')));
        }
    }
    return groups;
}

OptionGroups ManualGroups(const std::string& page)
{
    OptionGroups groups = {{"Options", {}}};
    const std::vector<std::string> lines = Lines(page);
    const auto section = std::find(lines.begin(), lines.end(), ".SH OPTIONS");
    for (auto line = section; line != lines.end() && line + 1 != lines.end(); ++line) {
        if (line != section && line->rfind(".SH ", 0) == 0)
            break;
        if (line->rfind(".SS ", 0) == 0) {
            groups.push_back({line->substr(4), {}});
        } else if (*line == ".TP") {
            // The item's options: every word that is one, joined as --help joins them.
            static const std::regex option(R"((^|[\s"])(--?[A-Za-z0-9][-A-Za-z0-9]*))");
            std::string names;
            const std::string item = *(line + 1);
            for (auto m = std::sregex_iterator(item.begin(), item.end(), option); m != std::sregex_iterator(); ++m)
                names += (names.empty() ? "" : ",") + (*m)[2].str();
            groups.back().second.push_back(names);
        }
    }
    if (groups.front().second.empty())
        groups.erase(groups.begin());
    return groups;
}

// The name is also the stem of the manual page and the first word of the --version output.
struct Program {
    std::string name;
    std::string path;
};

std::vector<Program> Programs()
{
    return {{"panelmark-cli", PANELMARK_CLI_PROGRAM},
            {"panelmark-device", PANELMARK_DEVICE_PROGRAM},
            {"panelmark-router", PANELMARK_ROUTER_PROGRAM},
            {"panelmark-server", PANELMARK_SERVER_PROGRAM}};
}
} // namespace

TEST(CliCompletion, OffersExactlyTheCommandsAndOptionsTheHelpLists)
{
    const std::string help = Output({PANELMARK_CLI_PROGRAM, "--help"});
    const std::vector<std::string> commands = HelpCommands(help);
    ASSERT_EQ(commands.size(), 8u) << help;
    EXPECT_EQ(Completions({"panelmark-cli", ""}), std::set<std::string>(commands.begin(), commands.end()));
    const std::set<std::string> global = HelpOptions(help);
    EXPECT_EQ(Completions({"panelmark-cli", "-"}), global);
    for (const std::string& command : commands) {
        std::set<std::string> options = HelpOptions(Output({PANELMARK_CLI_PROGRAM, command, "--help"}));
        ASSERT_FALSE(options.empty()) << command;
        // The tool takes the global options after the command as well.
        options.insert(global.begin(), global.end());
        EXPECT_EQ(Completions({"panelmark-cli", command, "-"}), options) << command;
        // Also after an option with its value, and after the file.
        EXPECT_EQ(Completions({"panelmark-cli", command, "--config-dir", "/tmp", "x.csv", "-"}), options) << command;
    }
    EXPECT_EQ(Completions({"panelmark-cli", "wr"}), std::set<std::string>{"write"});
    EXPECT_EQ(Completions({"panelmark-cli", "write", "--no-"}),
              (std::set<std::string>{"--no-bold", "--no-fixed", "--no-progress"}));
    EXPECT_EQ(Completions({"panelmark-cli", "identify", "--d"}), (std::set<std::string>{"--device", "--device-name"}));
    EXPECT_EQ(Completions({"panelmark-cli", "read", "--con"}), std::set<std::string>{"--config-dir"});
}

// The check runs one way: an option that the page describes but no help lists goes unnoticed. A
// program without subcommands contributes just its top-level options.
TEST(ManualPages, DescribeEveryOptionTheHelpLists)
{
    for (const Program& program : Programs()) {
        const std::string page = ManualPage(program.name);
        ASSERT_FALSE(page.empty()) << program.name;
        std::set<std::string> options = HelpOptions(Output({program.path, "--help"}));
        for (const std::string& command : HelpCommands(Output({program.path, "--help"})))
            for (const std::string& option : HelpOptions(Output({program.path, command, "--help"})))
                options.insert(option);
        ASSERT_FALSE(options.empty()) << program.name;
        for (const std::string& option : options)
            EXPECT_TRUE(Mentions(page, option)) << program.name << "(1) does not describe " << option;
    }
}

// A manual page lists the options as --help does: the same groups in the
// same order, each with the options --help puts in it. Options that several
// helps share a group with (a command's own "Options") are compared as a
// set; a group that one help alone gives, also in its order.
TEST(ManualPages, GroupTheOptionsAsTheHelpDoes)
{
    std::vector<Program> programs = Programs();
#ifdef PANELMARK_EDITOR_PROGRAM
    programs.push_back({"panelmark", PANELMARK_EDITOR_PROGRAM});
#endif
    for (const Program& program : programs) {
        const std::string help = Output({program.path, "--help"});
        OptionGroups groups = HelpGroups(help);
        std::set<std::string> shared; // groups given by more than one help
        // A command's option of a name the program has already (its own
        // --config-dir) is described where the program's is.
        const auto listed = [&](const std::string& option) {
            return std::any_of(groups.begin(), groups.end(), [&](const auto& g) {
                return std::find(g.second.begin(), g.second.end(), option) != g.second.end();
            });
        };
        for (const std::string& command : HelpCommands(help)) {
            for (const auto& [name, options] : HelpGroups(Output({program.path, command, "--help"}))) {
                auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
                if (group == groups.end()) {
                    groups.push_back({name, options});
                    continue;
                }
                shared.insert(name);
                for (const std::string& option : options)
                    if (!listed(option))
                        group->second.push_back(option);
            }
        }
        const OptionGroups manual = ManualGroups(ManualPage(program.name));
        std::vector<std::string> helpNames, manualNames;
        for (const auto& group : groups)
            helpNames.push_back(group.first);
        for (const auto& group : manual)
            manualNames.push_back(group.first);
        ASSERT_EQ(manualNames, helpNames) << program.name << "(1) groups its options otherwise than --help";
        for (size_t i = 0; i < groups.size(); ++i) {
            const auto& [name, options] = groups[i];
            if (shared.count(name))
                EXPECT_EQ(std::set<std::string>(manual[i].second.begin(), manual[i].second.end()),
                          std::set<std::string>(options.begin(), options.end()))
                    << program.name << "(1), " << name;
            else
                EXPECT_EQ(manual[i].second, options) << program.name << "(1), " << name;
        }
    }
}

// Every help a user can ask for, of each program and each of its commands
// (and theirs): options shown by their names and values without the parser's
// notation, the same words for --help and --version everywhere, and the exit
// codes at the end, once.
TEST(ProgramHelp, EveryHelpIsPlainAndEndsWithItsExitCodes)
{
    std::vector<Program> programs = Programs();
#ifdef PANELMARK_EDITOR_PROGRAM
    programs.push_back({"panelmark", PANELMARK_EDITOR_PROGRAM});
#endif
    const std::set<std::string> parserValueNames = {"TEXT", "INT", "UINT", "FLOAT", "NUMBER", "BOOLEAN"};
    for (const Program& program : programs) {
        std::vector<std::vector<std::string>> pending = {{}};
        size_t helps = 0;
        while (!pending.empty()) {
            const std::vector<std::string> command = pending.back();
            pending.pop_back();
            std::vector<std::string> args = {program.path};
            std::string name = program.name;
            for (const std::string& word : command) {
                args.push_back(word);
                name += " " + word;
            }
            args.push_back("--help");
            const ChildRun run = RunChild(args);
            ++helps;
            EXPECT_EQ(run.code, 0) << name << ": " << run.err;
            for (const char* notation : {"{", "}", "REQUIRED", " in [", "Print this help message"})
                EXPECT_EQ(run.out.find(notation), std::string::npos)
                    << name << " --help shows \"" << notation << "\":\n"
                    << run.out;
            for (const std::string& line : Lines(run.out)) {
                if (line.rfind("  -", 0) != 0)
                    continue;
                // "  --name VALUE   description": the value's name follows after one blank.
                const size_t namesEnd = line.find(' ', 2);
                const std::string names = line.substr(2, namesEnd - 2);
                if (namesEnd + 1 < line.size() && line[namesEnd + 1] != ' ') {
                    const std::string value = line.substr(namesEnd + 1, line.find(' ', namesEnd + 1) - namesEnd - 1);
                    EXPECT_EQ(parserValueNames.count(value), 0u) << name << ": " << line;
                    EXPECT_EQ(value.find(':'), std::string::npos) << name << ": " << line;
                }
                const auto endsWith = [&](const std::string& end) {
                    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
                };
                if (names == "-h,--help" || names == "--help") {
                    EXPECT_TRUE(endsWith(" print this help and exit")) << name << ": " << line;
                }
                if (names == "--version") {
                    EXPECT_TRUE(endsWith(" print the program's name and version, and exit")) << name << ": " << line;
                }
            }
            const size_t footer = run.out.find("Exit codes: 0 ");
            EXPECT_NE(footer, std::string::npos) << name << " --help names no exit codes:\n" << run.out;
            if (footer != std::string::npos) {
                EXPECT_EQ(run.out.find("Exit codes", footer + 1), std::string::npos)
                    << name << " --help names its exit codes twice:\n"
                    << run.out;
            }
            for (const std::string& sub : HelpCommands(run.out)) {
                std::vector<std::string> deeper = command;
                deeper.push_back(sub);
                pending.push_back(deeper);
            }
        }
        EXPECT_GE(helps, 1u) << program.name;
    }
}

// The whole output is compared, so one extra line on standard output fails the test.
TEST(ProgramVersion, EveryProgramAnswersWithTheBuildsVersion)
{
    for (const Program& program : Programs())
        EXPECT_EQ(Output({program.path, "--version"}), program.name + " " + PanelmarkVersion + "\n");
}
