// The flash's wear through the HTTP interface: the figures of the device and
// of /metrics, and the budget of erases that holds the writes nobody asked
// for, loses nothing, and never holds a person's write.
#include "ServerFixture.h"
#include "support/Has.h"
#include "support/TestPorts.h"

#include <ctime>

namespace
{
class FlashLimits : public ServerTest
{
  protected:
    // A write the page asks for: a person's.
    json PersonsWriteAndWait()
    {
        const Reply started =
            Call("POST", "/api/v1/write", json{{"mode", "changed"}}.dump(), {{"X-Panelmark-Origin", "web"}});
        EXPECT_EQ(started.status, 202) << started.body;
        return WaitForWriteEnd(started.object.value("id", 0u));
    }
};
} // namespace

TEST_F(FlashLimits, TheDeviceAndTheMetricsShowTheBusiestPageAndTheSectors)
{
    StartDevice(TestPorts::Server.At(170));
    StartServer(TestPorts::Server.At(170));
    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Cam 1"}}).status, 200);
    const json first = WriteAndWait();
    ASSERT_EQ(first["state"], "done") << first.dump();
    // A new device: the first write says its history is unknown.
    ASSERT_EQ(first["notes"].size(), 1u) << first.dump();
    EXPECT_TRUE(Has(first["notes"][0].get<std::string>(),
                    "no wear ledger for 127.0.0.2:" + std::to_string(TestPorts::Server.At(170)) + " (chip 0x1F27) in " +
                        dir.Path()))
        << first.dump();
    EXPECT_TRUE(Has(first["summary"].get<std::string>(), "4 pages refreshed")) << first.dump();

    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Cam 2"}}).status, 200);
    const json second = WriteAndWait();
    EXPECT_EQ(second["notes"], json::array());

    const json wear = Get("/api/v1/device").object["wear"];
    ASSERT_TRUE(wear.is_object()) << wear.dump();
    EXPECT_EQ(wear["ledger"], true);
    EXPECT_EQ(wear["disturbLimit"], 10000);
    EXPECT_EQ(wear["endurance"], 100000);
    EXPECT_EQ(wear["refreshes"], 8);
    EXPECT_EQ(wear["warning"], nullptr);
    EXPECT_EQ(wear["heldUntil"], nullptr);
    EXPECT_EQ(wear["budget"], (json{{"burst", 500}, {"lifeYears", 10.0}}));
    // Name page 0 (chip page 32) and slot 0's bitmap page (256): erased by both writes.
    const json busiest = wear["busiestPage"];
    EXPECT_EQ(busiest["page"], 32) << busiest.dump();
    EXPECT_EQ(busiest["sector"], "0b");
    EXPECT_EQ(busiest["erases"], 2);
    EXPECT_EQ(busiest["recentErases"], 2);
    // A ledger of seconds projects no life: what it counted, and when it will.
    EXPECT_EQ(busiest["lifeYears"], nullptr) << busiest.dump();
    EXPECT_EQ(busiest["erasesPerHour"], 2.0) << busiest.dump();
    EXPECT_EQ(wear["countedHours"], 0.0);
    EXPECT_EQ(wear["projectionHours"], 24);
    EXPECT_TRUE(Has(wear["summary"].get<std::string>(),
                    "2 in the last hour (2.0 an hour); the ledger has counted 0.0 of the 24 hours its life is "
                    "projected from"))
        << wear.dump();
    std::vector<std::string> sectors;
    for (const json& s : wear["sectors"])
        sectors.push_back(s["sector"]);
    EXPECT_EQ(sectors, (std::vector<std::string>{"0b", "2", "3"}));
    const int unknown = wear["sectors"][0]["unknownPages"];
    EXPECT_LT(unknown, 120 - 8 - 8) << "the refreshes, and the label pages the first write rewrote";

    const std::string metrics = Get("/metrics").body;
    for (const std::string& line : std::vector<std::string>{
             "panelmark_flash_writes_held{device=\"default\"} 0\n", "panelmark_flash_ledger{device=\"default\"} 1\n",
             "panelmark_flash_refreshes_total{device=\"default\"} 8\n",
             "panelmark_flash_endurance_warning_percent{device=\"default\"} 0\n",
             "panelmark_flash_sector_unknown_pages{device=\"default\",sector=\"0b\"} " + std::to_string(unknown) +
                 "\n"})
        EXPECT_TRUE(Has(metrics, line)) << line << metrics;
    EXPECT_TRUE(Has(metrics, "panelmark_flash_busiest_page_erases{device=\"default\",page=\"")) << metrics;
    EXPECT_TRUE(
        Has(metrics, "panelmark_flash_busiest_page_erases_per_hour{device=\"default\",page=\"32\",sector=\"0b\"} 2\n"))
        << metrics;
    EXPECT_TRUE(Has(metrics, "panelmark_flash_ledger_counted_hours{device=\"default\"} ")) << metrics;
    EXPECT_FALSE(Has(metrics, "panelmark_flash_busiest_page_life_years")) << "projected from seconds: " << metrics;
    EXPECT_TRUE(Has(metrics, "panelmark_flash_sector_operations_total{device=\"default\",sector=\"3\"} ")) << metrics;
}

