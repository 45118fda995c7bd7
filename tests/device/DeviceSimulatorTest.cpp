// The device in-process, reached over real UDP on loopback by a client that
// binds 0.0.0.0 on the same port, as the program does.
#include "device/DeviceSimulator.h"
#include "device/DeviceClient.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace
{

using Bytes = std::vector<uint8_t>;

// The device handles a datagram and sends its reply under one lock, so once
// it has counted a datagram any reply to it is already queued.
void WaitForDatagrams(const DeviceSimulator& device, uint64_t count)
{
    // `count` is the device's running total, not a number from now on. There is no time limit, so
    // use this where the datagrams sent are few enough for all of them to arrive. A lost one would
    // keep the loop waiting.
    while (device.Stats().datagrams < count)
        std::this_thread::yield();
}

// The same, or until the device has taken no datagram for 100 ms: on a busy
// machine a sender that never waits fills the device's receive queue, and
// what does not fit is lost.
void WaitForDatagramsOrQuiet(const DeviceSimulator& device, uint64_t count)
{
    uint64_t seen = device.Stats().datagrams;
    // Set again whenever the total grows, so the 100 ms measure a standstill and not the whole
    // wait. A slow device that keeps moving is given all the time it needs.
    auto moved = std::chrono::steady_clock::now();
    while (seen < count && std::chrono::steady_clock::now() - moved < std::chrono::milliseconds(100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (const uint64_t now = device.Stats().datagrams; now != seen) {
            seen = now;
            moved = std::chrono::steady_clock::now();
        }
    }
}

// A page of test data that differs from seed to seed. i * 7 alone would repeat after 256 bytes.
// The shifted term adds 32 there, so the halves differ: with seed 1, byte 0 is 13 and byte 256 is
// 45. A page whose halves were swapped or doubled would be noticed.
Bytes Pattern(uint32_t seed)
{
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + seed * 13 + (i >> 3));
    return data;
}

TEST(DeviceSimulator, IdentifiesAndReportsStatusPerChip)
{
    struct Case {
        const char* name;
        ChipModel chip;
        bool pageMode528;
        uint8_t extraBits;
        uint32_t id32; // the four identification bytes
        uint8_t status;
    };
    // The 528-byte mode clears the lowest status bit, turning 0xB5 into 0xB4. Extra bits are added
    // to the chip's own: 0xAD with 0x42 gives 0xEF. The unknown chip differs from the 32 Mbit one
    // in its identification alone, and with no chip all bits read as zero.
    const Case cases[] = {
        {"32 Mbit", ChipModel::AT45DB321, false, 0, 0x1F270100, 0xB5},
        {"16 Mbit", ChipModel::AT45DB161, false, 0, 0x1F260100, 0xAD},
        {"528-byte pages", ChipModel::AT45DB321, true, 0, 0x1F270100, 0xB4},
        {"compare and protect", ChipModel::AT45DB161, false, 0x42, 0x1F260100, 0xEF},
        {"unknown", ChipModel::UnknownId, false, 0, 0x1F250100, 0xB5},
        {"no chip", ChipModel::None, false, 0, 0x00000000, 0x00},
    };
    constexpr int port = TestPorts::Device.At(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceOptions o = TestDeviceOptions(port);
        o.chip.model = c.chip;
        o.chip.pageMode528 = c.pageMode528;
        o.chip.extraStatusBits = c.extraBits;
        // Device and client last for one pass of the loop, which lets the next case use the same
        // port. A new device has no target, so each pass selects one again.
        const auto device = StartTestDevice(o);
        ASSERT_TRUE(device);
        DeviceClient client(port);
        ASSERT_TRUE(client.SelectTarget());
        EXPECT_EQ(client.Identify(32), c.id32);
        EXPECT_EQ(client.Status(), c.status);
        // Holds for the case without a chip too: reading from an empty board gives zeros and is no
        // violation.
        EXPECT_EQ(device->Violations(), 0u);
    }
}

TEST(DeviceSimulator, ErasesProgramsAndReadsBackThroughPackets)
{
    constexpr int port = TestPorts::Device.At(1);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    ASSERT_TRUE(client.SelectTarget());
    // Each byte holds the low byte of its address, so the edges of the erase can be seen: 5 * 4096
    // - 2 is 20478 and must still read 0xFE, and the first byte of block 6 must still read 0x00.
    device->FillFlash([](uint32_t a) { return static_cast<uint8_t>(a); });

    ASSERT_TRUE(client.Erase(5));
    EXPECT_EQ(device->ReadFlash(5 * 4096, 4096), Bytes(4096, 0xFF));
    EXPECT_EQ(device->ReadFlash(5 * 4096 - 2, 1), Bytes{0xFE});
    EXPECT_EQ(device->ReadFlash(6 * 4096, 1), Bytes{0x00});

    // 20480 + 1536 = 22016, the fourth page of block 5, which has just been erased.
    const uint32_t page = 5 * 4096 + 3 * 512;
    ASSERT_TRUE(client.Program(page, Pattern(1)));
    EXPECT_EQ(device->ReadFlash(page, 512), Pattern(1)); // the image holds the bytes as given
    EXPECT_EQ(client.ReadPage(page), Pattern(1));
    EXPECT_EQ(client.ReadPage(page + 512), Bytes(512, 0xFF));

    // A page erase clears that page alone, and it takes a program again.
    ASSERT_TRUE(client.Program(page + 512, Pattern(2)));
    ASSERT_TRUE(client.ErasePage(page));
    EXPECT_EQ(device->ReadFlash(page, 512), Bytes(512, 0xFF));
    EXPECT_EQ(device->ReadFlash(page + 512, 512), Pattern(2));
    ASSERT_TRUE(client.Program(page, Pattern(3)));
    // Pattern(3) comes back whole, without bits cleared by Pattern(1), because the page erase lies
    // between the two programs.
    EXPECT_EQ(client.ReadPage(page), Pattern(3));

    const DeviceStats stats = device->Stats();
    EXPECT_EQ(device->Violations(), 0u);
    // The client moves a page in four pieces of 128 bytes, so three programs make 12 buffer writes
    // and three ReadPage calls make 12 page reads. ReadFlash looks at the flash directly and adds
    // nothing.
    EXPECT_EQ(stats.erases, 1u);
    EXPECT_EQ(stats.pageErases, 1u);
    EXPECT_EQ(stats.opcodes.at(AT45_PAGE_ERASE), 1u);
    EXPECT_EQ(stats.programs, 3u);
    EXPECT_EQ(stats.pageReads, 12u);
    EXPECT_EQ(stats.opcodes.at(AT45_BUFFER1_WRITE), 12u);
    EXPECT_EQ(stats.malformed, 0u);
}

TEST(DeviceSimulator, ProgrammingWithoutEraseAndsTheBits)
{
    constexpr int port = TestPorts::Device.At(2);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    ASSERT_TRUE(client.SelectTarget());

    // Programming can turn a 1 into a 0 but not back. The first program meets erased flash and is
    // in order. The second leaves 0x5F & 0xF6 = 0x56 and is the one violation.
    ASSERT_TRUE(client.Program(0x4000, Bytes(512, 0x5F)));
    ASSERT_TRUE(client.Program(0x4000, Bytes(512, 0xF6)));
    EXPECT_EQ(client.ReadPage(0x4000), Bytes(512, 0x56));
    EXPECT_EQ(device->Stats().violationsByKind[size_t(Violation::ProgramWithoutErase)], 1u);
    EXPECT_EQ(device->Violations(), 1u);
}

TEST(DeviceSimulator, ReplyModeSetsPaddingAndAcknowledgement)
{
    constexpr int port = TestPorts::Device.At(3);
    for (unsigned mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        DeviceOptions o = TestDeviceOptions(port);
        o.replyMode = mode;
        const auto device = StartTestDevice(o);
        ASSERT_TRUE(device);
        DeviceClient client(port);
        ASSERT_TRUE(client.SelectTarget());

        const auto ack = client.Write(CMD_MEM_WRITE, {0});
        ASSERT_TRUE(ack);
        // The second byte has the mode in its upper half and the sequence number in its lower
        // half: number 5 in mode 2 gives 0x25.
        EXPECT_EQ(*ack, (Bytes{CMD_MEM_WRITE, uint8_t(mode << 4 | client.Sequence()), 4, 0}));

        // An 8-bit status read: 25 bytes with data at 17 in mode 0, 20 and 12 otherwise;
        // command 129 pads 4 instead of 5.
        for (int command : {CMD_SERIAL_DATA_B, CMD_SERIAL_DATA}) {
            // Twelve bytes come before the data in every mode, and mode 0 adds padding by command:
            // 12 + 5 = 17 for CMD_SERIAL_DATA_B and 12 + 4 = 16 for CMD_SERIAL_DATA.
            const size_t offset = 12 + (mode == 0 ? (command == CMD_SERIAL_DATA_B ? 5 : 4) : 0);
            // A command of its own for each pass, so that both reads start at the first bit of the
            // status byte.
            client.Descriptor(AT45_STATUS, 1, 0, 1);
            client.SendRaw(DeviceClient::ReadRequest(command, client.NextSequence(), unsigned(offset + 8)));
            const auto reply = client.Receive();
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->size(), offset + 8);
            EXPECT_EQ((*reply)[0], command);
            // Beyond command, mode with number, and length, the whole head must be zero, padding
            // included.
            EXPECT_EQ(Bytes(reply->begin(), reply->begin() + long(offset)), [&] {
                Bytes head(offset, 0);
                head[0] = uint8_t(command);
                head[1] = uint8_t(mode << 4 | client.Sequence());
                head[2] = uint8_t(offset + 8);
                return head;
            }());
            // The status byte 0xB5 as bits, highest first, one to a byte.
            EXPECT_EQ(Bytes(reply->begin() + long(offset), reply->end()), (Bytes{1, 0, 1, 1, 0, 1, 0, 1}));
            client.Release();
        }

        // A request shorter than its own padding cannot be answered.
        client.Descriptor(AT45_STATUS, 1, 0, 1);
        // 11 is below the 12 bytes that come before the data even without padding, so the request
        // fails in all four modes. The device is new for each mode, which is why the count below
        // is 1 and not a running total.
        client.SendRaw(DeviceClient::ReadRequest(CMD_SERIAL_DATA_B, client.NextSequence(), 11));
        EXPECT_FALSE(client.Receive(200));
        EXPECT_EQ(device->Stats().violationsByKind[size_t(Violation::UnbuildableReply)], 1u);
        EXPECT_EQ(device->Violations(), 1u);
    }
}

