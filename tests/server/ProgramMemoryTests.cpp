// panelmark-server as a process, killed with SIGKILL at the worst moments:
// every edit it answered is there when it starts again, and the flash is
// right after the next write.
#include "ServerProcess.h"
#include "device/DeviceSimulator.h"
#include "labels/image/FlashImage.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace
{
using nlohmann::json;

// Runs the real server as a child process on a temporary state directory, against a simulated
// switcher whose flash the tests read directly. A typical test edits over HTTP, ends the process,
// starts another on the same directory and compares the server's answers with the simulator's
// records. Others give the server a database it must refuse, run its backup and restore commands,
// or drive the command line tool against it. Each test takes its own block of ports from
// TestPorts::ServerMemory. The kill waits for the process to be gone, so the next one never shares
// the state directory with it.
void Kill(ServerProcess& server)
{
    server.Process().Signal(SIGKILL);
    // Death by signal is reported as 128 plus its number, here 128 + 9 = 137, so a server that
    // ended by itself fails this. An ASSERT in a helper leaves only the helper; the calling test
    // goes on.
    ASSERT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 128 + SIGKILL);
}

// A chip that takes a few milliseconds to erase and program: a write lasts a while.
DeviceOptions SlowerChip(int port)
{
    DeviceOptions options = TestDeviceOptions(port);
    options.chip.eraseBusyMs = 10;
    options.chip.programBusyMs = 4;
    return options;
}

TEST(ServerProgramMemory, AnEditAnsweredIsThereAfterAKill)
{
    const int devicePort = TestPorts::ServerMemory.At(20);
    // One simulator serves both cases, so the second starts on a flash that already holds the
    // first one's names, and the violations at the end count for both.
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    const struct {
        const char* name;
        std::function<int(const ServerProcess&)> edit; // the answer's status
        std::map<int, std::string> texts;
    } cases[] = {
        {"a PUT",
         [](const ServerProcess& s) {
             return s.Call("PUT", "/api/v1/labels/3", json{{"text", "Put 3"}, {"colour", "#FF0000"}}.dump()).status;
         },
         {{3, "Put 3"}}},
        {"a CSV upload",
         [](const ServerProcess& s) {
             return s
                 .Call("PUT", "/api/v1/labels.csv",
                       "slot,source,text,colour\r\n130,,File 130,#FFFFFF\r\n206,,File 206,#FFFFFF\r\n")
                 .status;
         },
         {{130, "File 130"}, {206, "File 206"}}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case: what the second server finds after its restart can come
        // only from its own case.
        TempDir dir;
        {
            ServerProcess server(dir, TestPorts::ServerMemory.At(21 + 2 * run), ServerArgs(dir, devicePort));
            ASSERT_TRUE(server.WaitReady()) << server.Err();
            // The kill follows the answer directly, so the edit must be on disk by the time 200 is
            // sent; no orderly shutdown gets a chance to save it.
            ASSERT_EQ(c.edit(server), 200);
            Kill(server);
        }
        // Each case uses two ports: 21 and 22 in the first, 23 and 24 in the second. A fifth case
        // would reach 30, the device port of the next test. The increment takes effect after the
        // port is worked out, so below this line run is 1 for the first case.
        ServerProcess again(dir, TestPorts::ServerMemory.At(22 + 2 * run++), ServerArgs(dir, devicePort));
        ASSERT_TRUE(again.WaitReady()) << again.Err();
        for (const auto& [slot, text] : c.texts) {
            const json label = again.Label(slot);
            EXPECT_EQ(label["text"], text);
            // Saved but not yet in the flash: no write has been asked for so far.
            EXPECT_EQ(label["state"], "pending");
        }
        // Only the PUT case, the first, sets a colour other than white.
        if (run == 1) {
            EXPECT_EQ(again.Label(3)["colour"], "#FF0000");
        }
        EXPECT_EQ(again.WriteAndWait()["state"], "done");
        for (const auto& [slot, text] : c.texts) {
            // Read from the simulator's own memory, so a server that merely believes it has
            // written does not pass.
            EXPECT_EQ(NameRecordOf(*device, slot), text);
            EXPECT_EQ(again.Label(slot)["state"], "written");
        }
    }
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

TEST(ServerProgramMemory, AWriteKilledOnTheWayLosesNoEdit)
{
    const int devicePort = TestPorts::ServerMemory.At(30);
    TempDir dir;
    const auto device = StartTestDevice(SlowerChip(devicePort));
    ASSERT_TRUE(device);
    json patch = {{"labels", json::array()}};
    for (int slot = 0; slot < 36; ++slot)
        patch["labels"].push_back({{"slot", slot}, {"text", "Cam " + std::to_string(slot)}});
    {
        ServerProcess server(dir, TestPorts::ServerMemory.At(31), ServerArgs(dir, devicePort));
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        ASSERT_EQ(server.Call("PATCH", "/api/v1/labels", patch.dump()).status, 200);
        // A complete write first gives the flash known old names, which the interrupted write then
        // has to replace.
        ASSERT_EQ(server.WriteAndWait("full")["state"], "done");
        // Every name changes: the name pages are erased and programmed again.
        for (json& entry : patch["labels"])
            entry["text"] = "New " + entry["slot"].dump();
        ASSERT_EQ(server.Call("PATCH", "/api/v1/labels", patch.dump()).status, 200);
        ASSERT_EQ(server.Call("PUT", "/api/v1/style", json{{"bold", true}}.dump()).status, 200);
        // 202 means accepted: the write goes on in the background, which leaves time to kill the
        // server in the middle of it.
        ASSERT_EQ(server.Call("POST", "/api/v1/write", json{{"mode", "changed"}}.dump()).status, 202);
        json write;
        // The last answer polled stays in write for the checks below. An answer without "done"
        // gives null, which nlohmann orders below every number, so the polling goes on.
        ASSERT_TRUE(WaitUntil([&] { return (write = server.Get("/api/v1/write").object)["done"] >= 30; },
                              ServerProcess::WaitLimit))
            << write.dump();
        // Killed before the state is checked, so that the check takes no time in which the write
        // could finish.
        Kill(server);
        EXPECT_EQ(write["state"], "running") << "killed after its end: " << write.dump();
    }
    // This server writes by itself; the test asks for no write before the poll below.
    ServerProcess again(dir, TestPorts::ServerMemory.At(32), ServerArgs(dir, devicePort, {"--auto-write", "100"}));
    ASSERT_TRUE(again.WaitServing()) << again.Err();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const json w = again.Get("/api/v1/write").object;
            return w["state"] == "done" && again.Get("/api/v1/device").object["busy"] == false;
        },
        ServerProcess::WaitLimit))
        << again.Err();
    // Whatever the auto-write left, one more write takes.
    const json labels = again.Get("/api/v1/labels").object["labels"];
    // The list is a snapshot and one write takes every pending label, so the loop stops at the
    // first that is not written. Without the break, each stale entry would start another write.
    for (const json& label : labels)
        if (label["state"] != "written") {
            EXPECT_EQ(again.WriteAndWait()["state"], "done");
            break;
        }
    for (int slot = 0; slot < 36; ++slot) {
        EXPECT_EQ(again.Label(slot)["text"], "New " + std::to_string(slot));
        EXPECT_EQ(NameRecordOf(*device, slot), "New " + std::to_string(slot));
        EXPECT_EQ(again.Label(slot)["state"], "written");
    }
    EXPECT_EQ(again.Get("/api/v1/style").object["bold"], true);
    EXPECT_EQ(again.Get("/api/v1/device").object["flash"], "complete");
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

