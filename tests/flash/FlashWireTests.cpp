// The flash engine's bytes on the wire, against a recording peer that plays
// a chip well enough for the engine to finish.
#include "flash/DataFlashEngine.h"
#include "link/UdpCommandLink.h"
#include "support/ScriptedPeer.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace
{
// Answers reads with the bits of the identification, the status or page data
// according to the opcode of the last descriptor, most significant bit first
// for the first two and least significant first for page data.
struct RecordingChip {
    uint16_t id = 0x1F27;
    uint8_t status = 0xB5;
    uint8_t pageByte = 0xA5; // every byte a page read returns
    bool acknowledgeData = true;
    uint8_t opcode = 0;
    PoliteDevice device;
    // How many times a request is answered: 0 loses it on the way (the device
    // never sees it), 2 sends its reply twice. Given the open opcode.
    std::function<int(const Bytes& request, uint8_t opcode)> answers;

    std::vector<Bytes> operator()(const Bytes& r)
    {
        const int times = answers ? answers(r, opcode) : 1;
        if (times == 0)
            return {};
        if (r.size() == 12 + 51 && r[0] == 128 && r[32 + 12] == 0x5A)
            opcode = r[35 + 12];
        if (r[0] == 129 && (r[1] & 0x80) && !acknowledgeData)
            return r[0] == 0xFF ? device(r) : std::vector<Bytes>{};
        if (r[0] == 0xFF && r[2] == 5 && !acknowledgeData)
            return {{0xFF, 0, 5, 0, 0x0F}}; // never has the packet
        auto replies = device(r);
        if (!(r[1] & 0x80) && r[0] != 0xFF) {
            Bytes& reply = replies.at(0);
            const size_t data = 12 + (r[0] == 150 ? 5 : 4);
            for (size_t i = data; i < reply.size(); ++i) {
                const size_t bit = i - data;
                if (opcode == 0x9F)
                    reply[i] = bit < 16 ? (id >> (15 - bit)) & 1 : 0;
                else if (opcode == 0xD7)
                    reply[i] = (status >> (7 - bit % 8)) & 1;
                else
                    reply[i] = (pageByte >> (bit % 8)) & 1;
            }
        }
        if (times == 2)
            replies.push_back(replies.at(0));
        return replies;
    }
};

class FlashWire : public ::testing::Test
{
  protected:
    void Start(int port)
    {
        peer = std::make_unique<ScriptedPeer>(port, std::ref(chip));
        link = std::make_unique<UdpCommandLink>("127.0.0.2", port);
        engine = std::make_unique<DataFlashEngine>(*link);
        peer->Clear();
    }

    // The register payloads of command 128 in order.
    std::vector<Bytes> RegisterWrites() const
    {
        std::vector<Bytes> out;
        for (const auto& p : peer->Received())
            if (p[0] == 128 && p.size() == 12 + 51)
                out.emplace_back(p.begin() + 12, p.end());
        return out;
    }

    static Bytes DescriptorPayload(uint8_t opcode, uint8_t length, uint32_t address, uint8_t flag,
                                   uint8_t channelByte = 16)
    {
        Bytes payload = ReleasePayload(flag);
        payload[32] = 0x5A;
        payload[33] = channelByte;
        payload[34] = length;
        payload[35] = opcode;
        payload[36] = static_cast<uint8_t>(address >> 16);
        payload[37] = static_cast<uint8_t>(address >> 8);
        payload[38] = static_cast<uint8_t>(address);
        payload[40] = 0xA5;
        return payload;
    }

    static Bytes ReleasePayload(uint8_t flag)
    {
        Bytes payload(51, 0);
        payload[0] = 1; // TargetId of board 0; its value is 0
        payload[39] = flag;
        return payload;
    }

    static void ExpectDescriptor(const Bytes& payload, uint8_t opcode, uint8_t length, uint32_t address, uint8_t flag,
                                 uint8_t channelByte = 16)
    {
        EXPECT_EQ(Hex(payload), Hex(DescriptorPayload(opcode, length, address, flag, channelByte)));
    }

    static void ExpectRelease(const Bytes& payload, uint8_t flag)
    {
        EXPECT_EQ(Hex(payload), Hex(ReleasePayload(flag)));
    }

    // Whole datagrams: a register write with sequence `seq`, and the request
    // of one page-data chunk (command 150, 1041 bytes).
    static Bytes RegisterPacket(int seq, const Bytes& payload)
    {
        Bytes packet{0x80, static_cast<uint8_t>(0x80 | (seq & 0x0F)), 63, 0, 0, 0, 0, 0, 0xFE, 0x01, 0, 0};
        packet.insert(packet.end(), payload.begin(), payload.end());
        return packet;
    }
    static Bytes ChunkRequest(int seq) { return {0x96, static_cast<uint8_t>(seq & 0x0F), 0x11, 0x04}; }

    // The n-th request (from 1) of command 150 since `count` was reset.
    static std::function<int(const Bytes&, uint8_t)> OnRead(int n, int times, int& count)
    {
        return [n, times, &count](const Bytes& r, uint8_t) { return r[0] == 150 && ++count == n ? times : 1; };
    }

    RecordingChip chip;
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<UdpCommandLink> link;
    std::unique_ptr<DataFlashEngine> engine;
};
} // namespace