TEST(DeviceSimulator, StatusQueryReportsTheLastSequenceReceived)
{
    constexpr int port = TestPorts::Device.At(4);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    // Gives -1 for a missing or malformed answer, which cannot be mistaken for a sequence number.
    auto lastSequence = [&] {
        const auto reply = client.StatusQuery();
        EXPECT_TRUE(reply && reply->size() == 5 && (*reply)[0] == 0xFF);
        return reply && reply->size() == 5 ? int((*reply)[4]) : -1;
    };

    // Before any numbered request the device reports 0. The query itself has no number, so asking
    // again gives the same answer.
    EXPECT_EQ(lastSequence(), 0);
    EXPECT_EQ(client.StatusQuery(), (Bytes{0xFF, 0x00, 0x05, 0x00, 0x00}));
    // Sent raw in order to choose the number. The device reports what came last and does not ask
    // for an unbroken run: 11, the client's own numbers and then 15 are all taken.
    client.SendRaw(DeviceClient::WritePacket(CMD_MEM_WRITE, 11, {0}));
    ASSERT_TRUE(client.Receive());
    EXPECT_EQ(lastSequence(), 11);
    ASSERT_TRUE(client.SelectTarget());
    client.Descriptor(AT45_STATUS, 1, 0, 1);
    client.SendRaw(DeviceClient::ReadRequest(CMD_SERIAL_DATA_B, 15, 25));
    ASSERT_TRUE(client.Receive());
    EXPECT_EQ(lastSequence(), 15);

    // What the device does not take leaves the number alone.
    Bytes badLength = DeviceClient::WritePacket(CMD_MEM_WRITE, 4, {0});
    badLength[2] = 14;
    client.SendRaw(badLength);
    client.SendRaw(DeviceClient::WritePacket(CMD_TARGET_REGS, 5, Bytes(7, 0))); // no such register payload
    // Ten datagrams: four status queries, the write numbered 11, the selection, the descriptor,
    // the read and the two bad ones. The device must have handled the bad ones before it falls
    // silent, or they might not be counted as malformed.
    WaitForDatagrams(*device, 10);                                              // all sent so far
    device->SetSilent(true);
    client.SendRaw(DeviceClient::WritePacket(CMD_MEM_WRITE, 6, {0}));
    client.SendRaw({0xFF, 0x00, 0x05, 0x00});
    // The wait also gives the device time to take both datagrams while it is still silent. With an
    // earlier SetSilent(false), one of them could be answered.
    EXPECT_FALSE(client.Receive(200).has_value());
    device->SetSilent(false);
    // Still 15: the numbers 4 and 5 came in malformed packets, and 6 arrived during the silence.
    EXPECT_EQ(lastSequence(), 15);
    EXPECT_EQ(device->Stats().malformed, 2u);
}

