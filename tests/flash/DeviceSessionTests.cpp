// Opening the device through the session, against the device simulator on
// loopback.
#include "flash/DeviceSession.h"
#include "link/UdpCommandLink.h"
#include "platform/Message.h"
#include "support/SimulatedDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// Opens, runs and reopens a DeviceSession against a simulated device on loopback, and checks its
// result code, its explanation text, the instance lock and the datagrams the device saw. The
// device is started first, then a session is opened with Options for the same port. The lock name
// carries the port number, so tests on different ports do not contend for one lock. The recorder
// collects messages across a whole test, which shows what the session reported by itself instead
// of returning it.
class Session : public ::testing::Test
{
  protected:
    // The device on `port`, recording every datagram it receives.
    static DeviceOptions DeviceAt(int port)
    {
        DeviceOptions options = TestDeviceOptions(port);
        options.recordPackets = true;
        return options;
    }
    void StartDevice(int port) { StartDevice(DeviceAt(port)); }
    void StartDevice(const DeviceOptions& options)
    {
        // Replaces a device from an earlier call. The assertion below leaves only this helper when
        // it fails, so the calling test still goes on.
        device.emplace(options);
        ASSERT_TRUE(device->Running());
    }
    DeviceSimulator& Simulator() { return device->Simulator(); }

    static SessionOptions Options(int port)
    {
        SessionOptions o;
        // The device has its own loopback address, so the link can use the same port number on the
        // same machine.
        o.address = "127.0.0.2";
        o.port = port;
        o.lockName = "panelmark-session-test-" + std::to_string(port);
        return o;
    }

    std::optional<SimulatedDevice> device;
    MessageRecorder recorder;
    // Bound while the fixture is constructed, so it must stay declared after the recorder. Tests
    // read it late and see what has arrived by then.
    const std::vector<std::string>& messages = recorder.Messages();
};
} // namespace

TEST_F(Session, ConnectsHoldingTheLockUntilItEnds)
{
    constexpr int port = TestPorts::FlashSession.At(0);
    StartDevice(port);
    const SessionOptions options = Options(port);
    {
        DeviceSession session;
        ASSERT_EQ(session.Open(options), SessionResult::Connected) << session.Explanation();
        EXPECT_TRUE(session.Connected());
        EXPECT_EQ(session.Explanation(), "");
        EXPECT_EQ(session.ChipId(), 0x1F27);
        ASSERT_NE(session.Chip(), nullptr);
        EXPECT_EQ(session.Chip()->blockCount, 1024);
        EXPECT_EQ(session.Address(), "127.0.0.2");
        EXPECT_EQ(Simulator().Stats().targetSelections, 2u) << "the link's own selection and one more";
        EXPECT_TRUE(InstanceLock::HeldElsewhere(options.lockName));

        // A flow run through the session ends with command 131. Right after
        // the opening it adds nothing; after a quiet in which the processor
        // could have restarted unseen, its first chip command selects the
        // target again.
        const auto status = [](DataFlashEngine& engine) { return engine.ReadStatus(FlashChannel); };
        const struct {
            const char* when;
            uint32_t quietMs;
            size_t selections;
        } flows[] = {{"right after the opening", 0, 0}, {"after a quiet", UdpCommandLink::QuietLimitMs, 1}};
        for (const auto& flow : flows) {
            SCOPED_TRACE(flow.when);
            std::this_thread::sleep_for(std::chrono::milliseconds(flow.quietMs));
            Simulator().ClearRecordedPackets();
            EXPECT_EQ(session.Run(status), 0xB5) << "ready";
            const auto packets = Simulator().RecordedPackets();
            ASSERT_EQ(packets.size(), flow.selections + 4) << "the status read's three exchanges and command 131";
            for (size_t i = 0; i < flow.selections; ++i) {
                ASSERT_EQ(packets[i].size(), WriteOverhead + 2) << "a selection";
                EXPECT_EQ(packets[i][0], 128);
                EXPECT_EQ(packets[i][12], 1);
            }
            EXPECT_EQ(packets[flow.selections].size(), WriteOverhead + 51) << "the status descriptor";
            const std::vector<uint8_t>& last = packets.back();
            ASSERT_EQ(last.size(), 13u);
            EXPECT_EQ(last[0], 131);
            EXPECT_EQ(last[12], 0);
        }
        EXPECT_EQ(Simulator().Stats().targetSelections, 3u);
    }
    EXPECT_FALSE(InstanceLock::HeldElsewhere(options.lockName));
    EXPECT_TRUE(messages.empty());
}

