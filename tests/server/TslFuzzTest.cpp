// A seeded fuzz pass over the display protocol decoder and the routing of
// what it decodes: random bytes and mutations of valid packets, as datagrams
// and as streams read in random pieces. Whatever comes in, the decoder and
// the routing keep their promises.
#include "TslBytes.h"
#include "labels/model/LabelCharacters.h"
#include "platform/CodePage.h"
#include "server/tsl/TslRouting.h"
#include "support/Fuzzer.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

namespace
{

// The bytes the formats give a meaning to: counts, control characters, the
// last ASCII, surrogate halves, the broadcast index's.
Fuzzer TslFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {0x00, 0x01, 0x02, 0x20, 0x7E, 0x7F, 0x80, 0xD8, 0xDC, 0xFE, 0xFF});
}

// The shared mutations; then, half the time, a PBC that fits again so that
// the edit reaches the display messages.
Bytes Mutate(Fuzzer& f, const Bytes& valid)
{
    Bytes b = f.Mutate(valid);
    if (b.size() >= 2 && f.OneIn(2)) {
        b[0] = static_cast<uint8_t>((b.size() - 2) & 0xFF);
        b[1] = static_cast<uint8_t>((b.size() - 2) >> 8);
    }
    return b;
}

// Valid inputs of every kind to start the mutations from.
std::vector<Bytes> Seeds()
{
    return {
        Join({Msg31(0, 0x3F, "Cam 1"), Msg31(126, 0, "ABCDEFGHIJKLMNOP")}),
        Msg31(9, 0, std::string("A\0B", 3)),
        Packet50(0, {Dmsg(0, 0x00C3, Ascii("Camera 1")), Dmsg(0xFFFF, 0, Ascii("All  "))}),
        Packet50(1, {Dmsg(7, 0, Utf16(u"Kamera \u00FC \U0001F600")), Dmsg(8, 0, Utf16(std::u16string{0xD800, 0x41}))}),
        Packet50(0, {Dmsg(1, 0x8000, {1, 2, 3}), Dmsg(2, 0, {})}),
        Packet50(2, {Dmsg(1, 0, Ascii("screen"))}),
        Packet50(0, {Dmsg(7, 0, Ascii("Screen one")), Dmsg(0xFFFF, 0, Ascii("All"))}, -1, 0, 1),
        Packet50(0, {Dmsg(1, 0, Ascii("Every\tscreen"))}, -1, 0, 0xFFFF),
        Packet50(0, {}),
    };
}

bool IsCharacter(char32_t c)
{
    return c != 0 && !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
}

// Maps to route through: the default, and one that names the broadcast index.
const TslMap& RoutingMap(bool broadcastRow)
{
    static const TslMap withBroadcast = [] {
        TslMap map;
        std::vector<std::string> errors;
        TslMap::Parse("index,slot\n1,0\n7,5\n65535,128\n", map, errors);
        return map;
    }();
    static const TslMap byDefault = TslMap::Default();
    return broadcastRow ? withBroadcast : byDefault;
}

// Every message goes to exactly one place: a slot its display feeds on this
// screen with a text a label takes, the unmapped count, or one refusal.
void CheckRouting(const TslDecoded& d, bool broadcastRow, uint16_t screen)
{
    const TslMap& map = RoutingMap(broadcastRow);
    TslRouted routed;
    RouteTslMessages(d.messages, map, screen, routed);
    uint64_t refused = 0;
    for (uint64_t n : routed.refused)
        refused += n;
    ASSERT_EQ(routed.texts.size() + routed.unmapped + refused, d.messages.size());
    ASSERT_EQ(routed.Refused(TslRefusal::Sender), 0u);
    for (const TslRouted::Text& t : routed.texts) {
        const TslMessage& m = d.messages.at(t.message);
        ASSERT_EQ(t.index, m.index);
        ASSERT_EQ(t.slot, map.SlotOf(m.index));
        ASSERT_TRUE(m.screen == screen || m.screen == TslEveryScreen);
        ASSERT_EQ(t.broadcast, m.index == TslBroadcastIndex);
        std::string why;
        ASSERT_TRUE(CheckLabelCharacters(m.text, why)) << why;
    }
}

