// The emulated chip on its own, driven as the interface processor drives it:
// select with command bytes, clock bits, deselect.
#include "device/DataFlash.h"
#include "support/TestDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

struct ChipBench {
    explicit ChipBench(ChipSettings settings = FastChip()) : chip(std::move(settings))
    {
        chip.SetViolationHandler([this](Violation v, const std::string&) { violations.push_back(v); });
    }

    void Command(Bytes command) { chip.Select(command.data(), command.size()); }
    void Run(Bytes command)
    {
        Command(std::move(command));
        chip.Deselect();
    }
    Bytes Out(size_t bits)
    {
        Bytes b(bits);
        chip.ClockOut(b.data(), b.size());
        return b;
    }
    // Data bytes out, least significant bit first.
    Bytes OutBytes(size_t count)
    {
        const Bytes bits = Out(count * 8);
        Bytes data(count, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            data[i / 8] |= static_cast<uint8_t>((bits[i] & 1u) << (i % 8));
        return data;
    }
    void InBytes(const Bytes& data)
    {
        Bytes bits;
        for (uint8_t d : data)
            for (int k = 0; k < 8; ++k)
                bits.push_back((d >> k) & 1u);
        chip.ClockIn(bits.data(), bits.size());
    }
    static Bytes Addressed(uint8_t opcode, uint32_t address, size_t length = 4)
    {
        Bytes c{opcode, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
        c.resize(length, 0);
        return c;
    }
    void BufferWrite(uint32_t offset, const Bytes& data)
    {
        Command(Addressed(AT45_BUFFER1_WRITE, offset));
        InBytes(data);
        chip.Deselect();
    }
    Bytes PageRead(uint32_t address, size_t count, size_t commandLength = 8)
    {
        Command(Addressed(AT45_PAGE_READ, address, commandLength));
        Bytes d = OutBytes(count);
        chip.Deselect();
        return d;
    }

    DataFlash chip;
    std::vector<Violation> violations;
};

TEST(DataFlash, ProgramOnlyClearsBitsAndWantsAnEraseBetweenPrograms)
{
    ChipBench t;
    const uint32_t page = 0x3000;
    t.BufferWrite(0, Bytes(512, 0xF0));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, page));
    EXPECT_EQ(t.chip.Read(page, 512), Bytes(512, 0xF0));
    EXPECT_TRUE(t.violations.empty());

    t.BufferWrite(0, Bytes(512, 0x3C));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, page + 17)); // low address bits select nothing
    EXPECT_EQ(t.chip.Read(page, 512), Bytes(512, 0x30));
    ASSERT_EQ(t.violations, std::vector<Violation>{Violation::ProgramWithoutErase});

    // Erasing the block (any address within it) makes the page programmable again.
    t.Run(ChipBench::Addressed(AT45_BLOCK_ERASE, page + 0x100));
    EXPECT_EQ(t.chip.Read(0x3000, 4096), Bytes(4096, 0xFF));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, page));
    EXPECT_EQ(t.chip.Read(page, 512), Bytes(512, 0x3C));
    EXPECT_EQ(t.violations.size(), 1u);
    // The neighbouring blocks were never touched.
    EXPECT_EQ(t.chip.Read(0x2FFF, 1), Bytes{0xFF});
    EXPECT_EQ(t.chip.Counters().erases, 1u);
    EXPECT_EQ(t.chip.Counters().programs, 3u);
}

TEST(DataFlash, BufferAndPageReadWrapWithinTheirPage)
{
    ChipBench t;
    // Writing three bytes from offset 511 wraps to offsets 0 and 1.
    t.BufferWrite(0, Bytes(512, 0xFF));
    t.BufferWrite(511, {0x11, 0x22, 0x33});
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0x800));
    EXPECT_EQ(t.chip.Read(0x800, 2), (Bytes{0x22, 0x33}));
    EXPECT_EQ(t.chip.Read(0x9FF, 1), Bytes{0x11});

    // A read from byte 510 of the page runs on to its start, not into the next page.
    t.chip.Write(0xA00, {0x99}); // first byte of the next page
    EXPECT_EQ(t.PageRead(0x800 + 510, 4), (Bytes{0xFF, 0x11, 0x22, 0x33}));

    // A read sent without its four don't-care bytes loses its first 32 clocks.
    EXPECT_EQ(t.PageRead(0x9FF, 4, 4), (Bytes{0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(t.PageRead(0x9FF, 6, 4), (Bytes{0x00, 0x00, 0x00, 0x00, 0x11, 0x22}));
}

TEST(DataFlash, BusyChipIgnoresEverythingButTheStatusRead)
{
    ChipSettings s = FastChip();
    s.stuckEraseBlocks = {2};
    ChipBench t(s);
    t.chip.Write(0x2000, Bytes(16, 0x00));
    t.Run(ChipBench::Addressed(AT45_BLOCK_ERASE, 0x2000));
    EXPECT_TRUE(t.chip.Busy());

    t.Command({AT45_STATUS});
    EXPECT_EQ(t.Out(16), (Bytes{0, 0, 1, 1, 0, 1, 0, 1, /* again */ 0, 0, 1, 1, 0, 1, 0, 1}));
    t.chip.Deselect();

    t.BufferWrite(0, Bytes(512, 0x00));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0x4000));
    t.Command({AT45_READ_ID});
    EXPECT_EQ(t.Out(8), Bytes(8, 0)); // nothing drives the line
    t.chip.Deselect();
    EXPECT_EQ(t.violations, std::vector<Violation>(3, Violation::CommandWhileBusy)); // 0x84, 0x88, 0x9F
    EXPECT_EQ(t.chip.Read(0x4000, 512), Bytes(512, 0xFF));
}

