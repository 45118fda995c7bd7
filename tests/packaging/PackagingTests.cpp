// The completion of panelmark-cli and the manual pages, checked against the
// programs' own --help, so that neither can drift from the options; and every
// program's --version.
#include "platform/Version.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
const std::string Packaging = PANELMARK_PACKAGING_DIR;

// Standard output of a program; its standard error is dropped.
std::string Output(std::vector<std::string> args)
{
    return RunChild(std::move(args)).out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The options a --help lists: the first word of every line "  -x,--name ...",
// without its "{default}", split at the commas.
std::set<std::string> HelpOptions(const std::string& help)
{
    std::set<std::string> options;
    for (const std::string& line : Lines(help)) {
        if (line.rfind("  -", 0) != 0)
            continue;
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
    for (const std::string& line : Lines(Output(args)))
        if (!line.empty())
            out.insert(line);
    return out;
}

// A manual page's text with roff's escaped hyphens as plain ones.
std::string ManualPage(const std::string& program)
{
    std::string text = TempDir::ReadFile(Packaging + "/man/" + program + ".1");
    for (size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    return text;
}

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

struct Program {
    std::string name;
    std::string path;
};

std::vector<Program> Programs()
{
    return {{"panelmark-cli", PANELMARK_CLI_PROGRAM},
            {"panelmark-device", PANELMARK_DEVICE_PROGRAM},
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
    EXPECT_EQ(Completions({"panelmark-cli", "identify", "--d"}), std::set<std::string>{"--device"});
    EXPECT_EQ(Completions({"panelmark-cli", "read", "--con"}), std::set<std::string>{"--config-dir"});
}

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

TEST(ProgramVersion, EveryProgramAnswersWithTheBuildsVersion)
{
    for (const Program& program : Programs())
        EXPECT_EQ(Output({program.path, "--version"}), program.name + " " + PanelmarkVersion + "\n");
}
