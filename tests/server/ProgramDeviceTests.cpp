// panelmark-server as a process, and the device under it coming and going:
// every (re)connection selects the target before any chip command.
#include "ServerProcess.h"
#include "device/DeviceSimulator.h"
#include "flash/DeviceSession.h"
#include "labels/image/FlashImage.h"
#include "link/UdpCommandLink.h"
#include "platform/Instance.h"
#include "support/Base64.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace
{
using nlohmann::json;

// `state` names the state directory (the database, the wear ledgers) in `dir`.
std::vector<std::string> DeviceArgs(const TempDir& dir, int devicePort, const std::string& state = "state")
{
    // Both directories exist before the process starts. One that is already there is no error, so
    // a test may call this again with the same `dir` to start a second server on the same state.
    std::filesystem::create_directories(dir.File("config"));
    std::filesystem::create_directories(dir.File(state));
    return {"--device",     "127.0.0.2",        "--port",      std::to_string(devicePort),
            "--config-dir", dir.File("config"), "--state-dir", dir.File(state)};
}

// An edit of `slot` written, and the flash holding it.
void EditAndWrite(const ServerProcess& server, const DeviceSimulator& device, int slot, const std::string& text)
{
    // A failed ASSERT in here returns from this helper only; the test that called it goes on.
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/" + std::to_string(slot), json{{"text", text}}.dump()).status, 200);
    const json write = server.WriteAndWait();
    EXPECT_EQ(write["state"], "done") << write.dump();
    // The server's word is not enough: the name is compared in the flash itself, then the label's
    // state in the server.
    EXPECT_EQ(NameRecordOf(device, slot), text);
    EXPECT_EQ(server.Label(slot)["state"], "written");
}

// The device is stopped and started under a running server. The flash image outlives the restart
// but the target selection does not, so a server that went on with its old session would send chip
// commands with no target selected.
TEST(ServerProgramDevice, ADeviceStartedAgainIsOpenedAgainBeforeAnyChipCommand)
{
    // Each test here takes port offsets of its own, one for the device and one for each server, so
    // that no test meets a port another has used.
    const int devicePort = TestPorts::Server.At(180);
    TempDir dir;
    const auto device = StartTestDevice(TestDeviceOptions(devicePort, dir.File("flash.bin")));
    ASSERT_TRUE(device);
    ServerProcess server(dir, TestPorts::Server.At(181), DeviceArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    EditAndWrite(server, *device, 3, "Before");

    device->Stop();
    // The loss has to be seen before the device starts again, or the wait for a connection below
    // could be met by the old one.
    ASSERT_TRUE(server.WaitForDevice([](const json& d) { return d["connected"] == false; })) << server.Err();
    ASSERT_TRUE(device->Start()); // the same image, no target selected
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    EditAndWrite(server, *device, 5, "After the restart");
    // The second write left the name of the first one alone, and the image kept it over the
    // restart.
    EXPECT_EQ(NameRecordOf(*device, 3), "Before");

    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
    // Two openings with two selections each make 4. It is a lower bound because a further
    // reconnection would add to the count.
    EXPECT_GE(device->Stats().targetSelections, 4u) << "two at each opening";
}

// Stopped and started again between two of the server's probes, the device
// has no target selected and the server has not seen it go: its next write
// selects the target before any chip command. The device is gone for as long
// as a processor takes at the least to restart; the server heard nothing from
// it meanwhile.
TEST(ServerProgramDevice, ADeviceRestartedUnseenGetsItsTargetBeforeTheNextWrite)
{
    const int devicePort = TestPorts::Server.At(172);
    TempDir dir;
    const auto device = StartTestDevice(TestDeviceOptions(devicePort, dir.File("flash.bin")));
    ASSERT_TRUE(device);
    ServerProcess server(dir, TestPorts::Server.At(173), DeviceArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    EditAndWrite(server, *device, 3, "Before");

    // Well before the next probe, which comes 3 s after the write.
    device->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(UdpCommandLink::QuietLimitMs));
    ASSERT_TRUE(device->Start());
    EditAndWrite(server, *device, 5, "After an unseen restart");
    EXPECT_EQ(NameRecordOf(*device, 3), "Before");
    EXPECT_EQ(server.Get("/api/v1/device").object["connected"], true);
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

TEST(ServerProgramDevice, AServerStartedBeforeItsDeviceOpensItWhenItComes)
{
    const int devicePort = TestPorts::Server.At(182);
    TempDir dir;
    ServerProcess server(dir, TestPorts::Server.At(183), DeviceArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    EXPECT_EQ(server.Get("/api/v1/device").object["connected"], false);
    // The system's message and the hint the tool gives, word for word.
    EXPECT_TRUE(Has(server.Err(), "panelmark-server: ITF_KV: Chip does not identified.\npanelmark-server: " +
                                      NoChipHint("127.0.0.2", "--device") + "\n"))
        << server.Err();

    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    ASSERT_TRUE(server.WaitConnected()) << server.Err();
    EditAndWrite(server, *device, 130, "Late device");
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

// Three stops by SIGTERM share one device: one where the pending edits are still written, and two
// where the server must name them as lost. Each run has a new directory, hence an empty database,
// and a text of its own.
TEST(ServerProgramDevice, AStopWritesWhatIsPendingOrSaysWhichEditsAreLost)
{
    const int devicePort = TestPorts::Server.At(184);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool deviceThere;
        // Doubles as the choice of branch below: an empty text expects the names in the flash, any
        // other expects this reason in the server's last words.
        std::string lost; // why, or empty: written at the stop
    } cases[] = {
        {"auto-write long after the stop", {"--auto-write", "600000"}, true, ""},
        {"auto-write off", {}, true, "auto-write is off"},
        {"the device gone", {"--auto-write", "600000"}, false, "no recognised flash chip answers at 127.0.0.2"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = DeviceArgs(dir, devicePort);
        args.insert(args.end(), c.options.begin(), c.options.end());
        // `run` is still the count of finished runs here, giving offsets 185, 186 and 187. It goes
        // up just below, so the texts are "Stop 1", "Stop 2" and "Stop 3".
        ServerProcess server(dir, TestPorts::Server.At(185 + run), args);
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        // The number tells the runs apart in the flash they share: a name left by an earlier run
        // cannot pass for one of this run.
        const std::string tag = " " + std::to_string(++run);
        for (int slot : {3, 130, 206})
            ASSERT_EQ(server.Call("PUT", "/api/v1/labels/" + std::to_string(slot), json{{"text", "Stop" + tag}}.dump())
                          .status,
                      200);
        if (!c.deviceThere) {
            // The device goes quiet after the edits are taken, and the server must have noticed
            // before it is stopped, so that the stop finds no device.
            device->SetSilent(true);
            ASSERT_TRUE(server.WaitForDevice([](const json& d) { return d["connected"] == false; }));
        }
        server.Process().Signal(SIGTERM);
        // The exit code is 0 in all three cases: edits left unwritten are told on stderr and do
        // not make the stop a failure.
        EXPECT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 0) << server.Err();
        // Done after the process has ended, so the server cannot use the device's return to write
        // after all.
        device->SetSilent(false);
        const std::string err = server.Err();
        if (c.lost.empty()) {
            EXPECT_FALSE(Has(err, "lost")) << err;
            for (int slot : {3, 130, 206})
                EXPECT_EQ(NameRecordOf(*device, slot), "Stop" + tag);
            continue;
        }
        // The count covers all three slots; the two lines checked below stand for the list. The
        // edits gave no colour, so the #FFFFFF in those lines was filled in by the server.
        EXPECT_TRUE(Has(err, "stopping: " + c.lost +
                                 "; 3 edits are not written; the database keeps them for the next start:\n"))
            << err;
        EXPECT_TRUE(Has(err, "  slot 3, In 4: \"Stop" + tag + "\" #FFFFFF\n")) << err;
        EXPECT_TRUE(Has(err, "  slot 206, Input board 2 channel 3: \"Stop" + tag + "\" #FFFFFF\n")) << err;
        // Compared with this run's text, since the flash may hold the name an earlier run wrote.
        EXPECT_NE(NameRecordOf(*device, 3), "Stop" + tag);
    }
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

// The server's write, once `reached` says so of its state (`write`); then the
// server is killed as a power cut or kill -9 would end it.
void KillDuringWrite(ServerProcess& server, const std::string& mode, const std::function<bool(const json&)>& reached,
                     json& write)
{
    // 202 means the write was accepted and goes on by itself, which leaves time to poll it.
    ASSERT_EQ(server.Call("POST", "/api/v1/write", json{{"mode", mode}}.dump()).status, 202);
    // Every poll stores the answer in `write` before `reached` judges it, so the caller keeps the
    // last state seen before the kill.
    ASSERT_TRUE(
        WaitUntil([&] { return reached(write = server.Get("/api/v1/write").object); }, ServerProcess::WaitLimit))
        << write.dump();
    // SIGKILL cannot be caught, so none of the work done at a SIGTERM stop happens here.
    server.Process().Signal(SIGKILL);
    ASSERT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 128 + SIGKILL);
    // A write that had already ended could satisfy `reached` too, and the kill would then prove
    // nothing.
    EXPECT_EQ(write["state"], "running") << "killed after its end: " << write.dump();
}

// The database of the server's state directory `state` (and its journal)
// removed; the rest of the directory kept.
void RemoveDatabase(const std::string& state)
{
    for (const auto& entry : std::filesystem::directory_iterator(state))
        if (entry.path().filename().string().starts_with("panelmark.db"))
            std::filesystem::remove(entry.path());
}

// A chip that takes a few milliseconds to erase and program.
DeviceOptions SlowChip(int port)
{
    // Without the delays a write could be over between two polls, and there would be no middle to
    // kill it in.
    DeviceOptions options = TestDeviceOptions(port);
    options.chip.eraseBusyMs = 10;
    options.chip.programBusyMs = 4;
    return options;
}

TEST(ServerProgramDevice, AFullWriteKilledAfterItsEraseIsSaidAndNoPlaceholderIsWrittenByItself)
{
    const int devicePort = TestPorts::Server.At(190);
    TempDir dir;
    const auto device = StartTestDevice(SlowChip(devicePort));
    ASSERT_TRUE(device);
    {
        ServerProcess server(dir, TestPorts::Server.At(191), DeviceArgs(dir, devicePort));
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        ASSERT_EQ(server.Call("PUT", "/api/v1/labels/0", json{{"text", "Camera 1"}}.dump()).status, 200);
        json write;
        // The running count begins with the pages the full write's block
        // erases erase (35 blocks of 8): killed once 40 pictures are programmed.
        KillDuringWrite(
            server, "full", [](const json& w) { return w["phase"] == "program" && w["done"] >= 280 + 40; }, write);
    }
    const std::vector<uint8_t> picture = device->ReadFlash(BitmapRegionStart, LabelPage::Size);
    EXPECT_EQ(NameRecord::Erased(std::span<const uint8_t, 32>(device->ReadFlash(NameRegionStart, 32).data(), 32)),
              true);

    // A server without its database knows no text of what the flash lost.
    // The rest of the state directory stays: the killed server's mark of its
    // chip commands says the chip may be in the middle of one.
    RemoveDatabase(dir.File("state"));
    EXPECT_TRUE(std::filesystem::exists(dir.File("state/chip-work-127.0.0.2:" + std::to_string(devicePort) + ".mark")));
    std::vector<std::string> args = DeviceArgs(dir, devicePort);
    args.insert(args.end(), {"--auto-write", "100"});
    ServerProcess again(dir, TestPorts::Server.At(192), args);
    ASSERT_TRUE(again.WaitReady()) << again.Err();
    const json d = again.Get("/api/v1/device").object;
    EXPECT_EQ(d["flash"], "incomplete");
    const std::string problem = d.value("flashProblem", "");
    EXPECT_TRUE(Has(problem, "sources are erased while their pictures are written: a write was interrupted or failed"))
        << problem;
    const Reply health = again.Get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.object, (json{{"status", "incomplete"}, {"device", "connected"}, {"reason", problem}}));
    EXPECT_TRUE(Has(again.Err(), "flash incomplete: " + problem)) << again.Err();
    // Each label says it: its name is erased.
    EXPECT_EQ(again.Get("/api/v1/labels/0").object["flash"], "erased");

    // The picture left of "Camera 1", and those of the others, are not
    // replaced by pictures of the placeholder: not at the start, where no
    // text was given, and not after an edit, which says why.
    const std::string waits = "auto-write waits: it would replace the pictures of ";
    ASSERT_EQ(again.Call("PUT", "/api/v1/labels/1", json{{"text", "Camera 2"}}.dump()).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return Has(again.Err(), waits); }, ServerProcess::WaitLimit)) << again.Err();
    EXPECT_EQ(again.Get("/api/v1/write").object["state"], "none");
    EXPECT_EQ(device->ReadFlash(BitmapRegionStart, LabelPage::Size), picture);

    // Asked for, a write of every label makes the flash whole.
    EXPECT_EQ(again.WriteAndWait("full")["state"], "done");
    EXPECT_EQ(again.Get("/api/v1/device").object["flash"], "complete");
    EXPECT_EQ(again.Get("/api/v1/labels/0").object["flash"], "written");
    EXPECT_EQ(again.Get("/healthz").status, 200);
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

// A device that holds a label in another script, for a server without its
// database: the name read is the record's form, the picture the whole text.
TEST(ServerProgramDevice, APictureOfATextBeyondLatin1IsNotReplacedByItsRecordsFormByItself)
{
    const int devicePort = TestPorts::Server.At(185);
    TempDir dir;
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    const std::string cyrillic = "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 5"; // Камера 5
    {
        ServerProcess server(dir, TestPorts::Server.At(186), DeviceArgs(dir, devicePort));
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        ASSERT_EQ(server.Call("PUT", "/api/v1/labels/4", json{{"text", cyrillic}}.dump()).status, 200);
        ASSERT_EQ(server.WriteAndWait("full")["state"], "done");
    }
    const std::vector<uint8_t> picture = device->ReadFlash(BitmapRegionStart + 4 * LabelPage::Size, LabelPage::Size);

    std::vector<std::string> args = DeviceArgs(dir, devicePort, "new-state");
    args.insert(args.end(), {"--auto-write", "100"});
    ServerProcess again(dir, TestPorts::Server.At(187), args);
    ASSERT_TRUE(again.WaitReady()) << again.Err();
    EXPECT_EQ(again.Label(4)["text"], "?????? 5");
    EXPECT_EQ(again.Label(4)["state"], "pending");
    const std::string waits = "auto-write waits: it would replace the pictures of 1 source with their names as the "
                              "records hold them";
    ASSERT_EQ(again.Call("PUT", "/api/v1/labels/1", json{{"text", "Camera 2"}}.dump()).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return Has(again.Err(), waits); }, ServerProcess::WaitLimit)) << again.Err();
    EXPECT_EQ(again.Get("/api/v1/write").object["state"], "none");
    EXPECT_EQ(device->ReadFlash(BitmapRegionStart + 4 * LabelPage::Size, LabelPage::Size), picture);

    // Given its text again, the label is what the flash holds, and the edit is written.
    ASSERT_EQ(again.Call("PUT", "/api/v1/labels/4", json{{"text", cyrillic}}.dump()).status, 200);
    EXPECT_TRUE(
        WaitUntil([&] { return again.Get("/api/v1/write").object["state"] == "done"; }, ServerProcess::WaitLimit))
        << again.Err();
    EXPECT_EQ(again.Label(4)["state"], "written");
    EXPECT_EQ(again.Label(1)["state"], "written");
    EXPECT_EQ(device->ReadFlash(BitmapRegionStart + 4 * LabelPage::Size, LabelPage::Size), picture);
    EXPECT_EQ(device->Violations(), 0u);
}

