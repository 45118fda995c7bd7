// The curl examples of the server's documentation, run as a reader pastes
// them: each fenced "sh" block in order, by /bin/sh, against the server
// in-process and the simulator over loopback.
#include "ServerFixture.h"
#include "server/routes/PathPattern.h"
#include "server/routes/RouteTable.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TestPorts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

namespace
{
struct Example {
    int line = 0; // of its opening fence
    std::string script;
    std::string skipped; // why, for one marked "# not run by the tests: ..."
    std::string answers; // the status it states ("# answers 400"); empty: success with --fail
};

std::vector<Example> ShellExamples(const std::string& path)
{
    std::vector<Example> examples;
    std::ifstream in(path);
    std::optional<Example> open;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!open) {
            if (line == "```sh")
                open = Example{number, "", "", ""};
            continue;
        }
        if (line == "```") {
            examples.push_back(*open);
            open.reset();
            continue;
        }
        constexpr std::string_view notRun = "# not run by the tests:", answers = "# answers ";
        if (line.rfind(notRun, 0) == 0)
            open->skipped = line.substr(notRun.size());
        else if (line.rfind(answers, 0) == 0)
            open->answers = line.substr(answers.size());
        open->script += line + "\n";
    }
    return examples;
}

// The last line it printed that is not empty.
std::string LastLine(const std::string& text)
{
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            last = line;
    return last;
}

// Each curl command of a script as the method and path it asks for (the
// query left out): -X names the method, else a body makes it a POST.
std::vector<std::pair<std::string, std::string>> CurlRequests(const std::string& script)
{
    std::string joined; // continuation lines joined
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\\' && i + 1 < script.size() && script[i + 1] == '\n')
            ++i;
        else
            joined += script[i];
    }
    static const std::regex method(R"(-X\s+([A-Z]+))"), url(R"("\$PANELMARK(/[^"?]*))");
    std::vector<std::pair<std::string, std::string>> requests;
    std::istringstream lines(joined);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m, u;
        if (!Has(line, "curl ") || !std::regex_search(line, u, url))
            continue;
        const bool body = Has(line, " -d ") || Has(line, "--data-binary");
        requests.emplace_back(std::regex_search(line, m, method) ? m[1].str() : body ? "POST" : "GET", u[1].str());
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
                        RoleName(route.role) + " | " + std::string(route.summary) + " |");
    }
    const std::vector<std::string> listed = RouteList(PANELMARK_SOURCE_DIR "/docs/API.md");
    for (size_t i = 0; i < std::max(table.size(), listed.size()); ++i)
        EXPECT_EQ(i < listed.size() ? listed[i] : "(no row)", i < table.size() ? table[i] : "(no route)")
            << "row " << i + 1 << " of the route list of docs/API.md";
    if (HasFailure()) {
        std::string expected = "| Method | Path | Role | What it does |\n|---|---|---|---|\n";
        for (const std::string& row : table)
            expected += row + "\n";
        ADD_FAILURE() << "the route list of docs/API.md (under \"## Routes\"), as the table has it:\n" << expected;
    }
}

class DocExamples : public ServerTest
{
};

TEST_F(DocExamples, EveryCurlExampleOfTheApiPageRunsAsWritten)
{
    ASSERT_EQ(RunChild({"/bin/sh", "-c", "command -v curl"}).code, 0) << "curl is missing: scripts/setup installs it";
    const std::vector<Example> examples = ShellExamples(PANELMARK_SOURCE_DIR "/docs/API.md");
    size_t commands = 0;
    for (const Example& example : examples)
        for (size_t at = example.script.find("curl "); at != std::string::npos;
             at = example.script.find("curl ", at + 1))
            ++commands;
    ASSERT_GE(commands, 30u) << "docs/API.md has lost its examples";

    // Every route of the server has an example that runs.
    std::vector<std::pair<std::string, std::string>> requests;
    for (const Example& example : examples)
        if (example.skipped.empty())
            for (auto& request : CurlRequests(example.script))
                requests.push_back(std::move(request));
    for (const Route& route : ServerRoutes()) {
        const PathPattern pattern(route.pattern);
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [&](const auto& r) { return r.first == route.method && pattern.Match(r.second); }))
            << route.method << ' ' << route.pattern << " has no curl example in docs/API.md that the tests run";
    }

    StartDevice(TestPorts::Server.At(38));
    StartServer(TestPorts::Server.At(38));
    // What a reader has beside the examples: the label-set file of the tool's example show.
    std::filesystem::create_directories(dir.File("work"));
    std::filesystem::copy_file(PANELMARK_SOURCE_DIR "/cli/examples/show.csv", dir.File("work/show.csv"));
    const std::string setting = "cd '" + dir.File("work") +
                                "' || exit 99\nPANELMARK=http://127.0.0.1:" + std::to_string(port) +
                                "\nTOKEN=" + server->Token() + "\nAUTH=\"Authorization: Bearer $TOKEN\"\n";

    size_t run = 0;
    for (const Example& example : examples) {
        const std::string where = "docs/API.md:" + std::to_string(example.line) + "\n" + example.script;
        if (!example.skipped.empty()) {
            EXPECT_GT(example.skipped.size(), 5u) << where << "says it is not run, but not why";
            continue;
        }
        // Only this machine: an example that names another host is marked as not run.
        EXPECT_FALSE(Has(example.script, "192.168.")) << where;
        // An example without a stated status must fail on an error answer.
        if (example.answers.empty()) {
            std::istringstream lines(example.script);
            for (std::string line; std::getline(lines, line);) {
                if (Has(line, "curl ")) {
                    EXPECT_TRUE(Has(line, "--fail")) << where;
                }
            }
        }
        const ChildRun result = RunChild({"/bin/sh", "-c", setting + example.script}, std::chrono::seconds(60));
        EXPECT_EQ(result.code, 0) << where << result.out << result.err;
        if (!example.answers.empty()) {
            EXPECT_EQ(LastLine(result.out), example.answers) << where << result.out;
        }
        ++run;
    }
    EXPECT_GE(run, examples.size() - 3) << "most examples run";
    // What they did shows: the file's names, a write, a show.
    EXPECT_EQ(Get("/api/v1/labels/3").object["text"], "Cam 4 Jib");
    EXPECT_EQ(Get("/api/v1/shows").object["shows"].size(), 1u);
    EXPECT_GT(std::filesystem::file_size(dir.File("work/snapshot.png")), 1000u);
}
} // namespace
