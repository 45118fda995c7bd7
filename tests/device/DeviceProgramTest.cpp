// panelmark-device as a process: its options, its exit codes, and its image
// file across a stop and a start.
#include "device/DeviceClient.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace
{

using Bytes = std::vector<uint8_t>;

// Every wait for the program ends after this, passed or not.
constexpr auto WaitLimit = std::chrono::seconds(20);

// The program with `args`, standard output and error both going to
// `outputFile`.
ChildProcess Spawn(std::vector<std::string> args, const std::string& outputFile)
{
    // args is the function's own copy, so putting the program path in front leaves the caller's
    // list unchanged. ImageSurvivesStopAndStart relies on this when it passes the same args to
    // Spawn twice.
    args.insert(args.begin(), PANELMARK_DEVICE_PROGRAM);
    return ChildProcess(std::move(args), {outputFile, outputFile});
}

// Sends the four-byte status query up to 100 times and returns at the first good answer. The query
// is sent afresh on every round because a datagram that arrives before the program has its socket
// is lost, and waiting longer for one reply would not bring it back. False means that no round was
// answered.
bool WaitUntilAnswering(DeviceClient& client)
{
    for (int i = 0; i < 100; ++i) {
        client.SendRaw({0xFF, 0x00, 0x05, 0x00});
        const auto reply = client.Receive(100);
        // A status reply has five bytes and starts with 0xFF. Anything else is thrown away and the
        // next round asks again.
        if (reply && reply->size() == 5 && (*reply)[0] == 0xFF)
            return true;
    }
    return false;
}

TEST(DeviceProgram, HelpAndBadOptions)
{
    TempDir dir;
    const std::string out = dir.File("out.txt");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* shows;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--drop-reply"},
        {{"--reply-mode", "4"}, 2, "--reply-mode"},
        {{"--chip", "at45db642"}, 2, "--chip"},
        {{"--port", "70000"}, 2, "--port"},
        {{"--drop-request", "1.5"}, 2, "--drop-request"},
        {{"--duplicate-reply", "-0.1"}, 2, "--duplicate-reply"},
        {{"--unknown-id", "1F2"}, 2, "--unknown-id"},
        {{"--no-such-option"}, 2, "--no-such-option"},
        {{"--port", "0"}, 2, "--port"},
        {{"--address", "localhost", "--port", std::to_string(TestPorts::DeviceProgram.At(1))},
         2,
         "\"localhost\" is not a dotted IPv4 address"},
        {{"--device", "127.0.0.300"}, 2, "--address"},
        {{"--devices", "0"}, 2, "--devices"},
        {{"--devices", "65"}, 2, "--devices"},
        {{"--devices", "2", "--device-addr", "127.0.0.3"}, 2, "--devices excludes --device-addr"},
        {{"--address", "127.0.0.3", "--device-addr", "127.0.0.4"}, 2, "--address excludes --device-addr"},
        {{"--device-addr", "127.0.0.3,drop-request=2"}, 2, "\"127.0.0.3,drop-request=2\": drop-request takes 0 to 1"},
        {{"--device-addr", "127.0.0.3", "--device-addr", "127.0.0.3"}, 2, "127.0.0.3 is given twice"},
        {{"--devices", "3", "--address", "255.255.255.254"}, 2, "3 devices from 255.255.255.254 pass 255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        ChildProcess program = Spawn(c.args, out);
        ASSERT_TRUE(program.Started());
        // The output is read after the process has ended, so the file is complete when it is
        // searched. Both streams go to that file, so the case does not care which one carried the
        // message.
        EXPECT_EQ(program.Wait(WaitLimit), c.exitCode);
        EXPECT_NE(TempDir::ReadFile(out).find(c.shows), std::string::npos) << TempDir::ReadFile(out);
    }
}

TEST(DeviceProgram, ImageSurvivesStopAndStart)
{
    constexpr int port = TestPorts::DeviceProgram.At(0);
    TempDir dir;
    const std::string image = dir.File("flash.bin");
    const std::string out = dir.File("out.txt");
    const std::vector<std::string> args = {"--port", std::to_string(port), "--image", image, "--erase-busy-ms",
                                           "0",      "--program-busy-ms",  "0"};
    Bytes data(512);
    // Counts down from 255 to 0. At i = 256 the subtraction wraps and the cast gives 255 again, so
    // the second half of the page repeats the first.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(255 - i);
    // 2 * 4096 + 512 is 8704, the second 512-byte page of block 2. Erase takes the block number
    // and Program the byte address, so the erase below covers this page.
    const uint32_t page = 2 * 4096 + 512;

    {
        ChildProcess program = Spawn(args, out);
        ASSERT_TRUE(program.Started());
        {
            DeviceClient client(port);
            ASSERT_TRUE(WaitUntilAnswering(client));
            ASSERT_TRUE(client.SelectTarget());
            ASSERT_TRUE(client.Erase(2));
            ASSERT_TRUE(client.Program(page, data));
        }
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(WaitLimit), 0);
    }
    // Read after Wait has returned, because the counts looked for here belong to the whole run:
    // one Program call gives "programs 1".
    const std::string report = TempDir::ReadFile(out);
    EXPECT_NE(report.find("violations 0"), std::string::npos) << report;
    EXPECT_NE(report.find("programs 1"), std::string::npos) << report;
    // An offset in the image file is the flash address itself, and the bytes lie there just as
    // they were given to Program.
    EXPECT_EQ(TempDir::ReadFile(image).substr(page, 512), std::string(data.begin(), data.end()));

    // The same arguments name the same image file, so the page read back below can have come from
    // nowhere but that file.
    ChildProcess again = Spawn(args, out);
    ASSERT_TRUE(again.Started());
    {
        DeviceClient client(port);
        ASSERT_TRUE(WaitUntilAnswering(client));
        ASSERT_TRUE(client.SelectTarget()); // a device started again has none
        EXPECT_EQ(client.ReadPage(page), data);
        // The next page of block 2 was erased in the first run but not programmed, so it must come
        // back as 0xFF.
        EXPECT_EQ(client.ReadPage(page + 512), Bytes(512, 0xFF));
    }
    // The first run ended on SIGTERM, this one on SIGINT. Both must exit with 0, and the output
    // must name the signal.
    again.Signal(SIGINT);
    EXPECT_EQ(again.Wait(WaitLimit), 0);
    EXPECT_NE(TempDir::ReadFile(out).find("stopped by SIGINT"), std::string::npos);
}