TEST(DeviceSimulator, RepeatCacheAnswersARepeatedRequestWithoutRunningItAgain)
{
    constexpr int port = TestPorts::Device.At(5);
    DeviceOptions o = TestDeviceOptions(port);
    o.repeatCache = true;
    const auto device = StartTestDevice(o);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    ASSERT_TRUE(client.SelectTarget());
    Bytes page(512, 0xFF);
    page[0] = 0x12;
    page[1] = 0x34;
    device->WriteFlash(0x8000, page);

    // The same read request twice gives the same bits; the next one the next bits.
    client.Descriptor(AT45_PAGE_READ, 8, 0x8000, 0);
    // Built once and sent twice, so both datagrams carry the same number. The 17 is the offset of
    // the data in mode 0.
    const Bytes request = DeviceClient::ReadRequest(CMD_SERIAL_DATA_B, client.NextSequence(), 17 + 8);
    client.SendRaw(request);
    const auto first = client.Receive();
    client.SendRaw(request);
    const auto again = client.Receive();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    // client.Read takes a new number and so does run. If the repeat had clocked the chip, this
    // read would find the third byte, 0xFF, instead of 0x34.
    EXPECT_EQ(DeviceClient::FromBits(client.Read(CMD_SERIAL_DATA_B, 8).value()), Bytes{0x34});
    client.Release();

    // A data write sent twice with one sequence number fills the buffer once.
    client.Descriptor(AT45_BUFFER1_WRITE, 4, 0, 1);
    const Bytes data = DeviceClient::WritePacket(CMD_SERIAL_DATA, client.NextSequence(), DeviceClient::ToBits({0xA1}));
    client.SendRaw(data);
    ASSERT_TRUE(client.Receive());
    client.SendRaw(data);
    // The repeat must be acknowledged as well, since a client that missed the first
    // acknowledgement is waiting for one.
    ASSERT_TRUE(client.Receive());
    client.Write(CMD_SERIAL_DATA, DeviceClient::ToBits({0xB2}));
    client.Release();
    client.Descriptor(AT45_BUFFER1_PROGRAM, 4, 0xA000, 1);
    client.Release();
    // Had the repeat been carried out, the page would start A1 A1 B2.
    EXPECT_EQ(device->ReadFlash(0xA000, 3), (Bytes{0xA1, 0xB2, 0xFF}));
    // One read and one write were sent twice.
    EXPECT_EQ(device->Stats().repeated, 2u);
    EXPECT_EQ(device->Violations(), 0u);
}