// Here the database survives the kill, unlike in the test before, so the next server knows every
// text and may finish the work unasked.
TEST(ServerProgramDevice, AChangedWriteKilledOnTheWayIsResumedByAutoWrite)
{
    const int devicePort = TestPorts::Server.At(193);
    TempDir dir;
    const auto device = StartTestDevice(SlowChip(devicePort));
    ASSERT_TRUE(device);
    {
        ServerProcess server(dir, TestPorts::Server.At(194), DeviceArgs(dir, devicePort));
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        ASSERT_EQ(server.Call("PUT", "/api/v1/labels/0", json{{"text", "Camera 1"}}.dump()).status, 200);
        // Gives a whole flash to start from, so that what is unfinished later comes from the
        // killed write alone.
        ASSERT_EQ(server.WriteAndWait("full")["state"], "done");
        // Every picture changes with the style: 99 pages to program, 99 to verify.
        const Reply style = server.Call("PUT", "/api/v1/style", json{{"bold", true}}.dump());
        ASSERT_EQ(style.status, 200) << style.body;
        json write;
        KillDuringWrite(
            server, "changed", [](const json& w) { return w["done"] >= 41; }, write);
        // 99 programmed and 99 verified make 198; killed from step 41 on, the write has not
        // reached its end.
        EXPECT_EQ(write["total"], 198) << write.dump();
    }
    // The same state directory as before the kill: the texts and the style come from its database.
    std::vector<std::string> args = DeviceArgs(dir, devicePort);
    args.insert(args.end(), {"--auto-write", "100"});
    ServerProcess again(dir, TestPorts::Server.At(195), args);
    ASSERT_TRUE(again.WaitServing()) << again.Err();
    // Only GET requests are sent to this server, so a write that reaches "done" was started by
    // auto-write.
    ASSERT_TRUE(
        WaitUntil([&] { return again.Get("/api/v1/write").object["state"] == "done"; }, ServerProcess::WaitLimit))
        << again.Err();
    EXPECT_TRUE(Has(again.Err(), "auto-write resumes: ")) << again.Err();
    const json write = again.Get("/api/v1/write").object;
    EXPECT_EQ(write["auto"], true);
    const json labels = again.Get("/api/v1/labels").object["labels"];
    for (const json& label : labels)
        EXPECT_EQ(label["state"], "written") << label["slot"];
    EXPECT_EQ(again.Label(0)["text"], "Camera 1");
    EXPECT_EQ(again.Get("/api/v1/device").object["flash"], "complete");
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

// The device stops in the middle of an auto-write and starts again on the
// same flash within a second, before a probe has seen it gone: nothing
// reaches its chip before the target is selected again, and every label
// ends written with nobody editing again, by that write or the next.
TEST(ServerProgramDevice, ADeviceRestartedInAWritesMiddleGetsNoCommandBeforeItsTarget)
{
    const int devicePort = TestPorts::Server.At(174);
    TempDir dir;
    DeviceOptions options = SlowChip(devicePort);
    options.imageFile = dir.File("flash.bin");
    const auto device = StartTestDevice(options);
    ASSERT_TRUE(device);
    std::vector<std::string> args = DeviceArgs(dir, devicePort);
    args.insert(args.end(), {"--auto-write", "100"});
    ServerProcess server(dir, TestPorts::Server.At(175), args);
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    ASSERT_EQ(server.WriteAndWait("full")["state"], "done");
    const json write = server.RestyleAndWaitForProgramming(20);
    ASSERT_EQ(write["phase"], "program") << write.dump();
    device->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(device->Start());

    EXPECT_TRUE(WaitAllWritten(server)) << server.Err();
    EXPECT_EQ(server.Get("/api/v1/device").object["flash"], "complete");
    EXPECT_EQ(NotHeld(server, *device), std::vector<int>{});
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

// A write that fails because its exchanges went unanswered (the device went
// away meanwhile, as a restart makes it) is written again by auto-write
// once the device answers, though nobody edits again: here the block erase
// of the first bitmap block is lost until the write has given it up.
TEST(ServerProgramDevice, AWriteTheDevicesAbsenceFailedIsWrittenAgainByAutoWrite)
{
    const int devicePort = TestPorts::Server.At(176);
    TempDir dir;
    DeviceOptions options = TestDeviceOptions(devicePort);
    // Arrival 1 is the full write's; each sending after it is lost, the
    // first write's and its redos', until the write fails.
    options.lostCommands = {{AT45_BLOCK_ERASE, BitmapRegionStart, 1, 8}};
    const auto device = StartTestDevice(options);
    ASSERT_TRUE(device);
    std::vector<std::string> args = DeviceArgs(dir, devicePort);
    args.insert(args.end(), {"--auto-write", "100"});
    ServerProcess server(dir, TestPorts::Server.At(177), args);
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    ASSERT_EQ(server.WriteAndWait("full")["state"], "done");
    ASSERT_EQ(server.Call("PUT", "/api/v1/style", json{{"bold", true}}.dump()).status, 200);
    ASSERT_TRUE(WaitUntil([&] { return Has(server.Err(), "write failed: "); }, ServerProcess::WaitLimit))
        << server.Err();

    EXPECT_TRUE(WaitAllWritten(server)) << server.Err();
    EXPECT_EQ(server.Get("/api/v1/write").object["state"], "done");
    EXPECT_TRUE(Has(server.Err(), "auto-write resumes: ")) << server.Err();
    EXPECT_EQ(NotHeld(server, *device), std::vector<int>{});
    EXPECT_EQ(device->Stats().lostCommands, 8u);
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}

} // namespace

// Whoever has the device, the tool and the server that find it taken name it
// with the same words and the remedy, and end with 1 before any datagram.
TEST(ServerProgramDevice, TheProgramWithTheDeviceIsNamedByTheToolAndTheServer)
{
    const int devicePort = TestPorts::Server.At(196);
    const int httpPort = TestPorts::Server.At(197);
    TempDir dir;
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    const std::vector<std::string> link = DeviceArgs(dir, devicePort);
    std::vector<std::string> identify = {PANELMARK_CLI_PROGRAM, "identify"};
    identify.insert(identify.end(), link.begin(), link.end());
    {
        ServerProcess server(dir, httpPort, link);
        ASSERT_TRUE(server.WaitReady()) << server.Err();
        const ChildRun tool = RunChild(identify);
        EXPECT_EQ(tool.code, 1);
        // Started by the test: by hand, with its command line and the stop that
        // works, not the service's.
        const std::string pid = std::to_string(server.Process().Pid());
        EXPECT_TRUE(Has(tool.err, "panelmark-cli: panelmark-server (pid " + pid + "), started by hand (" +
                                      std::string(PANELMARK_SERVER_PROGRAM) +
                                      " --listen 127.0.0.1:" + std::to_string(httpPort) + " "))
            << tool.err;
        EXPECT_TRUE(Has(tool.err, "has the device; its page is http://127.0.0.1:" + std::to_string(httpPort) +
                                      "/ (edit the labels there). To use the device here, stop it where it runs "
                                      "(Ctrl-C), or: kill " +
                                      pid))
            << tool.err;
    }

    // This test's process holds the lock as the tool, then as the editor.
    const std::string pid = std::to_string(::getpid());
    const struct {
        const char* program;
        std::string said;
    } holders[] = {
        {ToolProgram, "panelmark-cli (pid " + pid + ") has the device. Wait for it to end, or stop it: kill " + pid},
        {EditorProgram,
         "the editor (panelmark, pid " + pid + ") has the device. Close its window, or stop it: kill " + pid},
    };
    for (const auto& holder : holders) {
        SetInstanceIdentity(holder.program);
        InstanceLock lock;
        ASSERT_TRUE(lock.Acquire());
        const uint64_t datagrams = device->Stats().datagrams;
        const ChildRun tool = RunChild(identify);
        EXPECT_EQ(tool.code, 1);
        EXPECT_TRUE(Has(tool.err, "panelmark-cli: " + holder.said)) << tool.err;
        ServerProcess server(dir, httpPort, link);
        EXPECT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 1);
        EXPECT_TRUE(Has(server.Err(), "panelmark-server: " + holder.said)) << server.Err();
        EXPECT_EQ(device->Stats().datagrams, datagrams);
    }
    SetInstanceIdentity(program_invocation_short_name);
}