TEST(DataFlash, BusyTimeEndsOnItsOwn)
{
    ChipSettings s = FastChip();
    s.programBusyMs = 300;
    ChipBench t(s);
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0));
    EXPECT_TRUE(t.chip.Busy());
    EXPECT_EQ(t.chip.Status() & AT45_STATUS_READY, 0);
    for (int i = 0; i < 500 && t.chip.Busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(t.chip.Status(), 0xB5);
}

TEST(DataFlash, PageEraseClearsOnePageForItsOwnBusyTime)
{
    ChipSettings s = FastChip();
    s.eraseBusyMs = 60000; // a block erase would outlast the test
    s.pageEraseBusyMs = 200;
    ChipBench t(s);
    t.chip.Write(0x1000, Bytes(3 * 512, 0x00)); // three programmed pages

    t.Command(ChipBench::Addressed(AT45_PAGE_ERASE, 0x1200 + 77)); // any address within the page
    EXPECT_EQ(t.chip.Read(0x1200, 1), Bytes{0x00});                // nothing until deselected
    t.chip.Deselect();
    EXPECT_EQ(t.chip.Read(0x1200, 512), Bytes(512, 0xFF));
    EXPECT_EQ(t.chip.Read(0x11FF, 1), Bytes{0x00});
    EXPECT_EQ(t.chip.Read(0x1400, 1), Bytes{0x00});
    EXPECT_EQ(t.chip.Status() & AT45_STATUS_READY, 0);
    for (int i = 0; i < 500 && t.chip.Busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(t.chip.Status(), 0xB5);

    // The erased page takes a program; its programmed neighbour does not.
    t.BufferWrite(0, Bytes(512, 0x5A));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0x1200));
    EXPECT_EQ(t.chip.Read(0x1200, 512), Bytes(512, 0x5A));
    EXPECT_TRUE(t.violations.empty());
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0x1400));
    EXPECT_EQ(t.violations, std::vector<Violation>{Violation::ProgramWithoutErase});
    EXPECT_EQ(t.chip.Counters().pageErases, 1u);
    EXPECT_EQ(t.chip.Counters().erases, 0u);
}

TEST(DataFlash, UnknownOpcodesAndShortCommandsDoNothing)
{
    ChipBench t;
    t.chip.Write(0, Bytes(512, 0x00));
    const std::vector<Bytes> commands = {
        {0x83, 0x00, 0x00, 0x00}, // program with built-in erase: not part of the emulated set
        {AT45_BLOCK_ERASE},       // no address
        {AT45_BLOCK_ERASE, 0x00}, // half an address
        {AT45_PAGE_ERASE, 0x00, 0x00},
        {}, // chip select alone
    };
    for (const Bytes& c : commands)
        t.Run(c);
    EXPECT_EQ(t.chip.Read(0, 512), Bytes(512, 0x00));
    EXPECT_EQ(t.chip.Counters().unknownOpcodes, 1u);
    EXPECT_TRUE(t.violations.empty());
}

TEST(DataFlash, LoadedImageCountsAllOnesPagesAsErased)
{
    ChipBench t;
    Bytes image(t.chip.Capacity(), 0xFF);
    image[512 * 3 + 100] = 0x7F;
    t.chip.Load(image);
    EXPECT_FALSE(t.chip.PageProgrammed(512 * 2));
    EXPECT_TRUE(t.chip.PageProgrammed(512 * 3));

    t.BufferWrite(0, Bytes(512, 0xAA));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 512 * 2));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 512 * 3));
    EXPECT_EQ(t.violations, std::vector<Violation>{Violation::ProgramWithoutErase});
    EXPECT_EQ(t.chip.Read(512 * 3 + 100, 1), Bytes{0x2A});
}

} // namespace