TEST_F(FlashWire, IdentifyAndStatusDescriptorsReleasesAndExchangeCounts)
{
    Start(TestPorts::FlashWire.At(0));
    EXPECT_EQ(engine->IdentifyChip(15), 0x1F27);
    EXPECT_EQ(engine->readyStatus, 0xB5);
    EXPECT_EQ(engine->blockCount, 1024);
    EXPECT_EQ(peer->Count(), 3u);
    auto regs = RegisterWrites();
    ASSERT_EQ(regs.size(), 2u);
    ExpectDescriptor(regs[0], 0x9F, 1, 0, 0);
    ExpectRelease(regs[1], 0);
    const Bytes receive = peer->Received()[1];
    EXPECT_EQ(Hex(receive), "96 03 21 00"); // command 150, sequence 3, 4 + 8 + 5 + 16 bytes

    peer->Clear();
    chip.status = 0xFF; // bits 6 and 1 are dropped by the mask
    EXPECT_EQ(engine->ReadStatus(15), 0xBD);
    EXPECT_EQ(peer->Count(), 3u);
    regs = RegisterWrites();
    ExpectDescriptor(regs[0], 0xD7, 1, 0, 1);
    ExpectRelease(regs[1], 1);
}

TEST_F(FlashWire, EraseAndProgramDescriptorsAndPayloadBitOrder)
{
    Start(TestPorts::FlashWire.At(3));
    engine->IdentifyChip(15);
    peer->Clear();
    ASSERT_TRUE(engine->EraseBlock(15, 33));
    EXPECT_EQ(peer->Count(), 2u + 3u); // one poll
    auto regs = RegisterWrites();
    ExpectDescriptor(regs[0], 0x50, 4, 33 * 4096, 1);
    ExpectRelease(regs[1], 1);

    peer->Clear();
    uint8_t page[512] = {};
    page[0] = 0x01;
    page[1] = 0x80;
    page[511] = 0x5A;
    ASSERT_TRUE(engine->ProgramPage(15, 0x20200, page));
    EXPECT_EQ(peer->Count(), 14u + 3u);
    regs = RegisterWrites();
    ASSERT_EQ(regs.size(), 4u * 2 + 2 + 2);
    for (int c = 0; c < 4; ++c) {
        ExpectDescriptor(regs[2 * c], 0x84, 4, c * 128u, 1);
        ExpectRelease(regs[2 * c + 1], 1);
    }
    ExpectDescriptor(regs[8], 0x88, 4, 0x20200, 1);
    ExpectRelease(regs[9], 1);

    std::vector<Bytes> chunks;
    for (const auto& p : peer->Received())
        if (p[0] == 129) {
            EXPECT_EQ(p.size(), 12u + 1024u);
            EXPECT_EQ(p[1] & 0x80, 0x80);
            chunks.emplace_back(p.begin() + 12, p.end());
        }
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(Hex(Bytes(chunks[0].begin(), chunks[0].begin() + 16)), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
    // 0x5A, least significant bit first, ends the last chunk.
    EXPECT_EQ(Hex(Bytes(chunks[3].end() - 8, chunks[3].end())), "00 01 00 01 01 00 01 00");
    for (const auto& chunk : chunks)
        for (uint8_t b : chunk)
            ASSERT_LE(b, 1);
}

TEST_F(FlashWire, ReadPageDescriptorsAndAddressesAboveTwentyFourBits)
{
    Start(TestPorts::FlashWire.At(6));
    uint8_t out[512];
    ASSERT_TRUE(engine->ReadPage(15, 0x7F000200, out));
    EXPECT_EQ(peer->Count(), 12u);
    auto regs = RegisterWrites();
    ASSERT_EQ(regs.size(), 8u);
    for (int c = 0; c < 4; ++c) {
        ExpectDescriptor(regs[2 * c], 0xD2, 8, 0x000200u + c * 128u, 0);
        ExpectRelease(regs[2 * c + 1], 0);
    }
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xA5);
    for (const auto& p : peer->Received()) {
        if (p.size() == 4) {
            EXPECT_EQ(Hex(p).substr(0, 2), "96");
        }
    }

    engine->IdentifyChip(15);
    peer->Clear();
    engine->EraseBlock(15, 0x1001); // 0x1001000: only 0x001000 goes out
    ExpectDescriptor(RegisterWrites()[0], 0x50, 4, 0x001000, 1);
}