TEST_F(FlashLimits, WritesNobodyAskedForWaitForTheBudgetAndLoseNothing)
{
    // Two erases a page, and a refill so slow that the test never sees one.
    ServerOptions options;
    options.autoWriteMs = 50;
    options.flashBudget.burst = 2;
    options.flashBudget.lifeYears = 1000;
    StartDevice(TestPorts::Server.At(171));
    StartServer(TestPorts::Server.At(171), options);
    EventReader events(port, server->Token());
    ASSERT_TRUE(events.WaitOpen());

    // Two automatic writes take the two erases of name page 0 and of slot 0's bitmap page.
    for (const char* text : {"Cam 1", "Cam 2"}) {
        ASSERT_EQ(Put("/api/v1/labels/0", {{"text", text}}).status, 200);
        EXPECT_TRUE(WaitUntil([&] { return Get("/api/v1/labels/0").object["state"] == "written"; }, WaitLimit));
    }
    // The third waits: held, and said so, and the edit stays pending.
    ASSERT_EQ(Put("/api/v1/labels/0", {{"text", "Cam 3"}}).status, 200);
    json wear;
    EXPECT_TRUE(
        WaitUntil([&] { return !(wear = Get("/api/v1/device").object["wear"])["heldUntil"].is_null(); }, WaitLimit))
        << wear.dump();
    const std::string metrics = Get("/metrics").body;
    EXPECT_TRUE(Has(metrics, "panelmark_flash_writes_held{device=\"default\"} 1\n")) << metrics;
    const std::string until = "\npanelmark_flash_held_until_seconds{device=\"default\"} ";
    const size_t at = metrics.find(until);
    ASSERT_NE(at, std::string::npos) << metrics;
    const double seconds = std::stod(metrics.substr(at + until.size()));
    EXPECT_GT(seconds, double(std::time(nullptr) + 3 * 86400)) << "a refill of 100 erases a year: days away";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Get("/api/v1/labels/0").object["state"], "pending");
    EXPECT_EQ(NameRecord(0), "Cam 2");

    // A control system's write is held too, and says until when.
    const Reply asked = Call("POST", "/api/v1/write", json{{"mode", "changed"}}.dump());
    ASSERT_EQ(asked.status, 202);
    const json held = WaitForWriteEnd(asked.object.value("id", 0u));
    EXPECT_EQ(held["state"], "held") << held.dump();
    EXPECT_TRUE(Has(held["message"].get<std::string>(), "held for the flash's life until ")) << held.dump();
    EXPECT_EQ(NameRecord(0), "Cam 2");

    // A person's write is never held: the pending edit is written.
    const json written = PersonsWriteAndWait();
    EXPECT_EQ(written["state"], "done") << written.dump();
    EXPECT_EQ(NameRecord(0), "Cam 3");
    EXPECT_EQ(Get("/api/v1/labels/0").object["state"], "written");
    EXPECT_EQ(Get("/api/v1/device").object["wear"]["heldUntil"], nullptr) << "nothing is left to hold";

    // The stream said so: a device event with the hold.
    StopServer();
    bool heldEvent = false;
    for (const EventReader::Event& event : events.Events())
        heldEvent = heldEvent || (event.name == "device" && !event.data["wear"]["heldUntil"].is_null());
    EXPECT_TRUE(heldEvent);
}