TEST(DeviceSimulator, ProtocolViolationsAreCounted)
{
    constexpr int port = TestPorts::Device.At(6);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    ASSERT_TRUE(client.SelectTarget());

    // A target is selected but no chip command is open, so these bits have nowhere to go. The
    // write and the read after it make one violation each.
    ASSERT_TRUE(client.Write(CMD_SERIAL_DATA, Bytes(8, 1))); // still acknowledged
    EXPECT_TRUE(client.Read(CMD_SERIAL_DATA_B, 8));
    const DeviceStats stats = device->Stats();
    EXPECT_EQ(stats.violationsByKind[size_t(Violation::SerialDataWithoutCommand)], 2u);

    // A command on another channel reaches no chip but opens the transaction.
    client.Descriptor(AT45_READ_ID, 1, 0, 0, 3);
    // The read is answered with zeros, as no chip listens on that channel. It is not counted as
    // data without a command, because the descriptor did open one: the total stays at the 2 from
    // above.
    EXPECT_EQ(client.Read(CMD_SERIAL_DATA, 16), Bytes(16, 0));
    client.Release();
    EXPECT_EQ(device->Violations(), 2u);
    EXPECT_EQ(device->ViolationLog().size(), 2u);
}

TEST(DeviceSimulator, NothingReachesTheChipUntilATargetIsSelectedAfterEveryStart)
{
    constexpr int port = TestPorts::Device.At(13);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    // The second pass meets the device that was stopped and started at the end of the first, and
    // must find it just as closed.
    for (const char* start : {"first start", "started again"}) {
        SCOPED_TRACE(start);
        // The counters outlive Stop and Start, so each pass compares with this copy. The total
        // after the loop is the sum of both passes, 2 * 3 = 6.
        const DeviceStats before = device->Stats();
        // Acknowledged and answered, but no chip command runs: zero bits come back.
        EXPECT_EQ(client.Identify(), 0u);
        ASSERT_TRUE(client.Write(CMD_SERIAL_DATA, Bytes(8, 1)));
        DeviceStats after = device->Stats();
        EXPECT_EQ(after.violationsByKind[size_t(Violation::CommandWithoutTarget)] -
                      before.violationsByKind[size_t(Violation::CommandWithoutTarget)],
                  3u)
            << "descriptor, read, data; the release has nothing to end";
        // The refused commands must not be counted as chip commands. The one identification after
        // the selection then raises the count by exactly 1.
        EXPECT_EQ(after.chipCommands, before.chipCommands);

        ASSERT_TRUE(client.SelectTarget());
        EXPECT_EQ(device->Stats().targetId, 1u);
        EXPECT_EQ(client.Identify(), 0x1F27u);
        after = device->Stats();
        EXPECT_EQ(after.violations - before.violations, 3u);
        EXPECT_EQ(after.chipCommands - before.chipCommands, 1u);

        // Stopped and started on the same port: a processor that rebooted.
        device->Stop();
        // The same object is started again, so what is lost here is lost through the restart and
        // not because the device is a new one.
        ASSERT_TRUE(device->Start());
        EXPECT_EQ(device->Stats().targetId, 0u);
    }
    EXPECT_EQ(device->Violations(), 6u);
    EXPECT_TRUE(Has(device->ViolationLog().front(), "while no target is selected")) << device->ViolationLog().front();
}

