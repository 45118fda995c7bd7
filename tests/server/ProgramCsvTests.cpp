// The CSV files panelmark-server gives out, as a spreadsheet opens them:
// no cell a spreadsheet would run as a formula, and every label-set file
// read back into the labels exactly as they were.
#include "ServerProcess.h"
#include "platform/Csv.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{
using nlohmann::json;

// Texts that begin as formulas do, and texts that begin with the mark that
// guards them.
const std::vector<std::string> FormulaTexts = {
    "=HYPERLINK(\"http://x\",\"y\")", "+1+1", "-2+3", "@SUM(1)", "=1+1", "'=1", "'", "''", "'s Hertogenbosch", "Cam -1",
};

// The cells of a CSV file, as a spreadsheet reads them.
std::vector<std::string> Cells(const std::string& csv)
{
    std::vector<std::string> cells;
    CsvReader reader(csv);
    CsvRecord record;
    std::string broken;
    while (reader.Next(record, broken))
        cells.insert(cells.end(), record.fields.begin(), record.fields.end());
    EXPECT_EQ(broken, "");
    return cells;
}

// No cell begins as a formula: each begins with something else, or with
// the apostrophe that marks text.
void ExpectNoFormula(const std::string& what, const std::string& csv)
{
    for (const std::string& cell : Cells(csv))
        EXPECT_EQ(std::string("=+-@\t\r").find(cell.empty() ? 'x' : cell.front()), std::string::npos)
            << what << ": the cell " << cell << " begins as a formula";
}

TEST(ServerProgramCsv, EveryCsvGuardsFormulasAndALabelSetFileRoundTrips)
{
    TempDir dir;
    std::filesystem::create_directories(dir.File("config"));
    ServerProcess server(dir, TestPorts::ServerClients.At(0),
                         {"--config-dir", dir.File("config"), "--state-dir", dir.File("config")});
    ASSERT_TRUE(server.WaitServing()) << server.Err();

    json labels = json::array();
    for (size_t i = 0; i < FormulaTexts.size(); ++i)
        labels.push_back({{"slot", i}, {"text", FormulaTexts[i]}});
    const Reply set = server.Call("PATCH", "/api/v1/labels", json{{"labels", labels}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
    ASSERT_EQ(server.Call("POST", "/api/v1/shows", R"({"name":"Formulas"})").status, 201);

    const Reply file = server.Get("/api/v1/labels.csv");
    ASSERT_EQ(file.status, 200);
    const Reply show = server.Get("/api/v1/shows/1.csv");
    ASSERT_EQ(show.status, 200);
    const Reply audit = server.Get("/api/v1/audit.csv");
    ASSERT_EQ(audit.status, 200);
    for (const auto& [what, csv] : {std::pair{"labels.csv", file.body}, std::pair{"the show's CSV", show.body},
                                    std::pair{"audit.csv", audit.body}})
        ExpectNoFormula(what, csv);
    EXPECT_TRUE(Has(file.body, "0,In 1,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",#FFFFFF\r\n")) << file.body;
    EXPECT_TRUE(Has(file.body, "5,In 6,''=1,#FFFFFF\r\n")) << file.body;
    EXPECT_TRUE(Has(audit.body, ",'-2+3,#FFFFFF,")) << audit.body;

    // Other texts meanwhile; the file brings every one back as it was, into
    // the labels and into a show.
    json others = json::array();
    for (size_t i = 0; i < FormulaTexts.size(); ++i)
        others.push_back({{"slot", i}, {"text", "other"}});
    ASSERT_EQ(server.Call("PATCH", "/api/v1/labels", json{{"labels", others}}.dump()).status, 200);
    const Reply imported = server.Call("PUT", "/api/v1/labels.csv", file.body);
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.object["changed"], FormulaTexts.size()) << imported.body;
    const Reply asShow = CallApi(TestPorts::ServerClients.At(0), server.Token(), "POST", "/api/v1/shows.csv?name=Back",
                                 show.body, {{"Content-Type", "text/csv"}});
    ASSERT_EQ(asShow.status, 201) << asShow.body;
    const json back = server.Get("/api/v1/shows/" + asShow.object["id"].dump()).object;
    for (size_t i = 0; i < FormulaTexts.size(); ++i) {
        EXPECT_EQ(server.Label(int(i))["text"], FormulaTexts[i]);
        EXPECT_EQ(back["labels"][i]["text"], FormulaTexts[i]);
    }
    EXPECT_EQ(server.Get("/api/v1/labels.csv").body, file.body);
}
} // namespace
