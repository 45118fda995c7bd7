// The device's protocol object fed datagrams by hand: no socket, no thread.
#include "device/DeviceProtocol.h"
#include "device/DeviceClient.h"
#include "support/TestDevice.h"

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
using Replies = std::vector<Bytes>;

// The program's side of a conversation, as datagrams built by DeviceClient.
struct Conversation {
    // Tests that need other settings take Fast(), change the copy and pass it in. The rest use the
    // default.
    explicit Conversation(ProtocolSettings settings = Fast()) : device(std::move(settings)) {}
    // Static, because it is the constructor's default argument and so runs before there is an
    // object.
    static ProtocolSettings Fast()
    {
        ProtocolSettings s;
        s.chip = FastChip();
        return s;
    }

    // Steps first and returns the new number, so a new Conversation starts with 1 and `sequence`
    // is afterwards the number last sent. Tests compare replies with `sequence` for that reason.
    // The mask makes it wrap.
    uint8_t Next() { return sequence = static_cast<uint8_t>((sequence + 1) & SequenceMask); }
    Replies Write(int command, const Bytes& payload)
    {
        // Takes a new number at each call, whatever the device does with the packet. To send a
        // request again under its old number, build the packet once and pass it to Handle twice.
        return device.Handle(DeviceClient::WritePacket(command, Next(), payload));
    }
    // Board 0, as the program's link selects it: nothing reaches the chip before.
    Replies SelectTarget() { return Write(CMD_TARGET_REGS, {1, 0}); }
    Replies Open(uint8_t opcode, uint8_t length, uint32_t address)
    {
        return Write(CMD_TARGET_REGS, DeviceClient::RegisterBlock(true, opcode, length, address, 1));
    }
    // The same register block with its first argument false, which ends the open command. Programs
    // and erases take effect here and not at Open.
    Replies Release() { return Write(CMD_TARGET_REGS, DeviceClient::RegisterBlock(false, 0, 0, 0, 1)); }
    static Bytes ReadRequest(uint8_t sequence, size_t bits)
    {
        // The size asked for covers the whole reply, not just the data: with the data at offset
        // 17, a read of 8 bits asks for 25 bytes.
        return DeviceClient::ReadRequest(CMD_SERIAL_DATA_B, sequence,
                                         unsigned(ReplyDataOffset(CMD_SERIAL_DATA_B, 0) + bits));
    }
    // The data bits of a read reply.
    static Bytes Bits(const Replies& replies)
    {
        // No reply, or more than one, gives an empty result, which fails the caller's comparison
        // instead of reading past the end of the list.
        if (replies.size() != 1)
            return {};
        const size_t offset = ReplyDataOffset(CMD_SERIAL_DATA_B, 0);
        // min keeps the start inside a reply that is shorter than its own header. The result is
        // then empty.
        return Bytes(replies[0].begin() + std::ptrdiff_t(std::min(offset, replies[0].size())), replies[0].end());
    }
    int LastSequence()
    {
        // The query is built by hand and takes no number from Next(), so asking does not disturb
        // the sequence that is being checked. The answer is the fifth byte, or -1, which no byte
        // can equal.
        const Replies r = device.Handle(Bytes{0xFF, 0x00, 0x05, 0x00});
        return r.size() == 1 && r[0].size() == 5 ? r[0][4] : -1;
    }

    DeviceProtocol device;
    uint8_t sequence = 0;
};