TEST(DeviceSimulator, TestFaultsStickAndSilence)
{
    constexpr int port = TestPorts::Device.At(7);
    DeviceOptions o = TestDeviceOptions(port);
    // Two faults, each set beside something that works: block 9 stays busy after an erase while
    // block 8 erases normally, and page 0x1200 gets no answer while 0x1000 does.
    o.chip.stuckEraseBlocks = {9};
    o.silentReadPages = {0x1200};
    const auto device = StartTestDevice(o);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    ASSERT_TRUE(client.SelectTarget());

    // Keeps the test short, as the silent page below uses up the whole wait.
    client.SetReplyWait(300);
    EXPECT_TRUE(client.ReadPage(0x1000).has_value());
    EXPECT_FALSE(client.ReadPage(0x1200).has_value());
    // The read that failed may have left its command open. The release makes sure that the erase
    // starts from a deselected chip.
    client.Release();

    ASSERT_TRUE(client.Erase(8));
    client.Descriptor(AT45_BLOCK_ERASE, 4, 9 * 4096, 1);
    client.Release();
    // 0xB5 without its top bit, the one that says ready.
    EXPECT_EQ(client.Status(), 0x35); // busy for good
    // Acknowledged although the chip is busy and cannot take it. The refusal shows in the counter,
    // which stands at 1, so the status read before it was allowed.
    EXPECT_TRUE(client.Descriptor(AT45_BUFFER1_WRITE, 4, 0, 1));
    client.Release();
    EXPECT_EQ(device->Stats().violationsByKind[size_t(Violation::CommandWhileBusy)], 1u);
}