// Killed, the program has no moment to save: what its chip did is in the
// image all the same, and each violation was said as it happened.
TEST(DeviceProgram, KilledKeepsItsFlashAndHasSaidItsViolations)
{
    constexpr int port = TestPorts::DeviceProgram.At(3);
    TempDir dir;
    const std::string image = dir.File("flash.bin");
    const std::vector<std::string> args = {"--port", std::to_string(port), "--image", image, "--erase-busy-ms",
                                           "0",      "--program-busy-ms",  "0"};
    Bytes data(512);
    // The product is cut to a byte: i = 37 gives 259, stored as 3. As 7 is odd, 256 neighbouring
    // bytes are all different, so a shifted page would show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // 3 * 4096 + 1024 is 13312, the third page of block 3, which is the block erased below.
    const uint32_t page = 3 * 4096 + 1024;

    {
        ChildProcess program = Spawn(args, dir.File("first.txt"));
        ASSERT_TRUE(program.Started());
        DeviceClient client(port);
        ASSERT_TRUE(WaitUntilAnswering(client));
        ASSERT_TRUE(client.SelectTarget());
        ASSERT_TRUE(client.Erase(3));
        ASSERT_TRUE(client.Program(page, data));
        program.Signal(SIGKILL); // at once: no quiet moment, no stop
        // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
        // An exit of the program's own accord would give another value and fail the test.
        EXPECT_EQ(program.Wait(WaitLimit), 128 + SIGKILL);
    }
    EXPECT_EQ(TempDir::ReadFile(image).substr(page, 512), std::string(data.begin(), data.end()));
    // The target was selected before the first chip command, so this run has nothing to complain
    // of. The second run below does it the other way round.
    EXPECT_EQ(TempDir::ReadFile(dir.File("first.txt")).find("violation"), std::string::npos);

    // Started again, it has no target: a chip command sent before one is
    // refused and said, though the program is killed again before any stop.
    ChildProcess again = Spawn(args, dir.File("again.txt"));
    ASSERT_TRUE(again.Started());
    DeviceClient client(port);
    ASSERT_TRUE(WaitUntilAnswering(client));
    // The command is acknowledged although it is refused, so Descriptor returns true. The refusal
    // shows in the program's output, not in the reply.
    ASSERT_TRUE(client.Descriptor(0xD7, 1, 0, 1));
    ASSERT_TRUE(client.SelectTarget());
    // The refused command has not harmed the session: once a target is selected, the page from the
    // first run can be read.
    EXPECT_EQ(client.ReadPage(page), data);
    again.Signal(SIGKILL);
    EXPECT_EQ(again.Wait(WaitLimit), 128 + SIGKILL);
    const std::string said = TempDir::ReadFile(dir.File("again.txt"));
    EXPECT_NE(said.find("panelmark-device: violation: register or serial command while no target is selected: "
                        "descriptor (command 128)"),
              std::string::npos)
        << said;
}

