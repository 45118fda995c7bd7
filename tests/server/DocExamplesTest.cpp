// The curl examples of docs/API.md as a newcomer runs them after scripts/run:
// panelmark-device with its flash in an image file that panelmark-cli filled
// with the example show, panelmark-server as a process with a configuration
// directory of its own, and every example pasted in the page's order into
// one shell, each block's output compared with the answer the page shows
// under it. Then both programs start again on the same flash and state with
// a new token, as the next scripts/run does, and every example runs again.
#include "ServerProcess.h"
#include "server/routes/PathPattern.h"
#include "server/routes/RouteTable.h"
#include "support/ChildProcess.h"
#include "support/DocBlocks.h"
#include "support/Has.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr const char* ApiPage = PANELMARK_SOURCE_DIR "/docs/API.md";

// A block of "sh" and what the page shows it printing: the "text" block
// right under it, when there is one.
struct Example {
    DocBlock script;
    std::optional<std::string> answer;
};

std::vector<Example> ShellExamples(const std::string& path)
{
    std::vector<Example> examples;
    for (DocBlock& block : FencedBlocks(path)) {
        if (block.language == "sh")
            examples.push_back({std::move(block), std::nullopt});
        else if (block.language == "text" && block.adjoins && !examples.empty() && !examples.back().answer &&
                 examples.back().script.skipped.empty())
            examples.back().answer = block.text;
    }
    return examples;
}

// What differs from one run to the next, made alike in the page's answers
// and the server's: times, a write's duration and the id in the comment that
// opens the event stream.
std::string Normalised(const std::string& text)
{
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"), duration(R"("durationMs":\d+)"),
        events(R"(^: events after \d+)", std::regex::multiline);
    std::string normal = std::regex_replace(text, time, "<time>");
    normal = std::regex_replace(normal, duration, "\"durationMs\":<ms>");
    return std::regex_replace(normal, events, ": events after <id>");
}

// Each curl command of a script as the method and path it asks for (the
// query left out, a shell variable in the path taken as a number): -X names
// the method, else a body makes it a POST.
std::vector<std::pair<std::string, std::string>> CurlRequests(const std::string& script)
{
    std::string joined; // continuation lines joined
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\\' && i + 1 < script.size() && script[i + 1] == '\n')
            ++i;
        else
            joined += script[i];
    }
    static const std::regex method(R"(-X\s+([A-Z]+))"), url(R"("\$PANELMARK(/[^"?]*))"), variable(R"(\$\{?[A-Z_]+\}?)");
    std::vector<std::pair<std::string, std::string>> requests;
    std::istringstream lines(joined);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m, u;
        if (!Has(line, "curl ") || !std::regex_search(line, u, url))
            continue;
        const bool body = Has(line, " -d ") || Has(line, "--data-binary");
        requests.emplace_back(std::regex_search(line, m, method) ? m[1].str()
                              : body                             ? "POST"
                                                                 : "GET",
                              std::regex_replace(u[1].str(), variable, "1"));
    }
    return requests;
}

// The rows of the route list of docs/API.md: the lines of the table under
// "## Routes", its head left out.
std::vector<std::string> RouteList(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> rows;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            if (inSection)
                break;
            inSection = line == "## Routes";
        } else if (inSection && line.rfind("| `", 0) == 0) {
            rows.push_back(line);
        }
    }
    return rows;
}