TEST(ServerProgramMemory, ADatabaseOfANewerVersionStopsTheStartUntouched)
{
    const int devicePort = TestPorts::ServerMemory.At(40);
    TempDir dir;
    const std::vector<std::string> args = ServerArgs(dir, devicePort);
    const std::string file = dir.File("state/panelmark.db");
    sqlite3* db = nullptr;
    // SQLite creates the file but not its directory, so the state directory must exist by now.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); PRAGMA user_version = 7;", nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the bytes are read, so that the test's own handle cannot change the file after
    // the comparison copy is taken.
    sqlite3_close(db);
    const std::string before = TempDir::ReadFile(file);
    ServerProcess server(dir, TestPorts::ServerMemory.At(41), args);
    // No signal is sent and no simulator runs: the server has to give up by itself, because of the
    // database.
    EXPECT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 1);
    EXPECT_TRUE(Has(server.Err(), file + " has schema version 7, newer than this program's 2")) << server.Err();
    EXPECT_EQ(TempDir::ReadFile(file), before);
    // A write-ahead log beside the file would show that SQLite had begun to write, even with the
    // main file unchanged.
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
}

TEST(ServerProgramMemory, ABackupTakenWhileItRunsIsRestoredWhenItHasStopped)
{
    const int devicePort = TestPorts::ServerMemory.At(45);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    // Runs the server program as a short-lived command on the same state directory the running
    // server uses.
    const auto command = [&](const std::string& name, const std::string& file) {
        return RunChild({PANELMARK_SERVER_PROGRAM, name, file, "--state-dir", dir.File("state")});
    };
    ServerProcess server(dir, TestPorts::ServerMemory.At(46), ServerArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/9", json{{"text", "Backed up"}}.dump()).status, 200);
    const ChildRun backup = command("backup", dir.File("copy.db"));
    EXPECT_EQ(backup.code, 0) << backup.err;
    const ChildRun refused = command("restore", dir.File("copy.db"));
    EXPECT_EQ(refused.code, 1);
    // Started by the test, not as the service: named so, with its command
    // line, and the stop that works.
    const std::string pid = std::to_string(server.Process().Pid());
    EXPECT_TRUE(Has(refused.err, "panelmark-server (pid " + pid + "), started by hand (" +
                                     std::string(PANELMARK_SERVER_PROGRAM) + " --listen "))
        << refused.err;
    EXPECT_TRUE(Has(refused.err, "has the device")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "kill " + pid)) << refused.err;
    EXPECT_FALSE(Has(refused.err, "systemctl")) << refused.err;
    const Reply download = server.Get("/api/v1/backup");
    EXPECT_EQ(download.status, 200);
    // The SQLite header string is 15 characters and a zero byte. The length is given because a
    // string built from the literal alone would stop at the zero.
    EXPECT_EQ(download.body.substr(0, 16), std::string("SQLite format 3\0", 16));
    // Edited after the copy was made, so a restore that did nothing would show "After" at the end.
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/9", json{{"text", "After"}}.dump()).status, 200);
    // SIGTERM, not a kill: the server must end in order with code 0 before a restore is accepted.
    server.Process().Signal(SIGTERM);
    ASSERT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 0);

    TempDir::WriteFile(dir.File("text.db"), "not a database, long enough to be read as the header of one");
    const ChildRun bad = command("restore", dir.File("text.db"));
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(Has(bad.err, "is not a database this program can read")) << bad.err;
    const ChildRun restored = command("restore", dir.File("copy.db"));
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_TRUE(std::filesystem::exists(dir.File("state/panelmark.db.before-restore")));
    ServerProcess again(dir, TestPorts::ServerMemory.At(47), ServerArgs(dir, devicePort));
    ASSERT_TRUE(again.WaitReady()) << again.Err();
    EXPECT_EQ(again.Label(9)["text"], "Backed up");
    EXPECT_EQ(again.Label(9)["state"], "pending");
}

