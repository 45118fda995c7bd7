// The start-up as the device sees it: the opening of a session and the
// read-back right after it, recorded at the simulator and held against the
// start-up's sequence datagram by datagram; and the opening after a program
// that was killed in the middle of a chip command. Each over a link with a
// socket of its own, as the editor's and the tool's, and over a channel of a
// shared socket, as a server's for several devices.
#include "flash/ChipWorkMark.h"
#include "flash/DeviceSession.h"
#include "labels/flows/LabelStore.h"
#include "link/SharedDeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "platform/Message.h"
#include "support/SimulatedDevice.h"
#include "support/StartupSequence.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
using StartupSequence::Datagrams;
using StartupSequence::FirstDifference;

DeviceOptions Recording(int port)
{
    DeviceOptions options = TestDeviceOptions(port);
    options.recordPackets = true;
    return options;
}

// A program's start as the editor and the tool make it: the session opened
// (through `shared`, or on a socket of its own), then the names and colours
// read back through it.
void StartAsAProgram(SimulatedDevice& device, SharedDeviceSocket* shared)
{
    SessionOptions options = device.Session();
    options.sharedSocket = shared;
    DeviceSession session;
    ASSERT_EQ(session.Open(options), SessionResult::Connected) << session.Explanation();
    LabelStore store;
    FlowObserver quiet;
    EXPECT_TRUE(session.Run([&](DataFlashEngine& engine) { return store.ReadBack(engine, quiet); }));
}

// The two ways a session's link reaches the device: a socket of its own, or
// a channel of the shared socket on the device's port, made when it is asked
// for (two sockets on one port would share its replies).
constexpr struct {
    const char* name;
    bool shared;
} Ways[] = {{"own socket", false}, {"shared socket", true}};

std::unique_ptr<SharedDeviceSocket> SocketFor(bool shared, int port)
{
    return shared ? std::make_unique<SharedDeviceSocket>(port) : nullptr;
}
} // namespace

TEST(StartupSequence, TheRecordingsOfTheEditorAndTheToolAreTheSequence)
{
    EXPECT_EQ(Datagrams().size(), 294u);
    for (const char* recording : {"first-exchanges-editor.hex", "first-exchanges-cli-read.hex"}) {
        SCOPED_TRACE(recording);
        const auto recorded = StartupSequence::ReadRecording(std::string(PANELMARK_TEST_DATA) + "/" + recording);
        EXPECT_EQ(FirstDifference(recorded, Datagrams()), "");
    }
}

// The first start, and the next one after a start that ended in order: the
// device sees the start-up's sequence, not one datagram more.
TEST(StartupSequence, EachStartIsTheSequenceByteForByte)
{
    SimulatedDevice device(Recording(TestPorts::Flows.At(195)));
    ASSERT_TRUE(device.Running());
    for (const auto& way : Ways) {
        const auto shared = SocketFor(way.shared, device.Port());
        for (const char* start : {"the first start", "the next one"}) {
            SCOPED_TRACE(std::string(way.name) + ", " + start);
            device.Simulator().ClearRecordedPackets();
            StartAsAProgram(device, shared.get());
            EXPECT_EQ(FirstDifference(device.Simulator().RecordedPackets(), Datagrams()), "");
        }
    }
    EXPECT_EQ(device.Simulator().Violations(), 0u) << testing::PrintToString(device.Simulator().ViolationLog());
}

// A program killed after it sent the descriptor of a block erase, before the
// release that starts it: the chip is selected, the erase pending, and the
// program's mark says so. The next start ends the command first (the erase
// then runs), selects the target twice, reads the status until the chip is
// ready, and then goes on as the sequence does.
TEST(StartupSequence, AfterAProgramKilledInACommandTheStartEndsItAndWaitsForTheChip)
{
    DeviceOptions options = Recording(TestPorts::Flows.At(196));
    options.chip.eraseBusyMs = 60;
    SimulatedDevice device(options);
    ASSERT_TRUE(device.Running());
    for (const auto& way : Ways) {
        SCOPED_TRACE(way.name);
        device.Simulator().WriteFlash(0x20000, std::vector<uint8_t>(512, 0));
        {
            ChipWorkMark mark(options.address, options.port);
            mark.Set(); // and never cleared: the program ends here
            UdpCommandLink link(options.address, options.port);
            DataFlashEngine engine(link);
            ASSERT_TRUE(engine.SendDescriptor(FlashChannel, OP_BLOCK_ERASE, 4, 0x20000, 1));
        }
        const auto shared = SocketFor(way.shared, device.Port());
        device.Simulator().ClearRecordedPackets();
        StartAsAProgram(device, shared.get());

        const auto recorded = device.Simulator().RecordedPackets();
        const auto statusReads = std::count_if(recorded.begin(), recorded.end(), [](const auto& d) {
            return d.size() == 63 && d[44] == 0x5A && d[47] == 0xD7;
        });
        ASSERT_GE(statusReads, 1);
        StartupSequence::Builder expected;
        expected.Release(0).Selection().Selection();
        for (int k = 0; k < statusReads; ++k)
            expected.StatusRead();
        expected.Identify().ReadBack().MemoryCommand();
        EXPECT_EQ(FirstDifference(recorded, expected.Datagrams()), "");
        EXPECT_EQ(device.Flash(0x20000, 512), std::vector<uint8_t>(512, 0xFF)) << "the killed program's erase ran";
        EXPECT_EQ(device.Simulator().Violations(), 0u) << testing::PrintToString(device.Simulator().ViolationLog());
        EXPECT_FALSE(std::filesystem::exists(ChipWorkMark(options.address, options.port).Path()))
            << "removed once the chip is settled";

        // It ended in order: the start after it is the sequence again.
        device.Simulator().ClearRecordedPackets();
        StartAsAProgram(device, shared.get());
        EXPECT_EQ(FirstDifference(device.Simulator().RecordedPackets(), Datagrams()), "");
    }
}