// The route list of docs/API.md is the server's table, row for row.
TEST(DocRouteList, IsTheTableOfRoutes)
{
    std::vector<std::string> table;
    for (const Route& route : ServerRoutes()) {
        EXPECT_FALSE(route.summary.empty()) << route.method << ' ' << route.pattern << " says nothing of what it does";
        table.push_back("| `" + std::string(route.method) + "` | `" + std::string(route.pattern) + "` | " +
                        RoleName(route.role) + " | " + ScopeName(route.scope) + " | " + std::string(route.summary) +
                        " |");
    }
    const std::vector<std::string> listed = RouteList(ApiPage);
    for (size_t i = 0; i < std::max(table.size(), listed.size()); ++i)
        EXPECT_EQ(i < listed.size() ? listed[i] : "(no row)", i < table.size() ? table[i] : "(no route)")
            << "row " << i + 1 << " of the route list of docs/API.md";
    if (HasFailure()) {
        std::string expected = "| Method | Path | Role | Acts on | What it does |\n|---|---|---|---|---|\n";
        for (const std::string& row : table)
            expected += row + "\n";
        ADD_FAILURE() << "the route list of docs/API.md (under \"## Routes\"), as the table has it:\n" << expected;
    }
}

// What the examples must be before any of them runs: one that runs for every
// route, each curl that may get an error either failing on it or showing its
// status, nothing sent off this machine.
TEST(DocExamples, EveryRouteHasOneThatRunsAndEveryErrorIsSeen)
{
    const std::vector<Example> examples = ShellExamples(ApiPage);
    std::vector<std::pair<std::string, std::string>> requests;
    for (const Example& example : examples) {
        const std::string where = "docs/API.md:" + std::to_string(example.script.line) + "\n" + example.script.text;
        if (!example.script.skipped.empty()) {
            EXPECT_GT(example.script.skipped.size(), 5u) << where << "says it is not run, but not why";
            continue;
        }
        EXPECT_FALSE(Has(example.script.text, "192.168.")) << where << "names another host, and is run";
        EXPECT_FALSE(Has(example.script.text, "sudo")) << where << "needs sudo, and is run";
        std::istringstream lines(example.script.text);
        for (std::string line; std::getline(lines, line);) {
            if (Has(line, "curl ") && !Has(line, "--fail")) {
                EXPECT_TRUE(Has(line, "%{http_code}") && example.answer)
                    << where << "a curl without --fail must print its status, and the page show it";
            }
        }
        for (auto& request : CurlRequests(example.script.text))
            requests.push_back(std::move(request));
    }
    for (const Route& route : ServerRoutes()) {
        const PathPattern pattern(route.pattern);
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [&](const auto& r) { return r.first == route.method && pattern.Match(r.second); }))
            << route.method << ' ' << route.pattern << " has no curl example in docs/API.md that the tests run";
    }
}

// A shell that takes the examples as a terminal takes pasted text: one
// process, so that what a block sets (a variable, a function, the directory)
// holds for the next; with -e, so that a command that fails ends it there.
class PastingShell
{
  public:
    PastingShell(const TempDir& dir, const std::string& name)
        : dir_(dir), name_(name), shell_({"/bin/sh", "-e"}, {dir.File(name + ".out"), dir.File(name + ".err")},
                                         ChildInput::Pipe, {"TMPDIR=" + dir.Path()})
    {
    }

    struct Pasted {
        bool ran = false; // to its end, with the shell still there
        std::string out;
        std::string err;
    };

    // `text` run in the shell, and what it printed meanwhile. After it the
    // shell prints a mark of its own on each output, the one on standard
    // output on a line of its own (so a block's output need not end in one).
    Pasted Paste(const std::string& text)
    {
        const std::string file = dir_.File(name_ + "-" + std::to_string(++pasted_) + ".sh");
        TempDir::WriteFile(file, text);
        const std::string mark = "@@ pasted " + std::to_string(pasted_), outMark = "\n" + mark + "\n",
                          errMark = mark + "\n";
        const bool sent =
            shell_.Input(". '" + file + "'\nprintf '\\n%s\\n' '" + mark + "'\nprintf '%s\\n' '" + mark + "' >&2\n");
        const bool ended = sent && WaitUntil(
                                       [&] {
                                           return Has(shell_.Out().substr(outAt_), outMark) ||
                                                  shell_.Wait(std::chrono::milliseconds(0)) >= 0;
                                       },
                                       std::chrono::seconds(60));
        const std::string out = shell_.Out(), err = shell_.Err();
        const size_t outEnd = out.find(outMark, outAt_), errEnd = err.find(errMark, errAt_);
        Pasted result{ended && outEnd != std::string::npos, out.substr(outAt_, outEnd - outAt_),
                      err.substr(errAt_, errEnd - errAt_)};
        outAt_ = outEnd == std::string::npos ? out.size() : outEnd + outMark.size();
        errAt_ = errEnd == std::string::npos ? err.size() : errEnd + errMark.size();
        return result;
    }