TEST_F(FlashWire, OtherChannelsReceiveWithCommand129)
{
    Start(TestPorts::FlashWire.At(9));
    EXPECT_EQ(engine->IdentifyChip(3), 0x1F27);
    ExpectDescriptor(RegisterWrites()[0], 0x9F, 1, 0, 0, 4);
    EXPECT_EQ(peer->Received()[1][0], 129);
}

TEST_F(FlashWire, UnknownIdKeepsTheBlockCount)
{
    Start(TestPorts::FlashWire.At(12));
    engine->IdentifyChip(15);
    chip.id = 0x1F26;
    EXPECT_EQ(engine->IdentifyChip(15), 0x1F26);
    EXPECT_EQ(engine->blockCount, 512);
    EXPECT_EQ(engine->readyStatus, 0xAD);
    chip.id = 0x1234;
    EXPECT_EQ(engine->IdentifyChip(15), 0x1234);
    EXPECT_EQ(engine->readyStatus, 0);
    EXPECT_EQ(engine->blockCount, 512);
}

TEST_F(FlashWire, AFailedChunkEndsTheProgramWithoutItsRelease)
{
    Start(TestPorts::FlashWire.At(15));
    engine->IdentifyChip(15);
    chip.acknowledgeData = false;
    peer->Clear();
    uint8_t page[512] = {};
    EXPECT_FALSE(engine->ProgramPage(15, 0x20000, page));
    const auto packets = peer->Received();
    // The last packets are the unanswered data chunk (twice) and status
    // queries: no release, no second chunk, no program.
    size_t lastData = 0;
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i][0] == 129)
            lastData = i;
    for (size_t i = lastData + 1; i < packets.size(); ++i)
        EXPECT_EQ(packets[i][0], 0xFF);
    EXPECT_EQ(RegisterWrites().size(), 1u);
}

TEST_F(FlashWire, AFailedReadLeavesOutUntouched)
{
    constexpr int port = TestPorts::FlashWire.At(18);
    int reads = 0;
    PoliteDevice device;
    peer = std::make_unique<ScriptedPeer>(port, [&](const Bytes& r) -> std::vector<Bytes> {
        if (!(r[1] & 0x80) && r[0] == 150 && ++reads >= 3)
            return {}; // from the third chunk on, reads go unanswered
        return device(r);
    });
    link = std::make_unique<UdpCommandLink>("127.0.0.2", port);
    uint8_t out[512];
    std::fill(std::begin(out), std::end(out), 0x33);
    EXPECT_FALSE(DataFlashEngine(*link).ReadPage(15, 0, out));
    for (uint8_t b : out)
        ASSERT_EQ(b, 0x33);
}