// Edits that never leave a quiet period (one every half of it, as a page
// whose operator keeps typing, or a controller that keeps renaming) put the
// write off for ever if only the quiet period counts: the first of them is
// written at most four quiet periods after it came, while they go on.
TEST(ServerProgramDevice, SteadyEditsEveryHalfQuietPeriodGetTheFirstWrittenWithinItsBound)
{
    const int devicePort = TestPorts::Server.At(62);
    TempDir dir;
    const auto device = StartTestDevice(TestDeviceOptions(devicePort, dir.File("flash.bin")));
    ASSERT_TRUE(device);
    constexpr auto Quiet = std::chrono::milliseconds(400);
    constexpr auto Bound = 4 * Quiet;
    std::vector<std::string> args = DeviceArgs(dir, devicePort);
    args.insert(args.end(), {"--auto-write", std::to_string(Quiet.count())});
    ServerProcess server(dir, TestPorts::Server.At(63), args);
    ASSERT_TRUE(server.WaitReady()) << server.Err();

    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/0", json{{"text", "First"}}.dump()).status, 200);
    const auto first = std::chrono::steady_clock::now();
    // The edits go on for three bounds; the first is in the flash before they end.
    int edits = 0;
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < first + 3 * Bound) {
        std::this_thread::sleep_for(Quiet / 2);
        ASSERT_EQ(
            server.Call("PUT", "/api/v1/labels/1", json{{"text", "Steady " + std::to_string(++edits)}}.dump()).status,
            200);
        written = NameRecordOf(*device, 0) == "First";
    }
    EXPECT_TRUE(written) << "no write in " << edits << " edits: " << server.Get("/api/v1/write").object.dump();
    const json write = server.Get("/api/v1/write").object;
    EXPECT_EQ(write["auto"], true) << write.dump();
    EXPECT_EQ(server.Label(1)["state"], "pending") << "the edits went on after it";
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}
