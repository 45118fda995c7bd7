// A seeded fuzz pass over the display protocol decoders (3.1, 4.0, 5.0,
// wrapped and bare, under every framing and choice of versions), the stream
// reassembly and the routing of what they decode: random bytes and mutations
// of valid packets, as datagrams and as streams read in random pieces.
// Whatever comes in, the decoders and the routing keep their promises, and a
// stream decodes alike however its reads split it.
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
// last ASCII, 3.1 headers and command data, a VBC, UTF-8 leads, surrogate
// halves, DLE, the broadcast index's.
Fuzzer TslFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {0x00, 0x01, 0x02, 0x20, 0x40, 0x7E, 0x7F, 0x80, 0x85, 0xC3, 0xD8, 0xDC, 0xFE, 0xFF});
}

// Every way an input may read its bytes.
const TslFormat Formats[] = {
    {},
    {TslFraming::On, TslVersions::All()},
    {TslFraming::Off, TslVersions::All()},
    {TslFraming::Auto, TslVersions::Only(TslVersion::V31)},
    {TslFraming::Off, TslVersions::Only(TslVersion::V40)},
    {TslFraming::Off, TslVersions::Only(TslVersion::V31).With(TslVersion::V40)},
    {TslFraming::Auto, TslVersions::Only(TslVersion::V50)},
};

// The shared mutations; then, half the time, a PBC that fits again so that
// the edit reaches the display messages (of a 5.0 packet; a 4.0 checksum is
// made right again likewise).
Bytes Mutate(Fuzzer& f, const Bytes& valid)
{
    Bytes b = f.Mutate(valid);
    if (b.size() >= 2 && b[0] < 0x80 && f.OneIn(2)) {
        b[0] = static_cast<uint8_t>((b.size() - 2) & 0xFF);
        b[1] = static_cast<uint8_t>((b.size() - 2) >> 8);
    } else if (b.size() >= 22 && b[0] >= 0x80 && f.OneIn(2)) {
        unsigned sum = 0;
        for (size_t i = 0; i < 18; ++i)
            sum += b[i];
        b[18] = static_cast<uint8_t>((0u - sum) & 0x7F);
    }
    return b;
}

// Valid inputs of every kind to start the mutations from: the 8-bit ones
// first, then the 5.0 packets.
constexpr size_t EightBitSeeds = 4;
std::vector<Bytes> Seeds()
{
    return {
        Join({Msg31(0, 0x3F, "Cam 1"), Msg31(126, 0, "ABCDEFGHIJKLMNOP")}),
        Msg31(9, 0, std::string("A\0B\xC3\xA9", 5)),
        Join({Msg40(5, 0x31, "CAM 1", 0x21, 0), Msg40(6, 0x40, "command")}),
        Join({Msg40(7, 0, "K\xFC"), Msg31(8, 0, "Mixed")}),
        Packet50(0, {Dmsg(0, 0x00C3, Ascii("Camera 1")), Dmsg(0xFFFF, 0, Ascii("All  "))}),
        Packet50(1, {Dmsg(7, 0, Utf16(u"Kamera \u00FC \U0001F600")), Dmsg(8, 0, Utf16(std::u16string{0xD800, 0x41}))}),
        Packet50(0, {Dmsg(1, 0x8000, {1, 2, 3}), Dmsg(2, 0, {})}),
        Packet50(2, {Dmsg(1, 0, Ascii("screen"))}),
        Packet50(0, {Dmsg(7, 0, Ascii("Screen one")), Dmsg(0xFFFF, 0, Ascii("All"))}, -1, 0, 1),
        Packet50(0, {Dmsg(1, 0, Ascii("Every\tscreen"))}, -1, 0, 0xFFFF),
        Packet50(0, {Dmsg(0xFEFE, 0, Bytes{0xFE, 0xFE, 0x02, 'x', 0, 0})}),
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
// spaces, no longer than their field, of a version the format takes; their
// routing keeps its promises.
void CheckTexts(const TslDecoded& d, const TslFormat& format, uint64_t& texts)
{
    for (const TslMessage& m : d.messages) {
        ASSERT_TRUE(format.versions.Has(m.version)) << TslVersionName(m.version);
        const std::u32string codes = DecodeUtf8(m.text);
        ASSERT_EQ(EncodeUtf8(codes), m.text) << "not UTF-8";
        for (char32_t c : codes)
            ASSERT_TRUE(IsCharacter(c)) << std::hex << static_cast<uint32_t>(c);
        ASSERT_TRUE(codes.empty() || codes.back() != U' ');
        if (m.version == TslVersion::V50) {
            ASSERT_LE(codes.size(), TslMaxPacketBytes);
        } else {
            ASSERT_LE(codes.size(), 16u);
            ASSERT_LE(m.index, 126u);
            ASSERT_EQ(m.screen, TslEveryScreen);
        }
        ++texts;
    }
    for (const uint16_t screen : {0, 1, 2})
        for (const bool broadcastRow : {false, true})
            ASSERT_NO_FATAL_FAILURE(CheckRouting(d, broadcastRow, screen));
}

// A datagram is taken or dropped, and counted either way; messages come only
// from packets taken; a form a format leaves out gives nothing.
void CheckDatagram(const Bytes& datagram, uint64_t& texts)
{
    for (const TslFormat& format : Formats) {
        TslDecoded d;
        DecodeTslDatagram(datagram, format, d);
        ASSERT_GE(d.packets + d.Drops(), 1u) << "counted: " << Hex(datagram);
        if (d.packets == 0) {
            ASSERT_TRUE(d.messages.empty()) << Hex(datagram);
        }
        ASSERT_LE(d.messages.size(), datagram.size() / 6) << Hex(datagram);
        ASSERT_NO_FATAL_FAILURE(CheckTexts(d, format, texts));
    }
}

TslDecoded Whole(const TslFormat& format, const Bytes& stream)
{
    TslStreamDecoder decoder(format);
    TslDecoded out;
    decoder.Feed(stream, out);
    decoder.Finish(out);
    return out;
}

void ExpectAlike(const TslDecoded& a, const TslDecoded& b)
{
    ASSERT_EQ(a.messages, b.messages);
    ASSERT_EQ(a.drops, b.drops);
    ASSERT_EQ(a.packets, b.packets);
    ASSERT_EQ(a.ignored, b.ignored);
}

// The same stream read whole and in random pieces (and, for a short one,
// split in two at every byte) decodes alike, and the decoder never holds
// more than a packet.
void CheckStream(Fuzzer& f, const TslFormat& format, const Bytes& stream, uint64_t& texts)
{
    const TslDecoded once = Whole(format, stream);
    TslStreamDecoder pieces(format);
    TslDecoded bit;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, 1 + f.Below(f.OneIn(2) ? 4 : 600));
        pieces.Feed(std::span(stream).subspan(at, n), bit);
        ASSERT_LE(pieces.Buffered(), TslMaxPacketBytes);
        at += n;
    }
    pieces.Finish(bit);
    ASSERT_NO_FATAL_FAILURE(ExpectAlike(bit, once));
    if (stream.size() <= 160 && f.OneIn(8))
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            TslStreamDecoder two(format);
            TslDecoded split;
            two.Feed(std::span(stream).first(cut), split);
            two.Feed(std::span(stream).subspan(cut), split);
            two.Finish(split);
            ASSERT_NO_FATAL_FAILURE(ExpectAlike(split, once)) << "split at " << cut << ": " << Hex(stream);
        }
    CheckTexts(once, format, texts);
}