TEST(DataFlash, AnAutoPageRewriteKeepsThePageThroughEitherBuffer)
{
    ChipBench t;
    t.chip.Write(0x5000, Bytes(512, 0x5A)); // a page the programs do not own
    t.BufferWrite(0, Bytes(512, 0x11));     // what buffer 1 held before
    for (uint8_t opcode : {AT45_AUTO_REWRITE_1, AT45_AUTO_REWRITE_2})
        t.Run(ChipBench::Addressed(opcode, 0x5000 + 3));
    EXPECT_EQ(t.chip.Read(0x5000, 512), Bytes(512, 0x5A));
    EXPECT_EQ(t.chip.Counters().rewrites, 2u);
    EXPECT_EQ(t.chip.Counters().erasesByPage[0x5000 / 512], 2u);
    // Buffer 1 now holds the page: a program from it writes the page's bytes.
    t.Run(ChipBench::Addressed(AT45_PAGE_ERASE, 0x5200));
    t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0x5200));
    EXPECT_EQ(t.chip.Read(0x5200, 512), Bytes(512, 0x5A));
    EXPECT_TRUE(t.violations.empty());
    EXPECT_EQ(t.chip.Counters().opcodes.at(AT45_AUTO_REWRITE_2), 1u);
}

TEST(DataFlash, APageThatDoesNotTakeTheRewritesProgramIsLeftErased)
{
    // The rewrite erases the page and programs nothing back; it still counts
    // as an erase cycle and a rewrite. A blank-rewrite page takes a page
    // program afterwards, a deaf one does not.
    const struct Case {
        const char* what;
        bool deaf;
        Bytes afterProgram;
    } cases[] = {{"a page whose rewrite programs nothing back", false, Bytes(512, 0x3C)},
                 {"a deaf page", true, Bytes(512, 0xFF)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChipSettings settings = FastChip();
        (c.deaf ? settings.deafPages : settings.blankRewritePages) = {0x5000};
        ChipBench t(settings);
        t.chip.Write(0x5000, Bytes(512, 0x5A));
        t.chip.Write(0x5200, Bytes(512, 0x5A)); // its neighbour, rewritten as it should be
        t.Run(ChipBench::Addressed(AT45_AUTO_REWRITE_1, 0x5000));
        t.Run(ChipBench::Addressed(AT45_AUTO_REWRITE_2, 0x5200));
        EXPECT_EQ(t.chip.Read(0x5000, 512), Bytes(512, 0xFF));
        EXPECT_EQ(t.chip.Read(0x5200, 512), Bytes(512, 0x5A));
        EXPECT_EQ(t.chip.Counters().rewrites, 2u);
        EXPECT_EQ(t.chip.Counters().erasesByPage[0x5000 / 512], 1u);
        EXPECT_EQ(t.chip.Counters().sinceRewriteByPage[0x5000 / 512], 1u) << "the neighbour's rewrite came after";
        t.Run(ChipBench::Addressed(AT45_PAGE_ERASE, 0x5000));
        t.BufferWrite(0, Bytes(512, 0x3C));
        t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, 0x5000));
        EXPECT_EQ(t.chip.Read(0x5000, 512), c.afterProgram);
        EXPECT_TRUE(t.violations.empty());
    }
}

TEST(DataFlash, APageNotRewrittenWithinItsSectorsLimitIsAViolation)
{
    ChipSettings settings = FastChip();
    settings.disturbLimit = 20;
    ChipBench t(settings);
    // Sector 0b (pages 8-127): page 40 erased and programmed again and again.
    const uint32_t page40 = 40 * 512;
    for (int n = 0; n < 9; ++n) {
        t.Run(ChipBench::Addressed(AT45_PAGE_ERASE, page40));
        t.Run(ChipBench::Addressed(AT45_BUFFER1_PROGRAM, page40));
    }
    const ChipCounters& c = t.chip.Counters();
    EXPECT_EQ(c.operationsBySector[1], 18u);
    EXPECT_EQ(c.sinceRewriteByPage[8], 18u);
    EXPECT_EQ(c.sinceRewriteByPage[40], 0u);
    EXPECT_EQ(c.erasesByPage[40], 9u);
    EXPECT_EQ(c.operationsBySector[0], 0u) << "sector 0a is a sector of its own";
    EXPECT_TRUE(t.violations.empty());

    // Page 9 rewritten in time; a block erase is 8 operations: page 8 reaches 20.
    t.Run(ChipBench::Addressed(AT45_AUTO_REWRITE_1, 9 * 512));
    t.Run(ChipBench::Addressed(AT45_BLOCK_ERASE, 4096 * 2));
    EXPECT_EQ(c.sinceRewriteByPage[9], 8u);
    EXPECT_EQ(c.mostSinceRewriteByPage[8], 27u);
    ASSERT_FALSE(t.violations.empty());
    EXPECT_EQ(t.violations.front(), Violation::DisturbLimit);
    // Each page once, as it reaches the limit: all of sector 0b but page 9
    // (rewritten), page 40 (programmed) and pages 16-23 (the block's own).
    EXPECT_EQ(t.violations.size(), size_t(120 - 1 - 1 - 8));
    EXPECT_EQ(std::count(t.violations.begin(), t.violations.end(), Violation::DisturbLimit),
              std::ptrdiff_t(t.violations.size()));
}
