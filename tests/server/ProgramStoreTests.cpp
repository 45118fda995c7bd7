// panelmark-server as a process and its memory: a version-1 database served
// as the switcher default, the audit of a second start, a wall clock set
// ahead and back (moved for the process alone, by a preloaded library), and
// restores of files that bring more than the program's tables.
#include "ServerProcess.h"
#include "TslBytes.h"
#include "device/DeviceSimulator.h"
#include "labels/image/FlashImage.h"
#include "server/store/DatabaseRestore.h"
#include "server/store/ServerStore.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/RawHttp.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace
{
using nlohmann::json;

constexpr int64_t DaySeconds = 24 * 3600;

void Stop(ServerProcess& server)
{
    server.Process().Signal(SIGTERM);
    ASSERT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 0) << server.Err();
}

// The environment of a server whose wall clock is `seconds` off.
std::vector<std::string> ClockShifted(int64_t seconds)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" PANELMARK_CLOCK_SHIFT_LIBRARY, "PANELMARK_CLOCK_SHIFT=" + std::to_string(seconds),
            // The library comes before the sanitizers' runtime, on purpose.
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

// "YYYY-MM-DD", `days` after the day `date` (UTC).
std::string DaysAfter(const std::string& date, int64_t days)
{
    std::tm tm{};
    strptime(date.c_str(), "%Y-%m-%d", &tm);
    const std::time_t seconds = timegm(&tm) + days * DaySeconds;
    gmtime_r(&seconds, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

// The names in `dir`'s state directory that begin with `prefix`, sorted.
std::vector<std::string> StateFiles(const TempDir& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("state")))
        if (const std::string name = entry.path().filename().string(); name.rfind(prefix, 0) == 0)
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

void Execute(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

json AllAudit(const ServerProcess& server)
{
    return server.Get("/api/v1/audit?limit=1000").object["entries"];
}

TEST(ServerProgramStore, AVersion1DatabaseIsServedAsTheSwitcherDefault)
{
    const int devicePort = TestPorts::ServerStoreProgram.At(0);
    const int tslPort = TestPorts::ServerStoreProgram.At(1);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    const std::vector<std::string> args = ServerArgs(dir, devicePort, {"--tsl-udp", std::to_string(tslPort)});
    std::filesystem::copy_file(PANELMARK_TEST_DATA "/panelmark-v1.db", dir.File("state/panelmark.db"));
    ServerProcess server(dir, TestPorts::ServerStoreProgram.At(2), args);
    ASSERT_TRUE(server.WaitReady()) << server.Err();

    const struct {
        int slot;
        const char* text;
        const char* colour;
    } labels[] = {{1, "Camera 1", "#FF0000"},
                  {2, "Camera 2", "#FFFFFF"},
                  {3, "Replay", "#FFFFFF"},
                  {4, "Graphics", "#00FF00"},
                  {5, "Router 5", "#FFFFFF"}};
    for (const auto& l : labels) {
        const json label = server.Label(l.slot);
        EXPECT_EQ(label["text"], l.text) << l.slot;
        EXPECT_EQ(label["colour"], l.colour) << l.slot;
    }
    const json shows = server.Get("/api/v1/shows").object["shows"];
    ASSERT_EQ(shows.size(), 2u) << shows.dump();
    EXPECT_EQ(shows[0]["name"], "Evening");
    EXPECT_EQ(shows[0]["withStyle"], false);
    EXPECT_EQ(shows[1]["name"], "Morning news");
    EXPECT_EQ(shows[1]["withStyle"], true);
    const json morning = server.Get("/api/v1/shows/" + shows[1]["id"].dump()).object;
    EXPECT_EQ(morning["labels"].size(), 99u);
    EXPECT_EQ(morning["style"]["font"], "DejaVu Sans");
    const json history = server.Get("/api/v1/history").object["writes"];
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["slots"][0]["after"]["text"], "Router 5");
    EXPECT_EQ(history[2]["slots"].size(), 99u);
    // The five entries as they were; the flash the start found (an empty
    // one) took nothing from them.
    const json audit = AllAudit(server);
    ASSERT_EQ(audit.size(), 5u) << audit.dump();
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(audit[i]["slot"], labels[i].slot);
        EXPECT_EQ(audit[i]["after"]["text"], labels[i].text);
        EXPECT_EQ(audit[i]["origin"], i == 4 ? "tsl" : "api");
    }
    EXPECT_EQ(audit[0]["time"], "2027-01-04T10:07:05.917Z");
    // TSL's kept text is --tsl-udp's input's: sent again, it is a repeat,
    // and an edit made meanwhile stays.
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/5", json{{"text", "Edited here"}}.dump()).status, 200);
    ASSERT_TRUE(SendDatagram("127.0.0.1", 0, tslPort, Packet50(0, {Dmsg(5, 0, Ascii("Router 5"))})));
    ASSERT_TRUE(WaitUntil([&] { return Has(server.Get("/metrics").body, "panelmark_tsl_repeats_total 1\n"); },
                          ServerProcess::WaitLimit));
    EXPECT_EQ(server.Label(5)["text"], "Edited here");
    EXPECT_EQ(AllAudit(server).size(), 6u);
    // A backup of it is a database of this version, with every switcher.
    const Reply backup = server.Get("/api/v1/backup");
    ASSERT_EQ(backup.status, 200);
    const Reply restored =
        server.Call("PUT", "/api/v1/restore", backup.body, {{"Content-Type", "application/vnd.sqlite3"}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.object["restored"]["schema"], StoreSchemaVersion);
    EXPECT_EQ(restored.object["restored"]["switchers"], json::array({"default"}));
}

// The first write of an empty flash also writes the placeholder of every
// source nobody named; the next start reads them back. That is no edit.
TEST(ServerProgramStore, TheStartAfterAFirstWriteAuditsOnlyWhatSomeoneChanged)
{
    const int devicePort = TestPorts::ServerStoreProgram.At(3);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    const std::vector<std::string> args = ServerArgs(dir, devicePort);
    {
        ServerProcess server(dir, TestPorts::ServerStoreProgram.At(4), args);
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        ASSERT_EQ(
            server.Call("PUT", "/api/v1/labels/1", json{{"text", "Camera 1"}, {"colour", "#FF0000"}}.dump()).status,
            200);
        ASSERT_EQ(server.WriteAndWait("full")["state"], "done");
        ASSERT_EQ(AllAudit(server).size(), 1u);
        Stop(server);
    }
    for (int start = 0; start < 2; ++start) {
        ServerProcess again(dir, TestPorts::ServerStoreProgram.At(5 + start), args);
        ASSERT_TRUE(again.WaitReady()) << again.Err();
        const json audit = AllAudit(again);
        EXPECT_EQ(audit.size(), 1u) << "start " << start << ": " << audit.dump().substr(0, 500);
        EXPECT_EQ(again.Label(2)["state"], "written");
        Stop(again);
    }
    // What another program wrote meanwhile is an edit of the device's.
    std::vector<uint8_t> record(32, 0);
    const std::string elsewhere = "Elsewhere";
    std::copy(elsewhere.begin(), elsewhere.end(), record.begin());
    device->WriteFlash(NameRegionStart + 2 * 32, record);
    ServerProcess last(dir, TestPorts::ServerStoreProgram.At(7), args);
    ASSERT_TRUE(last.WaitReady()) << last.Err();
    const json audit = AllAudit(last);
    ASSERT_EQ(audit.size(), 2u) << audit.dump().substr(0, 500);
    EXPECT_EQ(audit[1]["origin"], "device");
    EXPECT_EQ(audit[1]["before"]["text"], "Name");
    EXPECT_EQ(audit[1]["after"]["text"], "Elsewhere");
}

// The wall clock set 450 days ahead (a wrong time step) for a start, with an
// edit and a write, then back: every entry and every copy made before
// stays; the copy made while ahead is kept apart and said.
TEST(ServerProgramStore, AClockSetAheadAndBackLosesNoEntryAndNoBackup)
{
    const int devicePort = TestPorts::ServerStoreProgram.At(8);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    const std::vector<std::string> args = ServerArgs(dir, devicePort);
    const std::string daily = "panelmark.db.daily-";
    const auto copies = [&] { return StateFiles(dir, daily); };
    std::string today; // as the server dates its copies: no midnight between the test's clock and its
    {
        ServerProcess server(dir, TestPorts::ServerStoreProgram.At(9), args);
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        // The first copy, of the empty database; then the edits after it.
        ASSERT_TRUE(WaitUntil([&] { return copies().size() == 1; }, ServerProcess::WaitLimit));
        for (int slot = 1; slot <= 3; ++slot)
            ASSERT_EQ(server
                          .Call("PUT", "/api/v1/labels/" + std::to_string(slot),
                                json{{"text", "Real " + std::to_string(slot)}}.dump())
                          .status,
                      200);
        ASSERT_EQ(server.WriteAndWait()["state"], "done");
        today = copies()[0].substr(daily.size());
        Stop(server);
    }
    // Two copies of the days before, as the server made them.
    std::vector<std::string> real;
    for (int days : {-2, -1}) {
        const std::string copy = dir.File("state/" + daily + DaysAfter(today, days));
        std::filesystem::copy_file(dir.File("state/" + daily + today), copy);
        const timespec when{std::time(nullptr) + days * DaySeconds, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    }
    real = copies();
    ASSERT_EQ(real.size(), 3u);

    std::string ahead; // the date of the copy made while the clock was ahead
    {
        ServerProcess server(dir, TestPorts::ServerStoreProgram.At(10), args, ClockShifted(450 * DaySeconds));
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        // The start keeps every entry, and makes a copy: the newest looks
        // 450 days old, and the database changed since it was made.
        EXPECT_EQ(AllAudit(server).size(), 3u);
        ASSERT_TRUE(WaitUntil([&] { return copies().size() == 4; }, ServerProcess::WaitLimit));
        ahead = copies().back().substr(daily.size());
        EXPECT_GE(ahead, DaysAfter(today, 450)) << "the clock is moved";
        ASSERT_EQ(server.Call("PUT", "/api/v1/labels/4", json{{"text", "While ahead"}}.dump()).status, 200);
        ASSERT_EQ(server.WriteAndWait()["state"], "done");
        const json audit = AllAudit(server);
        ASSERT_EQ(audit.size(), 4u);
        EXPECT_GE(audit[3]["time"].get<std::string>().substr(0, 10), ahead);
        Stop(server);
    }
    ServerProcess server(dir, TestPorts::ServerStoreProgram.At(11), args);
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    const std::string apart = "panelmark.db.ahead-" + ahead;
    ASSERT_TRUE(
        WaitUntil([&] { return StateFiles(dir, apart) == std::vector<std::string>{apart}; }, ServerProcess::WaitLimit))
        << server.Err();
    // Nothing lost: the entries, the writes, the copies made before.
    EXPECT_EQ(AllAudit(server).size(), 4u);
    EXPECT_EQ(server.Get("/api/v1/history").object["writes"].size(), 2u);
    EXPECT_EQ(copies(), real);
    // Said where an operator sees it: the log, /healthz and the device.
    EXPECT_TRUE(Has(server.Err(), daily + ahead + " is dated after today (")) << server.Err();
    EXPECT_TRUE(Has(server.Err(), "warning: the clock reads ")) << server.Err();
    for (const char* path : {"/healthz", "/api/v1/device"}) {
        const json warnings = server.Get(path).object["database"]["warnings"];
        ASSERT_EQ(warnings.size(), 2u) << path << ": " << warnings.dump();
        EXPECT_TRUE(Has(warnings[0].get<std::string>(), "earlier than the newest entry of the audit and history"));
        EXPECT_TRUE(Has(warnings[1].get<std::string>(), apart));
    }
    // The labels are the last ones written, also the one of the day ahead.
    EXPECT_EQ(server.Label(4)["text"], "While ahead");
    EXPECT_EQ(server.Label(4)["state"], "written");
}

// Restores over HTTP of what an administrator may bring: a backup with a
// trigger, a view, a table and a column more; one larger than the bound; a
// backup of this version and a database of version 1. And the same file
// restored on the host with the server stopped.
TEST(ServerProgramStore, ARestoreTakesTheProgramsTablesAloneAndRunsNothingOfTheFile)
{
    const int devicePort = TestPorts::ServerStoreProgram.At(13);
    const int httpPort = TestPorts::ServerStoreProgram.At(14);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    ServerProcess server(dir, httpPort, ServerArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/1", json{{"text", "Kept"}}.dump()).status, 200);
    ASSERT_EQ(server.Call("POST", "/api/v1/shows", json{{"name", "Morning"}}.dump()).status, 201);
    const Reply backup = server.Get("/api/v1/backup");
    ASSERT_EQ(backup.status, 200);
    const std::string brought = dir.File("brought.db");
    TempDir::WriteFile(brought, backup.body);
    Execute(brought, "CREATE TRIGGER wipe_shows AFTER INSERT ON audit BEGIN DELETE FROM shows; END;"
                     "CREATE VIEW every_label AS SELECT * FROM labels;"
                     "CREATE TABLE extra(x); INSERT INTO extra VALUES(zeroblob(1000000));"
                     "ALTER TABLE shows ADD COLUMN owner TEXT;");
    const auto restore = [&](const std::string& file) {
        return server.Call("PUT", "/api/v1/restore", TempDir::ReadFile(file),
                           {{"Content-Type", "application/vnd.sqlite3"}});
    };
    const Reply cleaned = restore(brought);
    ASSERT_EQ(cleaned.status, 200) << cleaned.body;
    EXPECT_EQ(cleaned.object["leftOut"],
              json::array({"trigger wipe_shows (on audit)", "view every_label", "table extra", "column shows.owner"}));
    EXPECT_EQ(cleaned.object["restored"]["shows"], 1);
    EXPECT_TRUE(Has(server.Err(), "the restore left out what the file held besides this program's tables (none of "
                                  "it ran): trigger wipe_shows (on audit)"))
        << server.Err();
    // An edit adds an audit entry: the trigger would have deleted the shows.
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/2", json{{"text", "After"}}.dump()).status, 200);
    EXPECT_EQ(server.Get("/api/v1/shows").object["shows"].size(), 1u);
    EXPECT_GE(AllAudit(server).size(), 2u);
    const Reply again = server.Get("/api/v1/backup");
    ASSERT_EQ(again.status, 200);
    EXPECT_LT(again.body.size(), 500000u) << "the extra table stayed behind";

    // Larger than the bound: refused from its head, before the body is sent.
    RawHttpConnection big(httpPort);
    ASSERT_TRUE(big.Connected());
    ASSERT_TRUE(big.Send(RawRequest(
        "PUT", "/api/v1/restore", server.Token(),
        "Content-Type: application/vnd.sqlite3\r\nContent-Length: " + std::to_string(MaxDatabaseBytes + 1) + "\r\n")));
    EXPECT_EQ(big.Read(ServerProcess::WaitLimit).status, 413);

    // Version 1's file and this version's backup: restored whole.
    const Reply v1 = restore(PANELMARK_TEST_DATA "/panelmark-v1.db");
    ASSERT_EQ(v1.status, 200) << v1.body;
    EXPECT_EQ(v1.object["restored"]["schema"], 1);
    EXPECT_EQ(v1.object["restored"]["migrated"], true);
    EXPECT_EQ(v1.object["restored"]["labels"], 5);
    EXPECT_EQ(v1.object["leftOut"], json::array());
    EXPECT_EQ(server.Get("/api/v1/shows").object["shows"].size(), 2u);
    EXPECT_EQ(server.Label(4)["text"], "Graphics");
    const Reply good =
        server.Call("PUT", "/api/v1/restore", backup.body, {{"Content-Type", "application/vnd.sqlite3"}});
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(good.object["leftOut"], json::array());
    EXPECT_EQ(server.Label(1)["text"], "Kept");
    EXPECT_EQ(server.Get("/api/v1/shows").object["shows"].size(), 1u);
    Stop(server);

    // On the host the same: named, left out, the rest restored.
    const ChildRun host = RunChild({PANELMARK_SERVER_PROGRAM, "restore", brought, "--state-dir", dir.File("state")});
    EXPECT_EQ(host.code, 0) << host.err;
    EXPECT_TRUE(Has(host.out, "left out of " + brought + " (not run, not kept): trigger wipe_shows (on audit)"))
        << host.out;
    EXPECT_TRUE(Has(host.out, "(schema 2, 1 labels, 1 shows")) << host.out;
    ServerProcess after(dir, httpPort, ServerArgs(dir, devicePort));
    ASSERT_TRUE(after.WaitReady()) << after.Err();
    EXPECT_EQ(after.Label(1)["text"], "Kept");
    ASSERT_EQ(after.Call("PUT", "/api/v1/labels/2", json{{"text", "After the host's"}}.dump()).status, 200);
    EXPECT_EQ(after.Get("/api/v1/shows").object["shows"].size(), 1u);
}

} // namespace