TEST(ServerProgramMemory, TheToolSavesRecallsAndComparesShowsThroughTheServer)
{
    const int devicePort = TestPorts::ServerMemory.At(48);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    const int httpPort = TestPorts::ServerMemory.At(49);
    ServerProcess server(dir, httpPort, ServerArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    const std::string url = "http://127.0.0.1:" + std::to_string(httpPort);
    const std::string tokenFile = dir.File("config/server-token");
    // The options go in front of the command: show list becomes the program, --server URL,
    // --token-file FILE, show, list. The parameter server hides the process of the same name.
    const auto toolWith = [](const std::string& server, const std::string& token, std::vector<std::string> args) {
        args.insert(args.begin(), {PANELMARK_CLI_PROGRAM, "--server", server, "--token-file", token});
        return RunChild(args);
    };
    const auto tool = [&](std::vector<std::string> args) { return toolWith(url, tokenFile, std::move(args)); };
    std::string token;
    std::getline(std::ifstream(tokenFile), token);
    // An empty token would make the search for it in the tool's output meaningless.
    ASSERT_FALSE(token.empty());

    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/1", R"({"text":"Morning"})").status, 200);
    ChildRun run = tool({"show", "save", "Breakfast", "--with-style"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Saved again without the style and refused; the list below still says "with its style", so
    // the first save was not replaced.
    run = tool({"show", "save", "Breakfast"});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(Has(run.err, "exists already")) << run.err;
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/1", R"({"text":"Evening"})").status, 200);

    run = tool({"show", "list"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "Breakfast\tsaved ")) << run.out;
    EXPECT_TRUE(Has(run.out, "with its style")) << run.out;
    run = tool({"show", "diff", "Breakfast"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "(slot 1): show \"Morning\" #FFFFFF, now \"Evening\" #FFFFFF")) << run.out;

    run = tool({"show", "recall", "Breakfast"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "(slot 1): \"Evening\" #FFFFFF -> \"Morning\" #FFFFFF")) << run.out;
    EXPECT_TRUE(Has(run.err, "the show \"Breakfast\" recalled, 1 label changed")) << run.err;
    EXPECT_EQ(server.Label(1)["text"], "Morning");
    // A missing "busy" counts as busy, so an incomplete answer prolongs the wait instead of ending
    // it.
    EXPECT_TRUE(server.WaitForDevice([](const json& d) { return !d.value("busy", true); }));
    EXPECT_EQ(NameRecordOf(*device, 1), "Morning");

    // Each refusal in words, and the token never printed.
    TempDir other;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool reads it. The file "none" is never created.
    std::ofstream(other.File("wrong")) << "not-the-token\n";
    // Code 1 is for a refusal by the server or a failed connection, code 2 for what the tool
    // rejects by itself: an unreadable token file, a wrong URL scheme, a command that takes no
    // server.
    const struct {
        std::string server, token;
        std::vector<std::string> args;
        int code;
        const char* says;
    } refused[] = {
        {url, tokenFile, {"show", "recall", "Supper"}, 1, "no show named \"Supper\""},
        {url, other.File("wrong"), {"show", "list"}, 1, "refused the token"},
        {url, other.File("none"), {"show", "list"}, 2, "cannot be read"},
        {"http://127.0.0.1:1", tokenFile, {"show", "list"}, 1, "cannot be reached"},
        {"ftp://127.0.0.1", tokenFile, {"show", "list"}, 2, "not an http:// or https:// URL"},
        {url, tokenFile, {"identify"}, 2, "identify does not use --server"},
    };
    for (const auto& c : refused) {
        run = toolWith(c.server, c.token, c.args);
        EXPECT_EQ(run.code, c.code) << c.says << ": " << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_FALSE(Has(run.out + run.err, token));
    }
}

} // namespace