TEST(DeviceProgram, RefusesToStartWhereADeviceAnswers)
{
    constexpr int port = TestPorts::DeviceProgram.At(2);
    // No --address is given, so this is also a check of the default address, 127.0.0.2.
    const std::string at = "127.0.0.2:" + std::to_string(port);
    TempDir dir;
    const std::vector<std::string> args = {"--port", std::to_string(port)};
    ChildProcess first = Spawn(args, dir.File("first.txt"));
    ASSERT_TRUE(first.Started());
    DeviceClient client(port);
    // The first program must be answering before the second one starts, or the second could find
    // nobody there and start as well.
    ASSERT_TRUE(WaitUntilAnswering(client));

    ChildProcess second = Spawn(args, dir.File("second.txt"));
    ASSERT_TRUE(second.Started());
    // A device already in place gives 1, unlike the 2 of a bad option.
    EXPECT_EQ(second.Wait(WaitLimit), 1);
    EXPECT_NE(TempDir::ReadFile(dir.File("second.txt")).find("a device already answers on " + at), std::string::npos)
        << TempDir::ReadFile(dir.File("second.txt"));

    // Another address with the same port is free; told to, a second device
    // starts beside the first.
    struct Case {
        std::vector<std::string> args;
        const char* listening;
    };
    // The first two cases move to another address and need no permission. The third stays on the
    // address the first program holds, so it needs --allow-second.
    const Case cases[] = {
        {{"--address", "127.0.0.3", "--port", std::to_string(port)}, "listening on 127.0.0.3:"},
        {{"--device", "127.0.0.4", "--port", std::to_string(port)}, "listening on 127.0.0.4:"},
        {{"--port", std::to_string(port), "--allow-second"}, "listening on 127.0.0.2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string out = dir.File("beside.txt");
        ChildProcess beside = Spawn(c.args, out);
        ASSERT_TRUE(beside.Started());
        // The program runs until it is told to stop, so its output is polled while it runs instead
        // of being read after its exit.
        EXPECT_TRUE(WaitUntil([&] { return beside.Out().find(c.listening) != std::string::npos; }, WaitLimit))
            << TempDir::ReadFile(out);
        // Stopped before the next case starts, as the cases share one output file name.
        beside.Signal(SIGTERM);
        EXPECT_EQ(beside.Wait(WaitLimit), 0);
    }
    // The first program has run beside all the others and must still stop in good order.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(WaitLimit), 0);
}

} // namespace