// A chunk whose request went out twice, or whose reply came twice, may hold
// bits clocked for another request: the page read starts again from its
// first descriptor, and the page is what the chip holds.
TEST_F(FlashWire, RepeatedChunkReadStartsItsChunkAgainFromTheDescriptor)
{
    const struct {
        const char* what;
        int times; // how the second chunk's first request is answered
        bool resent;
    } cases[] = {{"request sent again", 0, true}, {"reply came twice", 2, false}};
    int port = TestPorts::FlashWire.At(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int reads = 0;
        chip.answers = OnRead(2, c.times, reads);
        Start(port++);
        constexpr uint32_t page = 0x20400;
        uint8_t out[512] = {};
        ASSERT_TRUE(engine->ReadPage(15, page, out));
        for (uint8_t b : out)
            ASSERT_EQ(b, 0xA5);
        EXPECT_EQ(engine->RestartedOperations, 1u);

        std::vector<Bytes> expected;
        int seq = 2; // the link's selection was 1
        auto chunk = [&](int c) {
            expected.push_back(RegisterPacket(seq++, DescriptorPayload(0xD2, 8, page + 128 * c, 0)));
            expected.push_back(ChunkRequest(seq++));
            expected.push_back(RegisterPacket(seq++, ReleasePayload(0)));
        };
        chunk(0);
        chunk(1);
        if (c.resent) // after a status query, the same request again
            expected.insert(expected.end() - 1, {Bytes(StatusQuery, StatusQuery + HeaderSize), ChunkRequest(seq - 2)});
        for (int k = 1; k < 4; ++k) // the second chunk again, then the rest
            chunk(k);
        const auto sent = peer->Received();
        ASSERT_EQ(sent.size(), expected.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(Hex(sent[i]), Hex(expected[i])) << "datagram " << i;
        engine.reset();
        link.reset();
        peer.reset();
    }
}

TEST_F(FlashWire, ThreeRepeatedAttemptsFail)
{
    // Every read's first request is lost, so every answer came to a request
    // sent again.
    uint8_t lastLost = 0xFF;
    chip.answers = [&lastLost](const Bytes& r, uint8_t) {
        return r[0] == 150 && std::exchange(lastLost, r[1]) != r[1] ? 0 : 1;
    };
    Start(TestPorts::FlashWire.At(25));
    const struct {
        const char* what;
        uint8_t opcode;
        std::function<bool()> run;
    } cases[] = {
        {"identification", 0x9F, [&] { return engine->IdentifyChip(15) != 0; }},
        {"status", 0xD7,
         [&] {
             uint8_t status = 0x77;
             const bool read = engine->ReadStatus(15, status);
             EXPECT_EQ(status, 0x77);
             return read;
         }},
        {"page", 0xD2,
         [&] {
             uint8_t out[512] = {0x33};
             const bool read = engine->ReadPage(15, 0x4000, out);
             EXPECT_EQ(out[0], 0x33);
             return read;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer->Clear();
        engine->RestartedOperations = 0;
        EXPECT_FALSE(c.run());
        EXPECT_EQ(engine->RestartedOperations, 2u);
        int descriptors = 0;
        for (const auto& payload : RegisterWrites())
            descriptors += payload[32] == 0x5A && payload[35] == c.opcode;
        EXPECT_EQ(descriptors, 3) << "one per attempt";
    }
    EXPECT_EQ(engine->chipId, 0);
}

// An erase whose descriptor the device never got has erased nothing: it
// fails at once, before the release and any status poll.
TEST_F(FlashWire, EraseWithALostDescriptorFails)
{
    chip.answers = [](const Bytes& r, uint8_t) {
        const bool erase = r.size() == 63 && r[0] == 128 && r[44] == 0x5A && (r[47] == 0x50 || r[47] == 0x81);
        return erase ? 0 : 1;
    };
    Start(TestPorts::FlashWire.At(28));
    ASSERT_EQ(engine->IdentifyChip(15), 0x1F27);
    for (bool block : {true, false}) {
        SCOPED_TRACE(block ? "block" : "page");
        peer->Clear();
        EXPECT_FALSE(block ? engine->EraseBlock(15, 40) : engine->ErasePage(15, 40 * 4096));
        const auto regs = RegisterWrites();
        ASSERT_EQ(regs.size(), 2u) << "the descriptor, sent twice, and nothing after it";
        EXPECT_EQ(regs[0], regs[1]);
        for (const auto& p : peer->Received())
            EXPECT_TRUE(p[0] == 128 || p[0] == 0xFF) << Hex(p);
    }
}

// An unrecognised chip leaves the ready status 0, which a failed status read
// gave before: such a read must never count as ready. A status descriptor the
// device never got is not followed by a read of bits from no command.
TEST_F(FlashWire, FailedStatusReadIsNeverReady)
{
    bool loseDescriptor = false;
    chip.id = 0x1234;
    chip.answers = [&loseDescriptor](const Bytes& r, uint8_t opcode) {
        const bool descriptor = r.size() == 63 && r[0] == 128 && r[44] == 0x5A && r[47] == 0xD7;
        if (loseDescriptor)
            return descriptor ? 0 : 1;
        return r[0] == 150 && opcode == 0xD7 ? 0 : 1;
    };
    Start(TestPorts::FlashWire.At(31));
    ASSERT_EQ(engine->IdentifyChip(15), 0x1234);
    ASSERT_EQ(engine->readyStatus, 0);
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "descriptor lost" : "receive lost");
        loseDescriptor = lost;
        peer->Clear();
        uint8_t status = 0x77;
        EXPECT_FALSE(engine->ReadStatus(15, status));
        EXPECT_EQ(status, 0x77);
        EXPECT_EQ(engine->ReadStatus(15), 0);
        EXPECT_FALSE(engine->EraseBlock(15, 40));
        if (lost) {
            for (const auto& p : peer->Received())
                EXPECT_NE(p[0], 150) << "no bits read without a command";
        }
    }
}

TEST_F(FlashWire, ErasePageDescriptor)
{
    Start(TestPorts::FlashWire.At(34));
    engine->IdentifyChip(15);
    peer->Clear();
    ASSERT_TRUE(engine->ErasePage(15, 0x7F020200)); // only the low 24 bits go out
    EXPECT_EQ(peer->Count(), 2u + 3u);
    const auto regs = RegisterWrites();
    ExpectDescriptor(regs[0], 0x81, 4, 0x020200, 1);
    ExpectRelease(regs[1], 1);
    ExpectDescriptor(regs[2], 0xD7, 1, 0, 1);
}
