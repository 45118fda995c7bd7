// The flash engine's bytes on the wire, against a recording peer that plays
// a chip well enough for the engine to finish. Ports 31400-31449.
#include "flash/KW_RBF.h"
#include "link/ITF_KV.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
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

    std::vector<Bytes> operator()(const Bytes& r)
    {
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
        return replies;
    }
};

class FlashWire : public ::testing::Test {
protected:
    void Start(int port)
    {
        peer = std::make_unique<ScriptedPeer>(port, std::ref(chip));
        link = std::make_unique<ITF_KV>("127.0.0.2", port);
        engine = std::make_unique<KW_RBF>(*link);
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

    static void ExpectDescriptor(const Bytes& payload, uint8_t opcode, uint8_t length, uint32_t address, uint8_t flag,
                                 uint8_t channelByte = 16)
    {
        Bytes expected(51, 0);
        expected[0] = 1; // TargetId of board 0
        expected[1] = 0; // its value
        expected[32] = 0x5A;
        expected[33] = channelByte;
        expected[34] = length;
        expected[35] = opcode;
        expected[36] = static_cast<uint8_t>(address >> 16);
        expected[37] = static_cast<uint8_t>(address >> 8);
        expected[38] = static_cast<uint8_t>(address);
        expected[39] = flag;
        expected[40] = 0xA5;
        EXPECT_EQ(Hex(payload), Hex(expected));
    }

    static void ExpectRelease(const Bytes& payload, uint8_t flag)
    {
        Bytes expected(51, 0);
        expected[0] = 1;
        expected[39] = flag;
        EXPECT_EQ(Hex(payload), Hex(expected));
    }

    RecordingChip chip;
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<ITF_KV> link;
    std::unique_ptr<KW_RBF> engine;
};
} // namespace

TEST_F(FlashWire, IdentifyAndStatusDescriptorsReleasesAndExchangeCounts)
{
    Start(31400);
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
    Start(31403);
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
    Start(31406);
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
    Start(31409);
    EXPECT_EQ(engine->IdentifyChip(3), 0x1F27);
    ExpectDescriptor(RegisterWrites()[0], 0x9F, 1, 0, 0, 4);
    EXPECT_EQ(peer->Received()[1][0], 129);
}

TEST_F(FlashWire, UnknownIdKeepsTheBlockCount)
{
    Start(31412);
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
    Start(31415);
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
    constexpr int port = 31418;
    int reads = 0;
    PoliteDevice device;
    peer = std::make_unique<ScriptedPeer>(port, [&](const Bytes& r) -> std::vector<Bytes> {
        if (!(r[1] & 0x80) && r[0] == 150 && ++reads >= 3)
            return {}; // from the third chunk on, reads go unanswered
        return device(r);
    });
    link = std::make_unique<ITF_KV>("127.0.0.2", port);
    uint8_t out[512];
    std::fill(std::begin(out), std::end(out), 0x33);
    EXPECT_FALSE(KW_RBF(*link).ReadPage(15, 0, out));
    for (uint8_t b : out)
        ASSERT_EQ(b, 0x33);
}