// Texts are UTF-8 of characters (no NUL, no surrogate), without trailing
// spaces, and no longer than a packet; their routing keeps its promises.
void CheckTexts(const TslDecoded& d, uint64_t& texts)
{
    for (const TslMessage& m : d.messages) {
        const std::u32string codes = DecodeUtf8(m.text);
        ASSERT_EQ(EncodeUtf8(codes), m.text) << "not UTF-8";
        for (char32_t c : codes)
            ASSERT_TRUE(IsCharacter(c)) << std::hex << static_cast<uint32_t>(c);
        ASSERT_TRUE(codes.empty() || codes.back() != U' ');
        ASSERT_LE(codes.size(), m.version == TslVersion::V31 ? 16u : TslMaxPacketBytes);
        if (m.version == TslVersion::V31) {
            ASSERT_TRUE(std::all_of(codes.begin(), codes.end(), [](char32_t c) { return c <= 0x7F; }));
            ASSERT_EQ(m.screen, TslEveryScreen);
        }
        ++texts;
    }
    for (const uint16_t screen : {0, 1, 2})
        for (const bool broadcastRow : {false, true})
            ASSERT_NO_FATAL_FAILURE(CheckRouting(d, broadcastRow, screen));
}

void CheckDatagram(const Bytes& datagram, uint64_t& texts)
{
    TslDecoded d;
    DecodeTslDatagram(datagram, d);
    ASSERT_EQ(d.packets + d.Drops(), 1u) << "taken whole or dropped whole: " << Hex(datagram);
    if (d.Drops() != 0) {
        ASSERT_TRUE(d.messages.empty());
    }
    CheckTexts(d, texts);
}

// The same stream read whole and in random pieces decodes alike, and the
// decoder never holds more than a packet.
void CheckStream(Fuzzer& f, const Bytes& stream, uint64_t& texts)
{
    TslStreamDecoder whole;
    TslDecoded once;
    whole.Feed(stream, once);
    whole.Finish(once);

    TslStreamDecoder pieces;
    TslDecoded bit;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, 1 + f.Below(f.OneIn(2) ? 4 : 600));
        pieces.Feed(std::span(stream).subspan(at, n), bit);
        ASSERT_LE(pieces.Buffered(), TslMaxPacketBytes);
        at += n;
    }
    pieces.Finish(bit);
    ASSERT_EQ(bit.messages, once.messages);
    ASSERT_EQ(bit.drops, once.drops);
    ASSERT_EQ(bit.packets, once.packets);
    ASSERT_EQ(bit.ignored, once.ignored);
    CheckTexts(once, texts);
}

TEST(TslFuzz, RandomDatagrams)
{
    Fuzzer f = TslFuzzer(0x75C1);
    uint64_t texts = 0;
    for (int i = 0; i < 100000; ++i) {
        const Bytes d = f.RandomBytes<Bytes>(f.OneIn(100) ? 2100 : 48);
        ASSERT_NO_FATAL_FAILURE(CheckDatagram(d, texts));
    }
}

TEST(TslFuzz, MutatedPacketsAsDatagrams)
{
    Fuzzer f = TslFuzzer(0x75C2);
    const std::vector<Bytes> seeds = Seeds();
    uint64_t texts = 0;
    for (int i = 0; i < 150000; ++i)
        ASSERT_NO_FATAL_FAILURE(CheckDatagram(Mutate(f, seeds[f.Below(seeds.size())]), texts));
    EXPECT_GT(texts, 10000u) << "the mutations reach the texts";
}

TEST(TslFuzz, MutatedStreamsInRandomReads)
{
    Fuzzer f = TslFuzzer(0x75C3);
    const std::vector<Bytes> seeds = Seeds();
    uint64_t texts = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes stream;
        for (size_t parts = 1 + f.Below(6); parts > 0; --parts) {
            const Bytes& seed = seeds[2 + f.Below(seeds.size() - 2)]; // the 5.0 ones
            const Bytes part = f.OneIn(3)   ? Framed(Mutate(f, seed))
                               : f.OneIn(4) ? Mutate(f, Framed(seed))
                               : f.OneIn(8) ? f.RandomBytes<Bytes>(32)
                                            : Framed(seed);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        ASSERT_NO_FATAL_FAILURE(CheckStream(f, stream, texts));
    }
    EXPECT_GT(texts, 10000u);
}

} // namespace