TEST(TslFuzz, RandomDatagrams)
{
    Fuzzer f = TslFuzzer(0x75C1);
    uint64_t texts = 0;
    for (int i = 0; i < 30000; ++i) {
        const Bytes d = f.RandomBytes<Bytes>(f.OneIn(100) ? 2100 : 48);
        ASSERT_NO_FATAL_FAILURE(CheckDatagram(d, texts));
    }
}

TEST(TslFuzz, MutatedPacketsAsDatagrams)
{
    Fuzzer f = TslFuzzer(0x75C2);
    const std::vector<Bytes> seeds = Seeds();
    uint64_t texts = 0;
    for (int i = 0; i < 40000; ++i) {
        const Bytes& seed = seeds[f.Below(seeds.size())];
        const Bytes d = f.OneIn(4) && seed[0] < 0x80 ? Framed(Mutate(f, seed)) : Mutate(f, seed);
        ASSERT_NO_FATAL_FAILURE(CheckDatagram(d, texts));
    }
    EXPECT_GT(texts, 10000u) << "the mutations reach the texts";
}

TEST(TslFuzz, MutatedStreamsInRandomReads)
{
    Fuzzer f = TslFuzzer(0x75C3);
    const std::vector<Bytes> seeds = Seeds();
    uint64_t texts = 0;
    for (int i = 0; i < 20000; ++i) {
        // 5.0, wrapped or bare, or 3.1 and 4.0, under each format in turn.
        const TslFormat& format = Formats[size_t(i) % std::size(Formats)];
        const bool eightBit = format.versions.HasEightBit() && !format.versions.Has(TslVersion::V50);
        const bool wrap = format.framing == TslFraming::On || (format.framing == TslFraming::Auto && f.OneIn(2));
        Bytes stream;
        for (size_t parts = 1 + f.Below(6); parts > 0; --parts) {
            const Bytes& seed =
                eightBit ? seeds[f.Below(EightBitSeeds)] : seeds[EightBitSeeds + f.Below(seeds.size() - EightBitSeeds)];
            const Bytes valid = wrap ? Framed(seed) : seed;
            const Bytes part = f.OneIn(3)   ? (wrap ? Framed(Mutate(f, seed)) : Mutate(f, seed))
                               : f.OneIn(4) ? Mutate(f, valid)
                               : f.OneIn(8) ? f.RandomBytes<Bytes>(32)
                                            : valid;
            stream.insert(stream.end(), part.begin(), part.end());
        }
        ASSERT_NO_FATAL_FAILURE(CheckStream(f, format, stream, texts));
    }
    EXPECT_GT(texts, 10000u);
}

} // namespace