  private:
    const TempDir& dir_;
    std::string name_;
    ChildProcess shell_;
    int pasted_ = 0;
    size_t outAt_ = 0, errAt_ = 0;
};

// panelmark-device and panelmark-server as scripts/run starts them: the
// device on 127.0.0.2 with its flash in an image file, which a first run
// fills with the example show through panelmark-cli in the editor's style
// (the face DejaVu Sans), and the server against it with a configuration
// directory of its own for each run (a copy of the editor's Panelmark.ini,
// a new token) and the state directory that runs share.
class ScriptsRunSetup
{
  public:
    static constexpr int Port = TestPorts::Server.At(38); // the device's UDP and the server's HTTP

    explicit ScriptsRunSetup(const TempDir& dir) : dir_(dir), devices_(dir.File("device"), DeviceOptions())
    {
        for (const char* sub : {"device", "etc", "state"})
            std::filesystem::create_directories(dir.File(sub));
        TempDir::WriteFile(dir.File("etc/Panelmark.ini"), "[PM]\nFontFace=DejaVu Sans\n");
    }

    // The first run: the device on a new image, the example show written into it.
    ::testing::AssertionResult FirstRun()
    {
        std::string why;
        if (!devices_.Start(&why))
            return ::testing::AssertionFailure() << "the device did not start: " << why;
        const ChildRun write = RunChild({PANELMARK_CLI_PROGRAM, "write", PANELMARK_SOURCE_DIR "/cli/examples/show.csv",
                                         "--device", "127.0.0.2", "--port", std::to_string(Port), "--config-dir",
                                         dir_.File("etc"), "--state-dir", dir_.File("state"), "--no-progress"});
        if (write.code != 0)
            return ::testing::AssertionFailure() << "panelmark-cli write: " << write.out << write.err;
        return StartServer();
    }

    // The next run: both stopped as Ctrl-C stops them, then started again.
    ::testing::AssertionResult NextRun()
    {
        server_->Process().Signal(SIGTERM);
        if (server_->Process().Wait(ServerProcess::WaitLimit) != 0)
            return ::testing::AssertionFailure() << "the server did not stop: " << server_->Err();
        if (devices_.Stop() != 0)
            return ::testing::AssertionFailure() << "the device did not stop: " << devices_.Err();
        std::string why;
        if (!devices_.Start(&why))
            return ::testing::AssertionFailure() << "the device did not start again: " << why;
        return StartServer();
    }

    // The page's address with the token, as panelmark-server token show prints it.
    std::string Page() const
    {
        const ChildRun show = RunChild({PANELMARK_SERVER_PROGRAM, "token", "show", "--config-dir", config_});
        EXPECT_EQ(show.code, 0) << show.err;
        std::string page = show.out;
        while (!page.empty() && page.back() == '\n')
            page.pop_back();
        return page;
    }

    const ServerProcess& Server() const { return *server_; }
    // The slots whose picture or name the device's flash does not hold as the server renders them.
    std::vector<int> NotHeldByTheFlash() const { return NotHeld(*server_, devices_, 0); }
    std::string ServerErr() const { return server_->Err(); }

  private:
    // One device with the datasheet's busy times, as the script starts it.
    static DeviceProgramOptions DeviceOptions()
    {
        DeviceProgramOptions options = ServerTestDevices(Port, 1);
        options.fastChip = false;
        return options;
    }