TEST(DeviceSimulator, SurvivesAnyDatagram)
{
    constexpr int port = TestPorts::Device.At(8);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    ASSERT_TRUE(client.SelectTarget());

    // A fixed seed, so every run sends the same datagrams in the same order and a failure can be
    // repeated.
    std::mt19937 rng(20240611);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    // A packet with a sound header and a payload that is mostly valid: two bytes in three are 0 or
    // 1, as bit data should be, and the rest are arbitrary. The filling starts after
    // WriteOverhead, so the header stays as WritePacket made it.
    auto writePacket = [&](uint8_t command, size_t payload) {
        Bytes d = DeviceClient::WritePacket(command, byte() & 0x0F, Bytes(payload));
        for (size_t i = WriteOverhead; i < d.size(); ++i)
            d[i] = rng() % 3 ? (byte() & 1) : byte();
        return d;
    };
    const uint8_t opcodes[] = {
        AT45_READ_ID, AT45_STATUS, AT45_BLOCK_ERASE, AT45_BUFFER1_WRITE, AT45_BUFFER1_PROGRAM, AT45_PAGE_READ,
        0x00,         0xE8};
    for (int i = 0; i < 4000; ++i) {
        Bytes d;
        switch (rng() % 6) {
        case 0: // anything, now and then longer than any packet
            // One in eight may have up to 1999 bytes, the others up to 63, among them sizes too
            // short for a header.
            d.resize(rng() % 8 ? rng() % 64 : rng() % 2000);
            for (uint8_t& b : d)
                b = byte();
            break;
        case 1: d = writePacket(byte(), rng() % 1500); break;
        case 2: { // a register block, mostly for the chip
            d = writePacket(CMD_TARGET_REGS, 51);
            uint8_t* r = d.data() + WriteOverhead;
            // Each field gets a usable value most of the time and an arbitrary one otherwise. With
            // all of them arbitrary, hardly a block would reach the chip, and the commands behind
            // the checks would go untested.
            r[32] = rng() % 8 ? 0x5A : byte();
            r[33] = rng() % 4 ? 16 : byte();
            r[34] = static_cast<uint8_t>(rng() % 4 ? rng() % 10 : byte());
            r[35] = opcodes[rng() % 8];
            r[36] = static_cast<uint8_t>(rng() % 4 ? byte() & 0x3F : byte());
            r[40] = rng() % 2 ? 0xA5 : 0x00;
            break;
        }
        // Up to 1488 bytes of payload, the most that a packet takes. Case 1 goes up to 1499 and so
        // passes the limit now and then.
        case 3: d = writePacket(CMD_SERIAL_DATA, rng() % 1489); break;
        case 4: // a read request of any length
            d = DeviceClient::ReadRequest(rng() % 2 ? CMD_SERIAL_DATA_B : CMD_SERIAL_DATA, byte() & 0x0F,
                                          rng() % 2 ? rng() % 64 : rng() % 4096);
            break;
        default: d = {0xFF, byte(), byte(), byte()}; break;
        }
        // Now and then a length field that lies, or a datagram cut short.
        if (d.size() >= 4 && rng() % 16 == 0)
            d[2] = byte();
        // The new size is a remainder of the old one and therefore smaller, down to an empty
        // datagram. The check for empty comes first because a remainder by zero is undefined.
        if (!d.empty() && rng() % 16 == 0)
            d.resize(rng() % d.size());
        client.SendRaw(d);
        if (i % 50 == 0) {
            // Lets the device catch up every 50 datagrams, so that its receive queue is not
            // overrun. Some may be lost all the same, hence the wait that gives up when things go
            // quiet.
            WaitForDatagramsOrQuiet(*device, static_cast<uint64_t>(i) + 1);
            // Old replies are thrown away so that they do not pile up in the client's socket.
            client.Drain();
        }
    }
    // Let the device work through the queue and throw its answers away.
    for (uint64_t seen = ~0ull; seen != device->Stats().datagrams;) {
        seen = device->Stats().datagrams;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Drain();
    }
    const DeviceStats stats = device->Stats();
    // Lower limits show that the mix reached every stage: some datagrams were turned away, and
    // enough others got through as reads and as commands to the chip. Exact numbers would depend
    // on how many were lost.
    EXPECT_GT(stats.malformed, 300u);
    EXPECT_GT(stats.reads, 300u);
    EXPECT_GT(stats.chipCommands, 100u);
    // The random traffic may have left a command open, which would get in the way of the
    // identification.
    client.Release();
    EXPECT_EQ(client.Identify(), 0x1F27u);
    EXPECT_EQ(client.StatusQuery().value_or(Bytes{}).size(), 5u);
    // The erase comes first because random commands may have programmed block 1. Address 4096 is
    // its first page.
    EXPECT_TRUE(client.Erase(1));
    EXPECT_TRUE(client.Program(4096, Pattern(3)));
    EXPECT_EQ(client.ReadPage(4096), Pattern(3));
}

// How many replies each of `count` status queries got, through a lossy link
// that may also duplicate replies.
std::vector<int> RepliesPerQuery(int port, uint64_t seed, double duplicateReply, int count = 200)
{
    // A new device on every call, so its random draws start from the seed again. The comparisons
    // between calls depend on that.
    DeviceOptions o = TestDeviceOptions(port);
    o.seed = seed;
    o.dropRequest = 0.3;
    o.dropReply = 0.3;
    o.duplicateReply = duplicateReply;
    const auto device = StartTestDevice(o);
    if (!device)
        return {};
    DeviceClient client(port);
    std::vector<int> replies;
    for (int i = 0; i < count; ++i) {
        client.SendRaw({0xFF, 0x00, 0x05, 0x00});
        // Dropped requests are in this total as well, otherwise the wait would not end at the
        // first loss. One query at a time also ties each reply to its query.
        WaitForDatagrams(*device, uint64_t(i + 1));
        int n = 0;
        // A wait of 0 is enough, since the reply and its duplicate are already queued once the
        // datagram has been counted. The result is 0, 1 or 2.
        while (client.Receive(0))
            ++n;
        replies.push_back(n);
    }
    const DeviceStats stats = device->Stats();
    const auto answered = std::count_if(replies.begin(), replies.end(), [](int n) { return n > 0; });
    // Each query has one of three ends: the request is lost, the reply is lost, or an answer
    // arrives. The three must add up to `count`.
    EXPECT_EQ(stats.droppedRequests + stats.droppedReplies + uint64_t(answered), uint64_t(count));
    EXPECT_EQ(stats.duplicatedReplies, uint64_t(std::count(replies.begin(), replies.end(), 2)));
    return replies;
}

