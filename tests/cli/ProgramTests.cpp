// panelmark-cli as a process: help, usage errors, the editor's lock, one
// device of several, its first exchanges, and a run after a write killed in
// the middle of an erase.
#include "labels/image/FlashImage.h"
#include "platform/Instance.h"
#include "support/ChildProcess.h"
#include "support/DeviceProgram.h"
#include "support/Has.h"
#include "support/StartupSequence.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace
{
// Puts the program's path first in the argument list, runs it to its end and gives back its exit
// code and both outputs. Where a test must act while the tool is still running, as with the killed
// write at the end, ChildProcess is used instead, and its argument list has to carry the path
// itself.
ChildRun RunProgram(std::vector<std::string> args)
{
    args.insert(args.begin(), PANELMARK_CLI_PROGRAM);
    return RunChild(std::move(args));
}
} // namespace

TEST(CliProgram, HelpAndBadUsage)
{
    // No device is started for this test: help and refused arguments have to be answered without
    // one, even where a case names an address.
    TempDir dir;
    const ChildRun help = RunProgram({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* command : {"identify", "read", "write", "verify", "preview", "snapshot", "address"})
        EXPECT_TRUE(Has(help.out, command)) << command;
    const ChildRun writeHelp = RunProgram({"write", "--help"});
    EXPECT_EQ(writeHelp.code, 0);
    for (const char* option : {"--device", "--port", "--config-dir", "--font", "--size", "--no-bold", "--adjust",
                               "--no-fixed", "--width", "--dry-run", "--json", "Exit codes"})
        EXPECT_TRUE(Has(writeHelp.out, option)) << option;
    // No parser notation in any help.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                                      {"write", "--help"},
                                                                                      {"read", "--help"},
                                                                                      {"preview", "--help"},
                                                                                      {"address", "--help"},
                                                                                      {"identify", "--help"},
                                                                                      {"show", "--help"}}) {
        const ChildRun o = RunProgram(args);
        for (const char* artefact : {"{", "REQUIRED", "INT:INT", "=21248", "TEXT"})
            EXPECT_FALSE(Has(o.out, artefact)) << args.front() << " shows " << artefact << ":\n" << o.out;
        // The footer once: a command's own, not its program's as well.
        const size_t first = o.out.find("Exit codes: 0 success");
        // This check reports a missing footer but goes on. With nothing found, first is npos and
        // first + 1 wraps to 0, so the next search would then run from the start of the text.
        EXPECT_NE(first, std::string::npos) << o.out;
        // Searching from one character past the first hit keeps that hit from being found again.
        // The shorter text is sought so that a second footer with other words after "Exit codes"
        // is caught too.
        EXPECT_EQ(o.out.find("Exit codes", first + 1), std::string::npos) << o.out;
    }

    // Each case is an argument list and a part of the message it must give. The part may stand
    // anywhere in standard error, so a case can hold the whole line with the command's name or
    // just the words that matter. The first case has no arguments at all: only the program's path
    // is run.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{}, "panelmark-cli: a command is required: identify, read, write, verify, preview, snapshot, address or show"},
        {{"show"}, "panelmark-cli show: a command is required: list, save, recall or diff"},
        {{"identify", "--device", "abc"}, "\"abc\" is not a dotted IPv4 address such as 192.168.0.201 (--device)"},
        {{"write"}, "FILE is required"},
        {{"write", "x.csv", "--size", "99", "--device", "127.0.0.2"},
         "--size: \"99\" is not a whole number from 4 to 24"},
        {{"write", "x.csv", "--size", "abc"},
         "panelmark-cli write: --size: \"abc\" is not a whole number from 4 to 24"},
        {{"preview", dir.File("missing.csv"), "-o", dir.File("p.png")}, "missing.csv: cannot open"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"--port", "1", "frobnicate"}, "unknown command \"frobnicate\""},
        {{"--port", "0", "identify"}, "--port"},
        {{"preview", "--device", "127.0.0.2", "x.csv", "-o", "x.png"}, "preview does not use --device"},
        {{"address", "--port", "21248"}, "address does not use --port"},
        {{"preview", dir.File("x.csv"), "-o", dir.File("x.jpg")}, "the picture is written as PNG only"},
        {{"snapshot", "-o", dir.File("x"), "--device", "127.0.0.2"}, "the picture is written as PNG only"},
    };
    for (const auto& b : bad) {
        const ChildRun o = RunProgram(b.args);
        // Wrong usage ends with 2, apart from the 1 that the other tests expect of a run that was
        // understood but was refused, got no answer or found differences.
        EXPECT_EQ(o.code, 2) << b.err;
        EXPECT_TRUE(Has(o.err, b.err)) << o.err;
    }
}