// Refused before any socket: nothing reaches the device and the lock is free.
TEST_F(Session, RefusalsOpenNothingAndSayWhy)
{
    constexpr int port = TestPorts::FlashSession.At(3);
    StartDevice(port);
    // Held for the whole test under a name of its own, so only the case that asks for this name
    // meets it.
    InstanceLock other("panelmark-session-test-held");
    ASSERT_TRUE(other.Acquire());
    // Each case spoils a single field of otherwise usable options, so the result points to the
    // check that refused.
    const struct {
        const char* what;
        SessionOptions options;
        SessionResult result;
        std::string explanation;
    } cases[] = {
        {"address",
         [] {
             auto o = Options(port);
             o.address = "10..0.7";
             return o;
         }(),
         SessionResult::BadAddress, "\"10..0.7\" is not a dotted IPv4 address such as 192.168.0.201"},
        {"port",
         [] {
             auto o = Options(port);
             o.port = 70000;
             return o;
         }(),
         SessionResult::BadPort, "port 70000 is not a UDP port"},
        {"lock",
         [] {
             auto o = Options(port);
             o.lockName = "panelmark-session-test-held";
             return o;
         }(),
         SessionResult::Locked,
         "another Panelmark program (the editor, panelmark-cli or panelmark-server) is running; it holds the lock "
         "panelmark-session-test-held, so this one cannot use UDP port " +
             std::to_string(port)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSession session;
        EXPECT_EQ(session.Open(c.options), c.result);
        EXPECT_EQ(session.Explanation(), c.explanation);
        EXPECT_FALSE(session.Connected());
        EXPECT_FALSE(session.HasLink());
        // The name in the lock case is held by `other` on purpose. For the other two the lock must
        // be free while the refused session still exists, not just after its destruction.
        if (c.result != SessionResult::Locked) {
            EXPECT_FALSE(InstanceLock::HeldElsewhere(c.options.lockName));
        }
    }
    // Counted over all cases together, with the device running and able to hear them.
    EXPECT_EQ(Simulator().Stats().datagrams, 0u);
    EXPECT_TRUE(messages.empty());
}

// An unrecognised chip is returned, not shown (the front end shows it once),
// and the link stays for the read-back.
TEST_F(Session, NoChipIsReturnedAndKeepsTheLink)
{
    constexpr int port = TestPorts::FlashSession.At(6);
    DeviceOptions options = DeviceAt(port);
    options.chip.model = ChipModel::UnknownId;
    StartDevice(options);
    DeviceSession session;
    EXPECT_EQ(session.Open(Options(port)), SessionResult::NoChip);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(session.Explanation(), "no recognised flash chip at 127.0.0.2 (id 0x1F25)");
    EXPECT_EQ(session.Chip(), nullptr);
    // Asserted because the read below goes through the engine, which needs the link. The read
    // succeeds although the chip was not recognised: reading a page does not depend on
    // identification.
    ASSERT_TRUE(session.HasLink());
    uint8_t page[512];
    EXPECT_TRUE(session.Engine().ReadPage(FlashChannel, 0x4000, page));

    Simulator().SetSilent(true);
    DeviceSession silent;
    // The first session still has its link on the first port. Lock names follow the port, so a
    // session on the next port collides with neither.
    EXPECT_EQ(silent.Open(Options(TestPorts::FlashSession.At(7))), SessionResult::NoChip);
    // An id of 0 gets the addition "no answer", which tells a silent device from a chip with a
    // foreign id.
    EXPECT_EQ(silent.Explanation(), "no recognised flash chip at 127.0.0.2 (id 0x0000, no answer)");
}

// A port that another program holds: the tool stops, the editor goes on.
TEST_F(Session, PortHeldElsewhereStopsOnlyWhenTheBindIsRequired)
{
    constexpr int port = TestPorts::FlashSession.At(9);
    StartDevice(port);
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr("127.0.0.1"); // beside the device, in the way of the link
    // The port must be taken before the session opens, or the link would get it and the refusal
    // would not occur.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    DeviceSession tool;
    EXPECT_EQ(tool.Open(Options(port)), SessionResult::NoSocket);
    EXPECT_EQ(tool.Explanation(), "UDP port " + std::to_string(port) +
                                      " is held by another program, so the replies of 127.0.0.2 cannot reach this one");
    EXPECT_FALSE(tool.HasLink());
    // Read before the second session opens, since that one does talk to the device.
    EXPECT_EQ(Simulator().Stats().datagrams, 0u);

    SessionOptions editor = Options(port);
    // Without the required bind, the same occupied port no longer ends the opening. The link then
    // works from whatever port it sends from.
    editor.bindRequired = false;
    editor.takeLock = false;
    DeviceSession session;
    EXPECT_EQ(session.Open(editor), SessionResult::Connected) << "the device answers to the port it was sent from";
    // Checked while both sessions exist: the refused one must have given up the lock, and the
    // connected one was told not to take it.
    EXPECT_FALSE(InstanceLock::HeldElsewhere(editor.lockName));
    // The list covers both openings, since the recorder is not cleared between them.
    EXPECT_EQ(messages, (std::vector<std::string>{"Can't bind to the socket.", "Can't bind to the socket."}));
    ::close(holder);
}

// A device that went away and started again has no target selected: the
// session selects it twice before the chip hears anything, and sends the chip
// nothing while no selection is acknowledged.
TEST_F(Session, ReopensADeviceThatStartedAgainTargetFirst)
{
    constexpr int port = TestPorts::FlashSession.At(12);
    StartDevice(port);
    DeviceSession session;
    ASSERT_EQ(session.Open(Options(port)), SessionResult::Connected) << session.Explanation();

    // Stopping keeps the simulator object, so the same device can be restarted below and
    // Simulator() stays usable.
    device->Stop();
    EXPECT_EQ(session.Reopen(), SessionResult::NoChip);
    // The id from the first opening must not survive a failed reopening, or callers would take the
    // old chip for present.
    EXPECT_EQ(session.ChipId(), 0);
    ASSERT_TRUE(device->Restart());
    // Drops what was recorded earlier, so index 0 is the first datagram of the second reopening.
    Simulator().ClearRecordedPackets();
    ASSERT_EQ(session.Reopen(), SessionResult::Connected);
    EXPECT_EQ(session.ChipId(), 0x1F27);
    const auto packets = Simulator().RecordedPackets();
    // Two selections and at least one datagram after them. The assertion also protects the
    // indexing in the loop.
    ASSERT_GE(packets.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(packets[i][0], CMD_TARGET_REGS) << i;
        EXPECT_EQ(packets[i].size(), WriteOverhead + 2) << i << ": a target selection";
    }
    EXPECT_EQ(Simulator().Violations(), 0u) << testing::PrintToString(Simulator().ViolationLog());
    EXPECT_TRUE(messages.empty());
}

// The session's own engine left a block erase's descriptor without its
// release (the flow that sent it was cut): a reopening ends the command
// before it selects the target, then waits for the chip the erase keeps busy
// before it identifies it.
TEST_F(Session, AReopeningEndsWhatTheSessionLeftOpenAndWaitsForTheChip)
{
    constexpr int port = TestPorts::FlashSession.At(13);
    DeviceOptions options = DeviceAt(port);
    options.chip.eraseBusyMs = 60;
    StartDevice(options);
    DeviceSession session;
    ASSERT_EQ(session.Open(Options(port)), SessionResult::Connected) << session.Explanation();
    ASSERT_TRUE(session.Engine().SendDescriptor(FlashChannel, OP_BLOCK_ERASE, 4, 0x20000, 1));
    EXPECT_FALSE(session.Engine().Settled());

    Simulator().ClearRecordedPackets();
    ASSERT_EQ(session.Reopen(), SessionResult::Connected);
    const auto packets = Simulator().RecordedPackets();
    const auto isRegisterBlock = [](const std::vector<uint8_t>& p) { return p.size() == WriteOverhead + 51; };
    ASSERT_GE(packets.size(), 3u + 3u + 3u);
    EXPECT_TRUE(isRegisterBlock(packets[0]) && packets[0][WriteOverhead + 32] == 0) << "the release first";
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(packets[i].size(), WriteOverhead + 2) << i << ": a target selection";
    EXPECT_EQ(packets[3][WriteOverhead + 35], 0xD7) << "the status read, while the erase runs";
    EXPECT_EQ(packets[packets.size() - 3][WriteOverhead + 35], 0x9F) << "the identification last";
    EXPECT_TRUE(session.Engine().Settled());
    EXPECT_EQ(Simulator().Stats().erases, 1u);
    EXPECT_EQ(Simulator().Violations(), 0u) << testing::PrintToString(Simulator().ViolationLog());
    EXPECT_TRUE(messages.empty());
}
