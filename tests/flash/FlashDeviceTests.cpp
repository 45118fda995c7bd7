// The flash engine against the device simulator over loopback UDP.
#include "platform/Tick.h"
#include "support/SimulatedDevice.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

namespace
{
// Runs the engine's identify, status, erase, program and read operations on a simulated chip and
// compares its answers with what the simulator holds. Start builds the device, opens the link and
// points `engine` at the device's own engine. Erase and program wait for the ready status that
// identification stores, so IdentifyChip comes before them. Finish checks for violations and
// destroys the device. Start calls it first, so a test can loop over several devices, each on its
// own port.
class FlashDevice : public ::testing::Test
{
  protected:
    void Start(int port) { Start(TestDeviceOptions(port)); }
    // The device with `options`, and the link and engine, the chip not yet identified.
    void Start(const DeviceOptions& options)
    {
        // Gives the previous device its violation check before emplace destroys it; on the first
        // call there is nothing to finish.
        Finish();
        device.emplace(options);
        ASSERT_TRUE(device->Running());
        device->OpenLink();
        engine = &device->Engine();
    }
    // The device gone, after it saw no violation.
    void Finish()
    {
        if (device && device->Running()) {
            EXPECT_EQ(Simulator().Violations(), 0u);
        }
        // The engine belongs to the device, so the pointer is cleared before its target goes.
        engine = nullptr;
        device.reset();
    }
    // Harmless after a test that called Finish itself, because the device is then empty.
    void TearDown() override { Finish(); }
    DeviceSimulator& Simulator() { return device->Simulator(); }

    std::optional<SimulatedDevice> device;
    DataFlashEngine* engine = nullptr;
};

std::vector<uint8_t> RandomPage(unsigned seed)
{
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same page on
    // every run.
    std::mt19937 random(seed);
    std::vector<uint8_t> page(512);
    for (auto& b : page)
        b = static_cast<uint8_t>(random());
    return page;
}
} // namespace

TEST_F(FlashDevice, IdentifiesBothChips)
{
    struct Case {
        ChipModel model;
        uint16_t id;
        uint16_t ready;
        // A block is 4096 bytes, so 1024 blocks make 4 MiB and 512 make 2 MiB.
        int32_t blocks;
    } cases[] = {{ChipModel::AT45DB321, 0x1F27, 0xB5, 1024}, {ChipModel::AT45DB161, 0x1F26, 0xAD, 512}};
    int port = TestPorts::FlashDevice.At(0);
    for (const auto& c : cases) {
        DeviceOptions options = TestDeviceOptions(port++);
        options.chip.model = c.model;
        Start(options);
        EXPECT_EQ(engine->IdentifyChip(15), c.id);
        EXPECT_EQ(engine->readyStatus, c.ready);
        EXPECT_EQ(engine->blockCount, c.blocks);
        EXPECT_EQ(engine->ReadStatus(15), c.ready);
    }
}

TEST_F(FlashDevice, UnknownIdLeavesTheBlockCountAsItWas)
{
    DeviceOptions options = TestDeviceOptions(TestPorts::FlashDevice.At(5));
    options.chip.model = ChipModel::UnknownId;
    // Changes the low byte of the id, giving 0x1F28.
    options.chip.unknownId[1] = 0x28;
    Start(options);
    // A count that neither known chip has, so any write by the identification would show.
    engine->blockCount = 77;
    EXPECT_EQ(engine->IdentifyChip(15), 0x1F28);
    EXPECT_EQ(engine->readyStatus, 0);
    EXPECT_EQ(engine->blockCount, 77);
}