    ::testing::AssertionResult StartServer()
    {
        const std::string run = std::to_string(++runs_);
        config_ = dir_.File("server-" + run);
        std::filesystem::create_directory(config_);
        std::filesystem::permissions(config_, std::filesystem::perms::owner_all);
        std::filesystem::copy_file(dir_.File("etc/Panelmark.ini"), config_ + "/Panelmark.ini");
        server_.reset();
        server_ = std::make_unique<ServerProcess>(
            dir_, Port,
            std::vector<std::string>{"--device", "127.0.0.2", "--port", std::to_string(Port), "--listen",
                                     "127.0.0.1:" + std::to_string(Port), "--config-dir", config_, "--state-dir",
                                     dir_.File("state")});
        if (!server_->WaitReady())
            return ::testing::AssertionFailure() << "the server did not serve: " << server_->Err();
        return ::testing::AssertionSuccess();
    }

    const TempDir& dir_;
    DeviceProgram devices_;
    std::unique_ptr<ServerProcess> server_;
    std::string config_;
    int runs_ = 0;
};

TEST(DocExamples, RunAfterScriptsRunAndPrintWhatThePageShows)
{
    ASSERT_EQ(RunChild({"/bin/sh", "-c", "command -v curl"}).code, 0) << "curl is missing: scripts/setup installs it";
    const std::vector<Example> examples = ShellExamples(ApiPage);
    ASSERT_GE(examples.size(), 20u) << "docs/API.md has lost its examples";
    TempDir dir;
    ScriptsRunSetup setup(dir);
    ASSERT_TRUE(setup.FirstRun());

    // Every example, in order, in one shell; false once one did not run.
    const auto pasteAll = [&](const std::string& name, bool compare) {
        PastingShell shell(dir, name);
        const PastingShell::Pasted page = shell.Paste("PAGE='" + setup.Page() + "'\n");
        if (!page.ran)
            return false;
        for (const Example& example : examples) {
            if (!example.script.skipped.empty())
                continue;
            const std::string where =
                name + ": docs/API.md:" + std::to_string(example.script.line) + "\n" + example.script.text;
            const PastingShell::Pasted pasted = shell.Paste(example.script.text);
            if (!pasted.ran) {
                ADD_FAILURE() << where << "ended the shell (a command failed); it printed:\n"
                              << pasted.out << pasted.err << "the server said:\n"
                              << setup.ServerErr();
                return false;
            }
            // What it prints the page shows; a block shown without an answer prints nothing.
            if (compare && example.answer) {
                EXPECT_EQ(Normalised(pasted.out), Normalised(*example.answer))
                    << where << "printed, as the page would show it:\n```text\n"
                    << pasted.out << "```\n";
            } else if (!example.answer) {
                EXPECT_EQ(pasted.out, "") << where << "prints what the page does not show";
            }
            EXPECT_EQ(pasted.err, "") << where << "said on standard error";
        }
        return true;
    };
    // What the examples leave as they found it: the labels (the example
    // show's, as the first run wrote them) and the style, every label
    // written and held so by the flash, and no show.
    const auto state = [&] {
        return setup.Server().Get("/api/v1/labels.csv").body + setup.Server().Get("/api/v1/style").body;
    };
    const auto leftAsFound = [&](const std::string& before) {
        EXPECT_EQ(state(), before);
        EXPECT_TRUE(WaitAllWritten(setup.Server()));
        EXPECT_EQ(setup.NotHeldByTheFlash(), std::vector<int>{});
        EXPECT_EQ(setup.Server().Get("/api/v1/shows").object["shows"].size(), 0u);
    };
    const std::string found = state();
    EXPECT_TRUE(Has(found, "3,In 4,Cam 4 Jib,#FFFFFF")) << found;
    ASSERT_TRUE(pasteAll("first", true));
    leftAsFound(found);

    ASSERT_TRUE(setup.NextRun());
    EXPECT_TRUE(pasteAll("next", false));
    leftAsFound(found);
}
} // namespace