TEST(CliProgram, RefusesWhileTheEditorsLockIsHeld)
{
    TempDir dir;
    constexpr int port = TestPorts::CliProgram.At(0);
    // The device is up before the refused run, so that the count of datagrams below shows what the
    // tool sent and not merely that nobody was listening.
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    const std::vector<std::string> identify = {"identify",           "--device",     "127.0.0.2", "--port",
                                               std::to_string(port), "--config-dir", dir.Path()};

    // The lock is taken in this process while the tool runs as a child, so the tool meets it as a
    // lock held by another program.
    InstanceLock editor; // the name the editor takes
    editor.Acquire();    // held here, or by a running editor: refused either way
    const ChildRun refused = RunProgram(identify);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(Has(refused.err, "(pid " + std::to_string(::getpid()) +
                                     ") holds the lock that lets one Panelmark program at a time use the device"))
        << refused.err;
    // The refusal has to come before the first exchange: a single datagram could already disturb
    // the work of the program that holds the lock.
    EXPECT_EQ(device->Stats().datagrams, 0u);

    editor.Release();
    // Asked after the release above, so a lock that is still held belongs to another process. The
    // tool would rightly be refused again, and the rest of the test could not be judged.
    if (InstanceLock::HeldElsewhere())
        GTEST_SKIP() << "an editor is running on this machine";
    const ChildRun identified = RunProgram(identify);
    EXPECT_EQ(identified.code, 0) << identified.err;
    EXPECT_TRUE(Has(identified.out, "AT45DB321")) << identified.out;
    device->Stop();
}

TEST(CliProgram, StyleOptionsReachThePicture)
{
    TempDir dir;
    TempDir::WriteFile(dir.File("set.csv"),
                       "slot,source,text,colour\n0,In 1,Camera 1,#FFFFFF\n66,PGM,PROGRAM,#FF0000\n");
    // These stored settings are the base of every comparison below: size 11, not bold, fixed
    // background 256 wide.
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontSize=11\nFontBold=0\nFixedBkgdSize=1\nBkgdWidth=256\n");
    // Renders the same set with the given style options added and returns the bytes of the PNG.
    // The font is named in each call, so that the pictures differ by the style under test alone. A
    // failed run is reported with EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    auto preview = [&](const std::string& name, std::vector<std::string> style) {
        std::vector<std::string> args = {"preview",      dir.File("set.csv"), "-o",     dir.File(name),
                                         "--config-dir", dir.Path(),          "--font", "DejaVu Sans"};
        args.insert(args.end(), style.begin(), style.end());
        const ChildRun o = RunProgram(args);
        EXPECT_EQ(o.code, 0) << o.err;
        return TempDir::ReadFile(dir.File(name));
    };
    // The picture from the stored settings alone. Whole files are compared with it, so equal
    // settings must give the same bytes on each run.
    const std::string stored = preview("stored.png", {});
    // An option that repeats the stored value must change nothing: FontBold is 0 already.
    EXPECT_EQ(preview("regular.png", {"--no-bold"}), stored);
    // All the other settings repeated at once. The settings file gives no adjustment, so this also
    // holds that leaving it out means 0.
    EXPECT_EQ(preview("fixed.png", {"--fixed", "--width", "256", "--size", "11", "--adjust", "0"}), stored);
    // From here on each call changes one setting and leaves the others as stored, so an option
    // that is parsed but never reaches the drawing shows up under its own name.
    EXPECT_NE(preview("bold.png", {"--bold"}), stored);
    EXPECT_NE(preview("narrow.png", {"--no-fixed"}), stored);
    EXPECT_NE(preview("small.png", {"--size", "8"}), stored);
    EXPECT_NE(preview("low.png", {"--adjust", "2"}), stored);
    // The width is given without --fixed: it takes effect because the stored settings have the
    // fixed background on.
    EXPECT_NE(preview("width.png", {"--width", "100"}), stored);
}