// Reduces the counts to whether an answer came at all, so that a run with duplicates can be
// compared with one without.
std::vector<bool> Answered(const std::vector<int>& replies)
{
    std::vector<bool> answered;
    for (int n : replies)
        answered.push_back(n > 0);
    return answered;
}

TEST(DeviceSimulator, FaultInjectionRepeatsWithItsSeed)
{
    constexpr int port = TestPorts::Device.At(9);
    const auto first = RepliesPerQuery(port, 7, 0);
    EXPECT_EQ(first, RepliesPerQuery(port, 7, 0));
    EXPECT_NE(first, RepliesPerQuery(port, 8, 0));
    // Without duplicates, 1 is the highest count there is, so this is the number of answered
    // queries. Each passes two losses of 0.3, and 0.7 * 0.7 * 200 is 98, well inside the limits
    // below.
    const auto answered = std::count(first.begin(), first.end(), 1);
    EXPECT_GT(answered, 60); // about 49% of 200
    EXPECT_LT(answered, 140);

    // Duplicates draw apart from the other faults: with them, the same seed
    // still loses the same requests and replies.
    const auto duplicated = RepliesPerQuery(port, 7, 0.5);
    EXPECT_EQ(duplicated, RepliesPerQuery(port, 7, 0.5));
    EXPECT_EQ(Answered(duplicated), Answered(first));
    const auto twice = std::count(duplicated.begin(), duplicated.end(), 2);
    EXPECT_GT(twice, 15); // about half of the answered ones
    EXPECT_LT(twice, answered - 15);
}

TEST(DeviceSimulator, DuplicatedReplyComesTwiceItsDelayApart)
{
    constexpr int port = TestPorts::Device.At(12);
    for (unsigned delayMs : {0u, 300u}) {
        SCOPED_TRACE(delayMs);
        DeviceOptions o = TestDeviceOptions(port);
        o.seed = 3;
        o.duplicateReply = 1;
        o.replyDelayMs = delayMs;
        // Replies themselves are not held back, so replyDelayMs applies here to the second copy
        // alone.
        o.delayReply = 0; // the first copy goes at once
        const auto device = StartTestDevice(o);
        ASSERT_TRUE(device);
        Bytes page(512, 0xFF);
        page[0] = 0x12;
        page[1] = 0x34;
        device->WriteFlash(0x8000, page);
        DeviceClient client(port);

        // Sends one request and takes both of its replies, leaving the socket empty for the next
        // call. It returns the first copy for the caller to look at.
        auto bothCopies = [&](const Bytes& request) {
            const uint64_t before = device->Stats().datagrams;
            client.SendRaw(request);
            WaitForDatagrams(*device, before + 1);
            const auto first = client.Receive(0);
            EXPECT_EQ(client.Receive(0).has_value(), delayMs == 0); // the second at once, or not yet
            // Without a delay, the check above has already taken the second copy from the socket.
            // With one, it is awaited here and compared byte for byte.
            const auto second = delayMs == 0 ? first : client.Receive(5000);
            EXPECT_TRUE(first && second);
            EXPECT_EQ(first, second);
            // After a delayed copy the wait is longer than the delay, 300 + 100, so that a third
            // one held back in the same way would still be seen.
            EXPECT_FALSE(client.Receive(delayMs == 0 ? 50 : int(delayMs) + 100)); // and no third
            return first.value_or(Bytes{});
        };
        // The selection is sent raw because its reply is doubled too, and the extra copy must be
        // consumed before the next request.
        bothCopies(DeviceClient::WritePacket(CMD_TARGET_REGS, client.NextSequence(), {1, 0})); // target 1
        const Bytes ack = bothCopies(DeviceClient::WritePacket(
            CMD_TARGET_REGS, client.NextSequence(), DeviceClient::RegisterBlock(true, AT45_PAGE_READ, 8, 0x8000, 0)));
        EXPECT_EQ(ack, (Bytes{CMD_TARGET_REGS, client.Sequence(), 4, 0}));
        // The copy of a read reply is the same datagram: the chip was clocked once.
        const Bytes bits = bothCopies(DeviceClient::ReadRequest(CMD_SERIAL_DATA_B, client.NextSequence(), 17 + 8));
        ASSERT_EQ(bits.size(), 25u);
        EXPECT_EQ(DeviceClient::FromBits(Bytes(bits.begin() + 17, bits.end())), Bytes{0x12});
        // A chip clocked twice by the request before would be at the third byte and give 0xFF.
        EXPECT_EQ(DeviceClient::FromBits(client.Read(CMD_SERIAL_DATA_B, 8).value_or(Bytes(8))), Bytes{0x34});
        // Selection, descriptor, the raw read and the client's own read: four requests, each with
        // one duplicate.
        EXPECT_EQ(device->Stats().duplicatedReplies, 4u);
    }
}