TEST(DeviceProtocol, AnswersAPageTransactionDatagramByDatagram)
{
    Conversation c;
    const Replies ack = c.SelectTarget();
    // An acknowledgement is four bytes: the command, the sequence number (1 for the first
    // request), the length 4 and a zero.
    EXPECT_EQ(ack, Replies{(Bytes{CMD_TARGET_REGS, 1, 4, 0})});

    c.Open(AT45_READ_ID, 1, 0);
    const Replies id = c.device.Handle(Conversation::ReadRequest(c.Next(), 16));
    ASSERT_EQ(id.size(), 1u);
    ASSERT_EQ(id[0].size(), 17u + 16u);
    EXPECT_EQ(Bytes(id[0].begin(), id[0].begin() + 4), (Bytes{CMD_SERIAL_DATA_B, c.sequence, 33, 0}));
    // Each data byte of the reply carries one bit, so 16 of them fold into the two bytes 0x1F and
    // 0x27.
    EXPECT_EQ(DeviceClient::MsbFirst(Conversation::Bits(id)), 0x1F27u);
    c.Release();

    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 5 + 1);
    const Bytes bits = DeviceClient::ToBits(data);
    // With one byte per bit, 512 bytes become 4096, more than one packet takes. They go as four
    // writes of 1024, each filling 128 bytes of the chip's buffer at 0, 128, 256 and 384, and each
    // in a command of its own.
    for (uint32_t chunk = 0; chunk < 4; ++chunk) {
        c.Open(AT45_BUFFER1_WRITE, 4, chunk * 128);
        const Replies r =
            c.Write(CMD_SERIAL_DATA, Bytes(bits.begin() + chunk * 1024, bits.begin() + (chunk + 1) * 1024));
        EXPECT_EQ(r, Replies{(Bytes{CMD_SERIAL_DATA, c.sequence, 4, 0})});
        c.Release();
    }
    c.Open(AT45_BUFFER1_PROGRAM, 4, 0x6000);
    EXPECT_EQ(c.device.Chip().Read(0x6000, 1), Bytes{0xFF}); // programs when deselected
    c.Release();
    EXPECT_EQ(c.device.Chip().Read(0x6000, 512), data);

    c.Open(AT45_PAGE_READ, 8, 0x6000 + 128);
    // The read starts in the middle of the page. Its 16 bits are bytes 128 and 129, which shows
    // that the offset within a page is honoured.
    EXPECT_EQ(DeviceClient::FromBits(Conversation::Bits(c.device.Handle(Conversation::ReadRequest(c.Next(), 16)))),
              Bytes(data.begin() + 128, data.begin() + 130));
    c.Release();

    const ProtocolCounters& n = c.device.Counters();
    // One selection, two writes around the identification, three for each of the four chunks, two
    // for the program and two for the page read: 1 + 2 + 12 + 2 + 2 = 19. The chip commands are
    // the openings alone: 1 + 4 + 1 + 1 = 7.
    EXPECT_EQ(n.writes, 19u);
    EXPECT_EQ(n.acks, 19u);
    EXPECT_EQ(n.reads, 2u);
    EXPECT_EQ(n.readReplies, 2u);
    EXPECT_EQ(n.chipCommands, 7u);
    EXPECT_EQ(n.violations + n.malformed, 0u);
    EXPECT_EQ(c.LastSequence(), c.sequence);
}

