// The program's own link and flash engine against the device: what one
// writes through the other must land in the image and read back unchanged,
// also when datagrams go missing on the way.
#include "support/SimulatedDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr int Channel = 15;

struct Case {
    const char* name;
    int port;
    double dropRequest;
    double dropReply;
    bool repeatCache;
};

class EngineAgainstDevice : public testing::TestWithParam<Case>
{
};

TEST_P(EngineAgainstDevice, IdentifiesErasesProgramsAndReadsBack)
{
    const Case& c = GetParam();
    DeviceOptions o = TestDeviceOptions(c.port);
    o.chip.eraseBusyMs = 2;
    o.chip.programBusyMs = 1;
    o.seed = 11;
    o.dropRequest = c.dropRequest;
    o.dropReply = c.dropReply;
    o.repeatCache = c.repeatCache;
    SimulatedDevice device(o);
    ASSERT_TRUE(device.Connect());
    DataFlashEngine& engine = device.Engine();
    DeviceSimulator& simulator = device.Simulator();
    ASSERT_TRUE(engine.EraseBlock(Channel, 40));
    Bytes pages[2] = {Bytes(512), Bytes(512)};
    for (int p = 0; p < 2; ++p)
        for (size_t i = 0; i < 512; ++i)
            pages[p][i] = static_cast<uint8_t>(i ^ (p * 0x5A) ^ (i >> 4));
    for (int p = 0; p < 2; ++p)
        ASSERT_TRUE(engine.ProgramPage(Channel, 40 * 4096 + p * 512, pages[p].data()));
    for (int p = 0; p < 2; ++p) {
        Bytes out(512, 0);
        ASSERT_TRUE(engine.ReadPage(Channel, 40 * 4096 + p * 512, out.data()));
        EXPECT_EQ(out, pages[p]);
        EXPECT_EQ(simulator.ReadFlash(40 * 4096 + p * 512, 512), pages[p]);
    }
    EXPECT_EQ(simulator.ReadFlash(40 * 4096 + 1024, 3072), Bytes(3072, 0xFF));
    EXPECT_EQ(simulator.Violations(), 0u) << testing::PrintToString(simulator.ViolationLog());
    if (c.dropReply > 0) {
        EXPECT_GT(simulator.Stats().repeated + device.Link().Counters().recoveredWrites, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Device, EngineAgainstDevice,
                         testing::Values(Case{"clean", TestPorts::DeviceEngine.At(0), 0, 0, false},
                                         // A read whose reply went missing is sent again; until the link
                                         // tells a repeated read from a new one, only the cache gives the
                                         // same bits again.
                                         Case{"lossy", TestPorts::DeviceEngine.At(1), 0.05, 0.05, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