// The options for scripts and for people, run in turn against one device:
// global options on either side of the command, --json, --quiet,
// write --dry-run and standard output for -o -.
TEST(CliProgram, OptionsForScriptsAndPeople)
{
    TempDir dir;
    constexpr int port = TestPorts::CliProgram.At(1);
    // One device serves all the steps, and its flash carries over from one to the next. It starts
    // erased.
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontSize=11\nFontBold=0\nFixedBkgdSize=1\nBkgdWidth=256\n");
    const std::string set = dir.File("set.csv");
    TempDir::WriteFile(set, "slot,source,text,colour\n0,In 1,Camera 1,#FFFFFF\n66,PGM,PROGRAM,#FF0000\n");
    // The options common to all steps. Both directories are the temporary one, so settings and
    // state of the machine's user play no part.
    const std::vector<std::string> link = {"--device",     "127.0.0.2", "--port",      std::to_string(port),
                                           "--config-dir", dir.Path(),  "--state-dir", dir.Path()};
    // With exceptions turned off, text that is not JSON gives a discarded value instead of
    // throwing, and is_object() is then false.
    auto json = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, false); };

    // The order of the steps matters. The dry runs and the first verify need the flash still
    // erased, the quiet write fills it, and the later steps read back what it wrote. A step that
    // changes the flash must not be put before the quiet write.
    const struct {
        const char* what;
        std::vector<std::string> before;
        std::vector<std::string> command;
        bool linkAfter; // the global options after the command, not before
        int code;
        std::function<void(const ChildRun&)> check;
    } steps[] = {
        {"dry run",
         {},
         {"write", set, "--dry-run", "--font", "DejaVu Sans"},
         false,
         0,
         [](const ChildRun& o) {
             // An erased device: each part said as erased, never as its bytes.
             EXPECT_TRUE(Has(o.out, "slot 0 (In 1): picture erased; name erased instead of \"Camera 1\"")) << o.out;
             // Changes were found, yet the exit code is 0: a dry run succeeds by reporting. The
             // verify two steps on finds the differences still there and ends with 1.
             EXPECT_TRUE(Has(o.out, "slots of 127.0.0.2 would change")) << o.out;
             EXPECT_TRUE(Has(o.out, "nothing written (--dry-run)")) << o.out;
         }},
        {"dry run as JSON",
         {},
         {"write", set, "--dry-run", "--json", "--font", "DejaVu Sans"},
         true,
         0,
         [&](const ChildRun& o) {
             const nlohmann::json j = json(o.out);
             // An ASSERT inside a check leaves that check alone; the loop goes on to the next
             // step.
             ASSERT_TRUE(j.is_object()) << o.out;
             EXPECT_EQ(j["dryRun"], true);
             ASSERT_TRUE(j["changes"].is_array()) << o.out;
             // The entry is looked up by its slot number, not by position, since the list holds
             // changes and its index need not be the slot. The ASSERT after it keeps the end
             // iterator from being dereferenced.
             const auto pgm = std::find_if(j["changes"].begin(), j["changes"].end(),
                                           [](const nlohmann::json& c) { return c["slot"] == 66; });
             ASSERT_NE(pgm, j["changes"].end()) << o.out;
             EXPECT_EQ((*pgm)["colour"]["intended"], "#FF0000");
         }},
        {"verify before the write",
         {},
         {"verify", set, "--font", "DejaVu Sans"},
         true,
         1,
         [](const ChildRun& o) { EXPECT_TRUE(Has(o.out, "slots differ from")) << o.out; }},
        {"quiet write",
         {"-q"},
         {"write", set, "--font", "DejaVu Sans"},
         false,
         0,
         [](const ChildRun& o) {
             // Silence on both outputs is required along with success. This is also the write that
             // the steps after it depend on.
             EXPECT_EQ(o.out, "");
             EXPECT_EQ(o.err, "");
         }},
        {"verify as JSON",
         {},
         {"verify", set, "--json", "--font", "DejaVu Sans"},
         true,
         0,
         [&](const ChildRun& o) {
             const nlohmann::json j = json(o.out);
             EXPECT_EQ(j["matches"], true) << o.out;
             EXPECT_EQ(j["differences"].size(), 0u);
         }},
        {"write as JSON",
         {},
         {"write", set, "--json", "--full", "--font", "DejaVu Sans"},
         true,
         0,
         [&](const ChildRun& o) {
             const nlohmann::json j = json(o.out);
             EXPECT_EQ(j["written"], true) << o.out;
             EXPECT_EQ(j["full"], true);
             EXPECT_EQ(j["readBack"], true);
             // Pages are programmed although the verify just before found no difference: --full
             // writes them regardless.
             EXPECT_GT(j["pagePrograms"].get<int>(), 0);
             EXPECT_TRUE(Has(o.err, "device 127.0.0.2")) << o.err; // the lines for people stay
         }},
        {"read to standard output",
         {},
         {"read", "-o", "-"},
         false,
         0,
         [](const ChildRun& o) { EXPECT_TRUE(Has(o.out, "\n0,In 1,Camera 1,#FFFFFF")) << o.out; }},
        {"read as JSON",
         {},
         {"read", "--json"},
         true,
         0,
         [&](const ChildRun& o) {
             const nlohmann::json j = json(o.out);
             // All 99 labels are listed, though the set named only slots 0 and 66. The count is an
             // ASSERT because the next line takes the first element.
             ASSERT_EQ(j["labels"].size(), 99u) << o.out;
             EXPECT_EQ(j["labels"][0]["text"], "Camera 1");
         }},
        {"identify as JSON",
         {},
         {"identify", "--json"},
         false,
         0,
         [&](const ChildRun& o) { EXPECT_EQ(json(o.out)["chip"]["id"], "0x1F27") << o.out; }},
        {"snapshot to standard output",
         {},
         {"snapshot", "-o", "-"},
         true,
         0,
         [](const ChildRun& o) {
             // The first four bytes of the PNG signature. The escape ends before the P, which is
             // not a hexadecimal digit. Nothing may come before these bytes, or the output could
             // not be piped as a picture.
             EXPECT_EQ(o.out.substr(0, 4), "\x89PNG");
             // The line for people goes to standard error, with "-" where a file's name would
             // stand, which leaves standard output to the picture.
             EXPECT_TRUE(Has(o.err, "-: the labels of 99 sources")) << o.err;
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Builds the two orders of options. The quiet write becomes "-q --device ... write set.csv
        // ...", and the JSON dry run becomes "write set.csv --dry-run ... --device ...". Both must
        // be understood alike.
        std::vector<std::string> args = step.before;
        if (!step.linkAfter)
            args.insert(args.end(), link.begin(), link.end());
        args.insert(args.end(), step.command.begin(), step.command.end());
        if (step.linkAfter)
            args.insert(args.end(), link.begin(), link.end());
        const ChildRun o = RunProgram(args);
        // A wrong exit code does not end the step: the check still runs, so one failure shows the
        // output's faults as well.
        EXPECT_EQ(o.code, step.code) << o.err;
        step.check(o);
    }
    device->Stop();
}

// A device that does not answer: the system's message, then a hint of what
// to check on a line of its own.
TEST(CliProgram, ANoChipGetsAHint)
{
    TempDir dir;
    // Nothing is started on this port, which is set apart from the other tests' ports, so the tool
    // gets no answer.
    const ChildRun o = RunProgram({"identify", "--device", "127.0.0.3", "--port",
                                   std::to_string(TestPorts::CliProgram.At(2)), "--config-dir", dir.Path()});
    EXPECT_EQ(o.code, 1);
    // Both lines are matched as one text with the line break between them, so the hint must follow
    // the system's message directly and end its own line.
    EXPECT_TRUE(Has(o.err, "ITF_KV: Chip does not identified.\npanelmark-cli: hint: nothing answered as the device at "
                           "127.0.0.3 (--device): check the address (Addr in itf_ip.ini, or --device), the cabling, "
                           "and that the switcher is on\n"))
        << o.err;
}

// The tool's write to one of three devices in one panelmark-device lands in
// that device's image only.
TEST(CliProgram, AWriteToOneOfThreeDevicesLandsInItsImageOnly)
{
    TempDir dir;
    const int port = TestPorts::CliProgram.At(3);
    DeviceProgram devices(dir.Path(), {PANELMARK_DEVICE_PROGRAM, port, 3});
    std::string error;
    ASSERT_TRUE(devices.Start(&error)) << error;
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontSize=11\nFontBold=0\nFixedBkgdSize=1\nBkgdWidth=256\n");
    const std::string set = dir.File("set.csv");
    TempDir::WriteFile(set, "slot,source,text,colour\n0,In 1,Camera 1,#FFFFFF\n66,PGM,PROGRAM,#FF0000\n");
    const std::vector<std::string> options = {"--device",     "127.0.0.3",  "--port",      std::to_string(port),
                                              "--config-dir", dir.Path(),   "--state-dir", dir.Path(),
                                              "--font",       "DejaVu Sans"};
    // The write comes first and verify then reads the same address back, so the tool's own view is
    // checked before the images are looked at.
    for (const char* command : {"write", "verify"}) {
        std::vector<std::string> args = {command, set};
        args.insert(args.end(), options.begin(), options.end());
        const ChildRun run = RunProgram(args);
        EXPECT_EQ(run.code, 0) << command << ": " << run.err;
    }
    // The program is stopped before its images are read, so they can no longer change under the
    // comparison. The 0 shows that it ended in order on SIGTERM.
    ASSERT_EQ(devices.Stop(SIGTERM), 0);

    const std::string name = "Camera 1";
    // Index 1 is the second device, the one at 127.0.0.3. Slot 0's name stands at the very start
    // of the name region, stored with its closing zero: 8 characters and the zero make 9 bytes.
    EXPECT_EQ(devices.Flash(1, NameRegionStart, name.size() + 1),
              std::vector<uint8_t>(name.c_str(), name.c_str() + name.size() + 1));
    for (size_t untouched : {0, 2}) {
        // The whole image is taken, 4 << 20 = 4194304 bytes. An erased byte reads 0xFF, so the
        // count reaches that number only if not one byte was programmed; an image that came back
        // short would fail as well.
        const std::vector<uint8_t> image = devices.Flash(untouched, 0, 4 << 20);
        EXPECT_EQ(std::count(image.begin(), image.end(), 0xFF), 4 << 20) << devices.Name(untouched) << " changed";
    }
    EXPECT_EQ(devices.CountedViolations(), 0u) << devices.Out();
}

// The tool's first exchanges, recorded at the device: those of its start
// before every flow began with a selection of its own (tests/data keeps the
// tool's recording of then), which are the start-up's sequence.
TEST(CliProgram, TheFirstExchangesAreTheStartUpsSequence)
{
    TempDir dir;
    constexpr int port = TestPorts::CliProgram.At(4);
    DeviceOptions options = TestDeviceOptions(port);
    // Recording has to be asked for in the options before the device starts.
    options.recordPackets = true;
    const auto device = StartTestDevice(options);
    ASSERT_TRUE(device);
    const std::vector<std::string> link = {"--device",     "127.0.0.2", "--port",      std::to_string(port),
                                           "--config-dir", dir.Path(),  "--state-dir", dir.Path()};
    const struct {
        std::vector<std::string> command;
        const char* recording;
    } runs[] = {
        {{"identify"}, "first-exchanges-cli-identify.hex"},
        {{"read", "-o", dir.File("labels.csv")}, "first-exchanges-cli-read.hex"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.recording);
        // Cleared before each run, so that the packets start with that run's first exchange and
        // not with the previous command's.
        device->ClearRecordedPackets();
        std::vector<std::string> args = run.command;
        args.insert(args.end(), link.begin(), link.end());
        const ChildRun o = RunProgram(args);
        ASSERT_EQ(o.code, 0) << o.err;
        // Taken after the tool has ended, so no packet of the run can still be added.
        const auto recorded = device->RecordedPackets();
        const auto before = StartupSequence::ReadRecording(std::string(PANELMARK_TEST_DATA) + "/" + run.recording);
        // An empty recording stops the test here, before a comparison that would have nothing to
        // hold the run against.
        ASSERT_FALSE(before.empty());
        // FirstDifference gives an empty text when it finds none; otherwise its text appears in
        // the failure.
        EXPECT_EQ(StartupSequence::FirstDifference(recorded, before), "");
    }
    // The device still holds the packets of the last run, the read, because clearing happens only
    // at the start of a pass. They are compared here with the start-up sequence itself rather than
    // with a recording.
    EXPECT_EQ(StartupSequence::FirstDifference(device->RecordedPackets(), StartupSequence::Datagrams()), "");
    EXPECT_EQ(device->Violations(), 0u);
}

// A write killed (SIGKILL) while the chip erases a block, and the tool run
// again at once: it finds the chip busy, perhaps still selected in the middle
// of the killed write's status read, and neither commands it nor selects the
// target in that command's middle: it waits, then identifies the chip.
TEST(CliProgram, AWriteKilledDuringABlockEraseLeavesTheNextRunToWaitForTheChip)
{
    TempDir dir;
    constexpr int port = TestPorts::CliProgram.At(5);
    DeviceOptions options = TestDeviceOptions(port);
    options.chip.eraseBusyMs = 300; // far beyond the 45 ms the tool first waits
    const auto device = StartTestDevice(options);
    ASSERT_TRUE(device);
    TempDir::WriteFile(dir.File("set.csv"), "slot,source,text,colour\n0,In 1,Camera 1,#FFFFFF\n");
    const std::vector<std::string> link = {"--device",     "127.0.0.2", "--port",      std::to_string(port),
                                           "--config-dir", dir.Path(),  "--state-dir", dir.Path()};
    // This list goes straight to ChildProcess and so begins with the program's path. The identify
    // list below does not, because RunProgram adds it.
    std::vector<std::string> write = {PANELMARK_CLI_PROGRAM, "write", dir.File("set.csv"), "--full", "--font",
                                      "DejaVu Sans"};
    write.insert(write.end(), link.begin(), link.end());
    std::vector<std::string> identify = {"identify"};
    identify.insert(identify.end(), link.begin(), link.end());
    // The mark's name holds the address and the port of the device, so work on one device is not
    // taken for work on another.
    const std::string mark = dir.File("chip-work-127.0.0.2:" + std::to_string(port) + ".mark");

    // Killed in the first erase, and in later ones.
    for (uint64_t erase : {1, 3}) {
        SCOPED_TRACE(erase);
        // The device counts erases over its whole life, so each pass waits for a number relative
        // to its own start. If the first pass left the count at 1, the second waits for 1 + 3 = 4.
        const uint64_t erased = device->Stats().erases;
        ChildProcess writer(write);
        // --full makes sure there are erases to hit. With 300 ms for each and the count polled,
        // the kill comes while the chip is still at work. If no erase comes, the writer's standard
        // error says why.
        ASSERT_TRUE(WaitUntil([&] { return device->Stats().erases >= erased + erase; }, std::chrono::seconds(30)))
            << writer.Err();
        writer.Signal(SIGKILL);
        // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 =
        // 137. Waiting for it also makes sure that the writer is gone before the next run starts;
        // otherwise two programs would be talking to the chip.
        ASSERT_EQ(writer.Wait(std::chrono::seconds(10)), 128 + SIGKILL);
        // SIGKILL cannot be caught, so the writer had no chance to remove its mark. The mark is
        // what remains to tell the next run that work on the chip was cut short.
        EXPECT_TRUE(std::filesystem::exists(mark)) << "left by the killed writer";
        // Read between the writer's end and the next run, so that a rise in the count of opcode
        // 0xD7, the status read, can come only from identify.
        const uint64_t statusReads = device->Stats().opcodes[0xD7];
        const ChildRun identified = RunProgram(identify);
        EXPECT_EQ(identified.code, 0) << identified.err;
        EXPECT_TRUE(Has(identified.out, "AT45DB321")) << identified.out;
        EXPECT_GT(device->Stats().opcodes[0xD7], statusReads) << "the status read until the chip was ready";
        EXPECT_FALSE(std::filesystem::exists(mark))
            << "removed once the chip was ready: the next start is the sequence";
    }
    // Checked after both passes, so it covers the killed writers and the runs after them: not one
    // command reached the chip while it was busy. Waiting by status reads, as counted above, does
    // not add to this number.
    EXPECT_EQ(device->Stats().ignoredWhileBusy, 0u);
    EXPECT_EQ(device->Violations(), 0u) << testing::PrintToString(device->ViolationLog());
}