TEST(DeviceProtocol, DatagramsItCannotTakeGetNoReplyAndLeaveTheSequence)
{
    auto write = [](int command, uint8_t sequence, size_t payload) {
        return DeviceClient::WritePacket(command, sequence, Bytes(payload, 0));
    };
    // A sound one-byte write until its third byte, the length field, is set to 14, which is not
    // the size of this datagram.
    Bytes lyingLength = write(CMD_MEM_WRITE, 4, 1);
    lyingLength[2] = 14;
    struct Case {
        const char* name;
        Bytes datagram;
        bool malformed;   // else a violation
        int lastSequence; // what a status query reports after it
    };
    // The numbered requests here carry 4, while the device last took 1. A 1 afterwards therefore
    // shows that the datagram was dropped before its number was noted.
    const Case cases[] = {
        {"shorter than a header", {0xFF, 0x00, 0x05}, true, 1},
        {"longer than a packet", write(CMD_MEM_WRITE, 4, 1489), true, 1},
        {"write shorter than its parameters", Bytes{CMD_MEM_WRITE, 0x84, 11, 0, 0, 0, 0, 0, 0, 0, 0}, true, 1},
        {"length field that lies", lyingLength, true, 1},
        {"register payload of no known size", write(CMD_TARGET_REGS, 4, 7), true, 1},
        {"read request with a body", Bytes{CMD_SERIAL_DATA_B, 4, 25, 0, 0}, true, 1},
        {"read of a command without reads", DeviceClient::ReadRequest(CMD_MEM_WRITE, 4, 25), true, 1},
        {"status query with a body", Bytes{0xFF, 0x00, 0x05, 0x00, 0x00}, true, 1},
        {"status query for 4 bytes", Bytes{0xFF, 0x00, 0x04, 0x00}, false, 1},
        // Received, so its number counts, but 11 bytes cannot hold the padding.
        {"read shorter than its padding", DeviceClient::ReadRequest(CMD_SERIAL_DATA_B, 4, 11), false, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new device for each case, so the counters below start from zero and show this datagram
        // alone.
        Conversation c;
        c.Write(CMD_MEM_WRITE, {0}); // sequence 1
        EXPECT_TRUE(c.device.Handle(k.datagram).empty());
        EXPECT_EQ(c.device.Counters().malformed, k.malformed ? 1u : 0u);
        EXPECT_EQ(c.device.Counters().violationsByKind[size_t(Violation::UnbuildableReply)], k.malformed ? 0u : 1u);
        EXPECT_EQ(c.LastSequence(), k.lastSequence);
    }
}

TEST(DeviceProtocol, ARepeatedRequestRunsAgainUnlessTheCacheAnswersIt)
{
    struct Case {
        bool repeatCache;
        uint8_t again; // data byte a read request gets when sent a second time
        uint8_t next;  // and the next request after it
        Bytes buffer;  // what two sendings of one data write, then another, leave in the buffer
    };
    // The page holds 0x12, 0x34, 0x56. Without the cache the repeated read clocks on and gets
    // 0x34, and the next request gets 0x56. With it the repeat gets 0x12 again and the next gets
    // 0x34. The repeated write likewise leaves A1 A1 B2 or A1 B2, followed by a byte that was not
    // written.
    const Case cases[] = {
        {false, 0x34, 0x56, {0xA1, 0xA1, 0xB2}}, // as the real interface processor: every request clocks the chip
        {true, 0x12, 0x34, {0xA1, 0xB2, 0xFF}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.repeatCache);
        ProtocolSettings s = Conversation::Fast();
        s.repeatCache = k.repeatCache;
        Conversation c(s);
        Bytes page(512, 0xFF);
        page[0] = 0x12;
        page[1] = 0x34;
        page[2] = 0x56;
        // Put straight into the chip, so the setup costs no datagrams and does not touch the
        // counters.
        c.device.Chip().Write(0x8000, page);

        c.SelectTarget();
        c.Open(AT45_PAGE_READ, 8, 0x8000);
        const Bytes request = Conversation::ReadRequest(c.Next(), 8);
        EXPECT_EQ(DeviceClient::FromBits(Conversation::Bits(c.device.Handle(request))), Bytes{0x12});
        EXPECT_EQ(DeviceClient::FromBits(Conversation::Bits(c.device.Handle(request))), Bytes{k.again});
        EXPECT_EQ(DeviceClient::FromBits(Conversation::Bits(c.device.Handle(Conversation::ReadRequest(c.Next(), 8)))),
                  Bytes{k.next});
        c.Release();

        c.Open(AT45_BUFFER1_WRITE, 4, 0);
        // Kept as a finished packet, because Write would give the second sending a new number and
        // it would no longer be a repeat.
        const Bytes data = DeviceClient::WritePacket(CMD_SERIAL_DATA, c.Next(), DeviceClient::ToBits({0xA1}));
        EXPECT_EQ(c.device.Handle(data).size(), 1u);
        EXPECT_EQ(c.device.Handle(data).size(), 1u); // acknowledged again either way
        c.Write(CMD_SERIAL_DATA, DeviceClient::ToBits({0xB2}));
        c.Release();
        c.Open(AT45_BUFFER1_PROGRAM, 4, 0xA000);
        c.Release();
        EXPECT_EQ(c.device.Chip().Read(0xA000, 3), k.buffer);
        // One repeated read and one repeated write. With the cache off, a repeat is handled like
        // any other request and is not counted.
        EXPECT_EQ(c.device.Counters().repeated, k.repeatCache ? 2u : 0u);
        EXPECT_EQ(c.device.Counters().violations, 0u);
    }
}

// A selection that comes while a chip command is open leaves the chip in
// its middle: counted, whatever the command; one after the release is not.
// A release with no target has nothing to end: not counted.
TEST(DeviceProtocol, ATargetSelectedWhileAChipCommandIsOpenIsAViolation)
{
    Conversation c;
    c.device.Chip().Write(0x8000, Bytes(512, 0));
    c.Release(); // the first start: no target, nothing open
    EXPECT_EQ(c.device.Counters().violations, 0u);
    c.SelectTarget();
    for (uint8_t opcode : {AT45_STATUS, AT45_PAGE_READ, AT45_BLOCK_ERASE}) {
        SCOPED_TRACE(int(opcode));
        // The counters run on through the loop, so each opcode is judged by the difference from
        // this copy.
        const ProtocolCounters before = c.device.Counters();
        c.Open(opcode, opcode == AT45_PAGE_READ ? 8 : opcode == AT45_STATUS ? 1 : 4, 0x8000);
        EXPECT_EQ(c.SelectTarget().size(), 1u) << "acknowledged all the same";
        const ProtocolCounters during = c.device.Counters();
        EXPECT_EQ(during.violations - before.violations, 1u);
        EXPECT_EQ(during.violationsByKind[size_t(Violation::SelectionWhileSelected)] -
                      before.violationsByKind[size_t(Violation::SelectionWhileSelected)],
                  1u);
        // The release still ends the command that the selection interrupted. If it did not, the
        // selection on the next line would be counted too.
        c.Release();
        c.SelectTarget();
        EXPECT_EQ(c.device.Counters().violations, during.violations);
    }
    EXPECT_EQ(c.device.Chip().Read(0x8000, 1), Bytes{0xFF}) << "the erase ran at its release";
    EXPECT_NE(c.device.ViolationLog().front().find("target selected while a chip command is open"), std::string::npos)
        << c.device.ViolationLog().front();
}

TEST(DeviceProtocol, ALostCommandIsNeitherExecutedNorAcknowledgedAtTheArrivalsItNames)
{
    // The erase of block 8 passes once, is lost twice (a sending and the
    // sending again), then passes; the erase of another block always passes.
    ProtocolSettings s = Conversation::Fast();
    s.lostCommands = {{AT45_BLOCK_ERASE, 0x8000, 1, 2}};
    Conversation c(s);
    c.SelectTarget();
    const bool acknowledged[] = {true, false, false, true};
    for (bool expected : acknowledged) {
        // Zeroed again on every round, so that 0xFF afterwards can only come from this round's
        // erase.
        c.device.Chip().Write(0x8000, Bytes(512, 0));
        const int before = c.LastSequence();
        EXPECT_EQ(c.Open(AT45_BLOCK_ERASE, 4, 0x8000).size(), expected ? 1u : 0u);
        EXPECT_EQ(c.LastSequence() == before, !expected) << "the number of a lost request never arrived";
        // Sent after a lost opening too. It then has nothing to end, which is no violation, as the
        // total at the end shows.
        c.Release();
        EXPECT_EQ(c.device.Chip().Read(0x8000, 1), Bytes{uint8_t(expected ? 0xFF : 0)}) << "erased only when it came";
    }
    // Block 9: the same opcode at an address the rule does not name, so it passes and leaves the
    // count of lost commands at 2.
    EXPECT_EQ(c.Open(AT45_BLOCK_ERASE, 4, 0x9000).size(), 1u);
    c.Release();
    EXPECT_EQ(c.device.Counters().lostCommands, 2u);
    EXPECT_EQ(c.device.Counters().violations + c.device.Counters().malformed, 0u);
}

} // namespace