TEST_F(FlashDevice, ProgrammedPageReadsBackAndStandsInTheImageFile)
{
    TempDir dir;
    const DeviceOptions options = TestDeviceOptions(TestPorts::FlashDevice.At(8), dir.File("flash.bin"));
    Start(options);
    ASSERT_EQ(engine->IdentifyChip(15), 0x1F27);

    const auto page = RandomPage(7);
    const std::vector<uint8_t> erased(512, 0xFF);
    ASSERT_TRUE(engine->EraseBlock(15, 33));
    // The second page of block 33, at 135168 + 512 = 135680.
    ASSERT_TRUE(engine->ProgramPage(15, 33 * 4096 + 512, page.data()));
    // Programming all ones changes no erased bit, so this page must report success and still read
    // as erased.
    ASSERT_TRUE(engine->ProgramPage(15, 33 * 4096 + 1024, erased.data()));

    std::vector<uint8_t> out(512);
    ASSERT_TRUE(engine->ReadPage(15, 33 * 4096 + 512, out.data()));
    EXPECT_EQ(out, page);
    ASSERT_TRUE(engine->ReadPage(15, 33 * 4096 + 1024, out.data()));
    EXPECT_EQ(out, erased);
    // Looks into the chip past the engine. A bit order reversed in both programming and reading
    // would cancel out in the read-back above, but not here.
    EXPECT_EQ(Simulator().ReadFlash(33 * 4096 + 512, 512), page);

    Finish(); // the device stops and saves its flash
    const std::string image = TempDir::ReadFile(options.imageFile);
    // 1024 blocks of 4096 bytes. The assertion also keeps the iterators below inside the file.
    ASSERT_EQ(image.size(), 4u * 1024 * 1024);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 33 * 4096 + 512, image.begin() + 33 * 4096 + 1024), page);
}