TEST(DeviceSimulator, DelayedReplyComesLater)
{
    constexpr int port = TestPorts::Device.At(10);
    DeviceOptions o = TestDeviceOptions(port);
    o.replyDelayMs = 300;
    const auto device = StartTestDevice(o);
    ASSERT_TRUE(device);
    DeviceClient client(port);
    client.SendRaw(DeviceClient::WritePacket(CMD_MEM_WRITE, 3, {0}));
    // The request is counted while its reply is still being held back, so the empty receive that
    // follows shows the delay and not a device that has yet to look at the datagram.
    WaitForDatagrams(*device, 1);
    EXPECT_FALSE(client.Receive(0).has_value());
    // The wait is far longer than the 300 ms delay, so a busy machine does not fail the test.
    EXPECT_EQ(client.Receive(5000), (Bytes{CMD_MEM_WRITE, 3, 4, 0}));
    EXPECT_EQ(device->Stats().delayedReplies, 1u);
}

TEST(DeviceSimulator, ImageFileKeepsTheFlashAcrossRestarts)
{
    constexpr int port = TestPorts::Device.At(11);
    TempDir dir;
    DeviceOptions o = TestDeviceOptions(port, dir.File("flash.bin"));
    {
        const auto device = StartTestDevice(o);
        ASSERT_TRUE(device);
        // Starting without a file creates one in the size of the chip, 4 MiB, with all bytes
        // erased.
        EXPECT_EQ(TempDir::ReadFile(o.imageFile), std::string(4 * 1024 * 1024, '\xFF'));
        DeviceClient client(port);
        ASSERT_TRUE(client.SelectTarget());
        ASSERT_TRUE(client.Program(0x20000, Pattern(9)));
        // The page is in the file once the device has answered; the whole
        // image is saved once the flash has been quiet a moment.
        const Bytes written = Pattern(9);
        EXPECT_EQ(TempDir::ReadFile(o.imageFile).substr(0x20000, 512), std::string(written.begin(), written.end()));
        // Waits up to 500 * 10 ms = 5 s for the save and leaves as soon as it is counted.
        for (int i = 0; i < 500 && device->Stats().imageSaves == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(device->Stats().imageSaves, 1u);
    }
    const Bytes programmed = Pattern(9);
    // Checked again once the device is gone, as its shutdown must leave the page in the file
    // unchanged.
    EXPECT_EQ(TempDir::ReadFile(o.imageFile).substr(0x20000, 512), std::string(programmed.begin(), programmed.end()));
    {
        const auto device = StartTestDevice(o);
        ASSERT_TRUE(device);
        DeviceClient client(port);
        ASSERT_TRUE(client.SelectTarget());
        EXPECT_EQ(client.ReadPage(0x20000), Pattern(9));
        // Loaded as programmed: programming again without erase is a violation.
        ASSERT_TRUE(client.Program(0x20000, Pattern(9)));
        // Even the same data counts: what makes it a violation is that the page was not erased,
        // not that the bits would change.
        EXPECT_EQ(device->Violations(), 1u);
    }

    // A file of another size is refused; a 16-Mbit chip wants 2 MiB.
    o.chip.model = ChipModel::AT45DB161;
    // Built directly, not through StartTestDevice, because this start has to fail and its error
    // text is wanted. The file holds 4 MiB from the runs above.
    DeviceSimulator small(o);
    std::string error;
    EXPECT_FALSE(small.Start(&error));
    EXPECT_NE(error.find("bytes"), std::string::npos) << error;
}

} // namespace