TEST_F(FlashDevice, ReadsWhatTheChipHolds)
{
    Start(TestPorts::FlashDevice.At(11));
    // Placed directly in the chip, so the engine's programming has no part in the result. With the
    // bits reversed, 0xF0 would read as 0x0F.
    Simulator().WriteFlash(0x20000, std::vector<uint8_t>(512, 0xF0));
    engine->IdentifyChip(15);
    // An asymmetric byte: a bit order that differs between chip and engine shows.
    std::vector<uint8_t> out(512);
    ASSERT_TRUE(engine->ReadPage(15, 0x20000, out.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(512, 0xF0));
}

TEST_F(FlashDevice, WrongStatusNeverCountsAsReady)
{
    struct Case {
        bool pageMode528;
        int density;
        bool erase;
    } cases[] = {{true, -1, true}, {false, 0x0B, false}}; // 528-byte pages; the 16-Mbit density on a 32-Mbit id
    // With the density in bits 5 to 2, 0x0B turns the expected 0xB5 into 0xAD, which is the ready
    // value of the smaller chip and must not pass for this one.
    int port = TestPorts::FlashDevice.At(14);
    for (const auto& c : cases) {
        DeviceOptions options = TestDeviceOptions(port++);
        options.chip.pageMode528 = c.pageMode528;
        options.chip.densityOverride = c.density;
        Start(options);
        // The id is unaffected by these settings, so the engine expects 0xB5 and only the status
        // disagrees.
        ASSERT_EQ(engine->IdentifyChip(15), 0x1F27);
        const uint32_t start = TickCount();
        const std::vector<uint8_t> page(512, 0x12);
        if (c.erase)
            EXPECT_FALSE(engine->EraseBlock(15, 40));
        else
            EXPECT_FALSE(engine->ProgramPage(15, 40 * 4096, page.data()));
        const uint32_t elapsed = TicksSince(start);
        // The engine must keep polling until its time runs out, not give up on the first wrong
        // status. The upper limit shows that the wait does end.
        EXPECT_GE(elapsed, 1000u);
        EXPECT_LT(elapsed, 3000u);
    }
}

TEST_F(FlashDevice, CompareAndProtectBitsStillCountAsReady)
{
    DeviceOptions options = TestDeviceOptions(TestPorts::FlashDevice.At(20));
    // Sets bits 6 and 1: 0xB5 becomes 0xF7 on the chip, and the engine's mask brings it back to
    // 0xB5.
    options.chip.extraStatusBits = 0x42;
    Start(options);
    engine->IdentifyChip(15);
    EXPECT_EQ(engine->ReadStatus(15), 0xB5);
    EXPECT_TRUE(engine->EraseBlock(15, 8));
}

TEST_F(FlashDevice, ErasedFlashReadsAsOnes)
{
    Start(TestPorts::FlashDevice.At(23));
    engine->IdentifyChip(15);
    // Starts as zeros, so the ones can only come from the read.
    std::vector<uint8_t> out(512, 0);
    ASSERT_TRUE(engine->ReadPage(15, 0x4000, out.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(512, 0xFF));
}

TEST_F(FlashDevice, SilentDeviceIdentifiesNothing)
{
    Start(TestPorts::FlashDevice.At(26));
    // Silenced only after Start, so the link opens against a device that still answers.
    Simulator().SetSilent(true);
    EXPECT_EQ(engine->IdentifyChip(15), 0);
    EXPECT_EQ(engine->readyStatus, 0);
    EXPECT_EQ(engine->blockCount, 0);
    // A marker value: a failed read must leave the caller's buffer alone.
    std::vector<uint8_t> out(512, 0x33);
    EXPECT_FALSE(engine->ReadPage(15, 0, out.data()));
    EXPECT_EQ(out[0], 0x33);
}

// After an erase, a program or a rewrite the engine lets the chip's typical
// time pass before it reads the status: a chip that takes that time is read
// once; one that takes twice as long is read every tenth of the typical time
// after it, a dozen times at the most, never in a storm of polls.
TEST_F(FlashDevice, TheReadyWaitLetsTheTypicalTimePassFirst)
{
    const struct {
        const char* chip;
        unsigned factor;
        uint64_t fewest, most; // status reads per operation
    } cases[] = {{"typical", 1, 1, 1}, {"twice as slow", 2, 2, ReadyPollsPerTypical + 2}};
    int port = TestPorts::FlashDevice.At(27);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        DeviceOptions options = TestDeviceOptions(port++);
        options.chip.eraseBusyMs = TypicalBusyTimes.blockEraseMs * c.factor;
        options.chip.pageEraseBusyMs = TypicalBusyTimes.pageEraseMs * c.factor;
        options.chip.programBusyMs = TypicalBusyTimes.programMs * c.factor;
        options.chip.rewriteBusyMs = TypicalBusyTimes.rewriteMs * c.factor;
        Start(options);
        engine->SetTypicalTimes(TypicalBusyTimes); // the chip table's, as every program takes them
        ASSERT_EQ(engine->IdentifyChip(15), 0x1F27);
        const std::vector<uint8_t> page = RandomPage(7);
        const struct {
            const char* what;
            std::function<bool()> run;
        } operations[] = {
            {"block erase", [&] { return engine->EraseBlock(15, 40); }},
            {"page program", [&] { return engine->ProgramPage(15, 40 * 4096, page.data()); }},
            {"page erase", [&] { return engine->ErasePage(15, 40 * 4096); }},
            {"auto page rewrite", [&] { return engine->RewritePage(15, 40 * 4096 + 512); }},
        };
        for (const auto& operation : operations) {
            SCOPED_TRACE(operation.what);
            const uint64_t before = Simulator().Stats().opcodes[OP_READ_STATUS];
            EXPECT_TRUE(operation.run());
            const uint64_t reads = Simulator().Stats().opcodes[OP_READ_STATUS] - before;
            EXPECT_GE(reads, c.fewest);
            EXPECT_LE(reads, c.most);
        }
        EXPECT_TRUE(engine->Settled());
    }
}

// A chip that stays busy beyond its longest time (an erase that never ends):
// the erase fails, and what comes after it is not sent to the busy chip; the
// engine reads its status and gives up.
TEST_F(FlashDevice, AChipThatStaysBusyIsNotCommandedAgain)
{
    DeviceOptions options = TestDeviceOptions(TestPorts::FlashDevice.At(29));
    options.chip.stuckEraseBlocks = {40};
    Start(options);
    ASSERT_EQ(engine->IdentifyChip(15), 0x1F27);
    EXPECT_FALSE(engine->EraseBlock(15, 40));
    EXPECT_TRUE(engine->MayBeBusy());
    std::vector<uint8_t> out(512, 0x33);
    EXPECT_FALSE(engine->ReadPage(15, 0x4000, out.data()));
    const DeviceStats stats = Simulator().Stats();
    EXPECT_EQ(stats.opcodes.count(OP_PAGE_READ), 0u);
    EXPECT_EQ(stats.ignoredWhileBusy, 0u);
    EXPECT_GT(stats.opcodes.at(OP_READ_STATUS), 1u);
}
