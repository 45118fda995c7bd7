// The display protocol decoder: datagrams of both versions and framed streams.
#include "TslBytes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace
{

using Drops = std::map<TslDrop, uint64_t>;

// Turns the drop counters into a map that holds just the kinds with a count above zero. An
// expected value then names the drops that should happen and nothing else, and an empty map means
// none. The cast from position to kind relies on the enumerators being numbered from 0 without
// gaps.
Drops DropsOf(const TslDecoded& d)
{
    Drops drops;
    for (size_t i = 0; i < TslDropKinds; ++i)
        if (d.drops[i])
            drops[static_cast<TslDrop>(i)] = d.drops[i];
    return drops;
}

// Takes its bytes by value, so the caller's packet stays whole. A size above the current one would
// append zero bytes instead of cutting.
Bytes Cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

std::string Padded(size_t n, char fill)
{
    return std::string(n, fill);
}

// A 5.0 packet of 144 bytes (PBC 142, low byte 0x8E) whose every 18th byte is
// 0xE9: it has the shape of eight 3.1 messages too.
Bytes FiveOhShapedLikeThreeOne(std::string& text)
{
    // 12 header bytes and 132 of text make the 144, which is 8 times 18. The PBC leaves out its
    // own two bytes, hence 142.
    Bytes body = Ascii(Padded(132, 'x'));
    text = Padded(132, 'x');
    // Offset 6 in the text is byte 18 of the packet, and the last one marked, 114, is byte 126.
    // These seven bytes and the PBC's low byte 0x8E at byte 0 stand where eight 3.1 messages would
    // have their address bytes. Being above 0x7F, each 0xE9 comes out of an ASCII text as a
    // question mark, so the expected text is changed in step.
    for (size_t at = 6; at < body.size(); at += 18) { // text starts at byte 12 of the packet
        body[at] = 0xE9;
        text[at] = '?';
    }
    return Packet50(0, {Dmsg(3, 0, body)});
}

// Eight 3.1 messages whose first is address 14 (0x8E), control 0, text led by
// a NUL: bytes 0-2 read as PBC 142 and VER 0.
Bytes ThreeOneShapedLikeFiveOh()
{
    // The explicit length of 16 keeps the leading NUL, which would otherwise end the string at
    // once. Read as 5.0, bytes 10 and 11 are the LENGTH: 'H' and 'I' give 0x4948, or 18760 bytes,
    // far past the end of a 144-byte datagram. That is what makes the 5.0 reading fail.
    Bytes d = Msg31(14, 0x00, std::string("\0ABCDEFGHIJKLMNO", 16));
    for (int i = 1; i < 8; ++i)
        d = Join({d, Msg31(20 + i, 0x00, "Src " + std::to_string(i))});
    return d;
}

// Runs each datagram through a fresh result and compares texts, ignored count, packet count and
// drops together, so a case that yields the right texts but also counts a stray drop still fails.
TEST(TslDatagram, DecodesToTextsOrOneDrop)
{
    // An empty drop means the datagram is accepted, even when it yields no texts. That keeps a
    // valid packet without display messages apart from a refused one.
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<TslMessage> texts;
        std::optional<TslDrop> drop = std::nullopt;
        uint64_t ignored = 0;
    };
    std::string shapedText;
    // This call also fills shapedText, so it has to come before the table that copies it.
    const Bytes shaped = FiveOhShapedLikeThreeOne(shapedText);
    // The first text starts with a NUL, which ends it, so address 14 is expected with an empty
    // text.
    std::vector<TslMessage> shapedBack{V31(14, "")};
    for (int i = 1; i < 8; ++i)
        shapedBack.push_back(V31(static_cast<uint16_t>(20 + i), "Src " + std::to_string(i)));

    // A fourth argument to Dmsg or a third to Packet50 states a false LENGTH or PBC. One message
    // with "abc" has a true PBC of 4 + 6 + 3 = 13, so 12 is a count mismatch and 14 is a truncated
    // packet. The size limit covers the whole packet: with 12 bytes of headers, a text of
    // TslMaxPacketBytes - 12 just fits and one byte more is oversized.
    const Case cases[] = {
        {"3.1 single, trailing spaces trimmed", Msg31(5, 0x00, "Cam 1"), {V31(5, "Cam 1")}},
        {"3.1 packed, tallies and brightness ignored",
         Join({Msg31(0, 0x3F, "  Left pad"), Msg31(126, 0x0F, "Last address"), Msg31(17, 0x30, "ABCDEFGHIJKLMNOP")}),
         {V31(0, "  Left pad"), V31(126, "Last address"), V31(17, "ABCDEFGHIJKLMNOP")}},
        {"3.1 bytes above 0x7F, control characters kept, NUL",
         Join({Msg31(1, 0,
                     "A\x01"
                     "B\x7F\xC3\x80"),
               Msg31(2, 0, std::string("AB\0CD", 5))}),
         {V31(1, "A\x01"
                 "B\x7F??"),
          V31(2, "AB")}},
        {"3.1 all spaces is an empty text", Msg31(3, 0, ""), {V31(3, "")}},
        {"3.1 address 127 is not 3.1", Join({Msg31(127, 0, "x")}), {}, TslDrop::Unrecognised},
        {"3.1 short by a byte", Cut(Msg31(4, 0, "x"), 17), {}, TslDrop::Unrecognised},

        {"5.0 ASCII",
         Packet50(0, {Dmsg(0, 0x00C3, Ascii("Camera 1  ")), Dmsg(513, 0, Ascii("Studio\x01\x80"))}),
         {V50(0, "Camera 1"), V50(513, "Studio\x01?")}},
        {"5.0 on screen 3", Packet50(0, {Dmsg(1, 0, Ascii("Three"))}, -1, 0, 3), {V50(1, "Three", 3)}},
        {"5.0 on every screen",
         Packet50(0, {Dmsg(1, 0, Ascii("All"))}, -1, 0, 0xFFFF),
         {V50(1, "All", TslEveryScreen)}},
        {"5.0 UTF-16LE",
         Packet50(1, {Dmsg(7, 0, Utf16(u"Kamera \u00FC \u20AC \U0001F600  "))}),
         {V50(7, "Kamera \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80")}},
        {"5.0 UTF-16 unpaired surrogates, control characters kept, NUL, odd length",
         Packet50(1,
                  {Dmsg(1, 0, Utf16(std::u16string{0xDC00, u'A', 0xD800, u'B', u'c', 0x0001, 0x0085, 0xD800})),
                   Dmsg(2, 0, Utf16(std::u16string{u'A', u'B', 0, u'C'})), Dmsg(3, 0, Join({Utf16(u"AB"), {0x43}}))}),
         {V50(1, "?A?Bc\x01\xC2\x85"
                 "?"),
          V50(2, "AB"), V50(3, "AB?")}},
        {"5.0 empty texts", Packet50(0, {Dmsg(4, 0, {}), Dmsg(5, 0, Ascii("   "))}), {V50(4, ""), V50(5, "")}},
        {"5.0 broadcast index", Packet50(0, {Dmsg(0xFFFF, 0, Ascii("All"))}), {V50(TslBroadcastIndex, "All")}},
        {"5.0 no display messages", Packet50(0, {}), {}},
        {"5.0 control data skipped, texts around it kept",
         Packet50(0, {Dmsg(1, 0, Ascii("One")), Dmsg(2, 0x8000, {1, 2, 3, 4}), Dmsg(3, 0, Ascii("Three"))}),
         {V50(1, "One"), V50(3, "Three")},
         std::nullopt,
         1},
        {"5.0 screen control packet ignored", Packet50(2, {Dmsg(1, 0, Ascii("Not a text"))}), {}, std::nullopt, 1},
        {"5.0 exactly the largest packet",
         Packet50(0, {Dmsg(9, 0, Ascii(Padded(TslMaxPacketBytes - 12, 'y')))}),
         {V50(9, Padded(TslMaxPacketBytes - 12, 'y'))}},
        {"5.0 one byte over the largest packet",
         Packet50(0, {Dmsg(9, 0, Ascii(Padded(TslMaxPacketBytes - 11, 'y')))}),
         {},
         TslDrop::Oversized},
        {"5.0 PBC counts fewer bytes than came",
         Packet50(0, {Dmsg(1, 0, Ascii("abc"))}, 12),
         {},
         TslDrop::CountMismatch},
        {"5.0 PBC counts more bytes than came", Packet50(0, {Dmsg(1, 0, Ascii("abc"))}, 14), {}, TslDrop::Truncated},
        {"5.0 header cut short", Bytes{0x04, 0x00, 0x00, 0x00}, {}, TslDrop::Truncated},
        {"5.0 LENGTH past the end drops the good message before it",
         Packet50(0, {Dmsg(1, 0, Ascii("Good")), Dmsg(2, 0, Ascii("abc"), 4)}),
         {},
         TslDrop::LengthOverrun},
        {"5.0 bytes after the last message too few for another",
         Join({Packet50(0, {Dmsg(1, 0, Ascii("x"))}, 4 + 7 + 3), {1, 2, 3}}),
         {},
         TslDrop::CountMismatch},
        {"5.0 VER 1", Packet50(0, {Dmsg(1, 0, Ascii("x"))}, -1, 1), {}, TslDrop::Version},

        {"fits both forms and decodes as 5.0: 5.0", shaped, {V50(3, shapedText)}},
        {"fits both forms and fails as 5.0: 3.1", ThreeOneShapedLikeFiveOh(), shapedBack},
        {"empty datagram", {}, {}, TslDrop::Unrecognised},
        {"text", Ascii("hello, world"), {}, TslDrop::Unrecognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslDecoded out;
        DecodeTslDatagram(c.datagram, out);
        EXPECT_EQ(out.messages, c.texts);
        // Ignored parts are counted apart from drops: skipped control data leaves the packet
        // accepted and its other texts delivered.
        EXPECT_EQ(out.ignored, c.ignored);
        // A datagram is taken whole or dropped whole, with one reason.
        EXPECT_EQ(out.packets, c.drop ? 0u : 1u);
        // Comparing whole maps also catches a second reason counted for the same datagram, for
        // instance one from each of the two readings that were tried.
        EXPECT_EQ(DropsOf(out), (c.drop ? Drops{{*c.drop, 1}} : Drops{}));
    }
}

// Two good messages come before the bad one, so a check that looked at the first address alone
// would accept the datagram, and a decoder that delivered as it went would let two texts out.
TEST(TslDatagram, ShapeCheckFindsEveryThreeOneMessage)
{
    // Only the last of three messages has a bad address byte.
    Bytes d = Join({Msg31(1, 0, "a"), Msg31(2, 0, "b"), Msg31(3, 0, "c")});
    // Messages are 18 bytes long, so byte 36 is the address byte of the third. 0x7F lacks the high
    // bit that marks a 3.1 address.
    d[36] = 0x7F;
    TslDecoded out;
    DecodeTslDatagram(d, out);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(out.Drops(TslDrop::Unrecognised), 1u);
}

// The packets of the stream tests: a PBC of 0xFE, and UTF-16 text with 0xFE bytes.
const Bytes PacketA = Packet50(0, {Dmsg(1, 0, Ascii(Padded(254 - 4 - 6, 'a')))});
// The index's low byte is 0xFE and the text is the bytes FE 00 FE FE, so four bytes need doubling.
// Two of them are neighbours and become a run of four on the wire, which the decoder must read as
// two data bytes.
const Bytes PacketB = Packet50(1, {Dmsg(0xFE, 0, Utf16(u"\u00FE\uFEFE"))});
// Two display messages in one packet: three packets give four texts, so the packet count and the
// text count cannot be mixed up unnoticed.
const Bytes PacketC = Packet50(0, {Dmsg(3, 0, Ascii("C")), Dmsg(0xFFFF, 0, Ascii("all"))});
const std::vector<TslMessage> TextsABC{V50(1, Padded(244, 'a')), V50(0xFE, "\xC3\xBE\xEF\xBB\xBE"), V50(3, "C"),
                                       V50(0xFFFF, "all")};

// A read may end between DLE and STX, between the two bytes of a doubled 0xFE or inside the PBC,
// so the decoder has to carry its state from one Feed to the next. Trying every split point
// reaches all of these.
TEST(TslStream, StuffedPacketsComeOutAlikeHoweverTheReadsSplitThem)
{
    // The PBC is 4 + 6 + 244 = 254, so its low byte is 0xFE and is doubled straight after the
    // DLE/STX. The test would lose this case without notice if the length of the text changed.
    ASSERT_EQ(PacketA[0], 0xFE);
    const Bytes stream = Join({Framed(PacketA), Framed(PacketB), Framed(PacketC)});
    // The 6 stands for three DLE/STX pairs of two bytes each. Anything above that comes from
    // doubling.
    ASSERT_GT(stream.size(), PacketA.size() + PacketB.size() + PacketC.size() + 6); // some bytes were doubled

    // All in one read, then split in two at every byte boundary.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        // A new decoder and result for each split, so nothing left over from one split can hide a
        // fault in the next.
        TslStreamDecoder decoder;
        TslDecoded out;
        // At cut 0 this read is empty, and at the last cut the second one is. An empty read must
        // change nothing.
        decoder.Feed(std::span(stream).first(cut), out);
        decoder.Feed(std::span(stream).subspan(cut), out);
        ASSERT_EQ(out.messages, TextsABC);
        ASSERT_EQ(out.packets, 3u);
        ASSERT_EQ(out.Drops(), 0u);
        // The last packet is complete as soon as its PBC is met. It must not wait for a following
        // DLE/STX or for Finish.
        ASSERT_EQ(decoder.Buffered(), 0u);
    }
    // One byte per read.
    TslStreamDecoder decoder;
    TslDecoded out;
    for (uint8_t b : stream)
        decoder.Feed(std::span(&b, 1), out);
    EXPECT_EQ(out.messages, TextsABC);
}

// Each broken packet is followed by a good one, which must come out whole. The drop counts show
// that one fault is counted once, however many bytes it spoils.
TEST(TslStream, BrokenPacketsAreDroppedAndTheStreamResynchronises)
{
    const Bytes good = Framed(PacketC);
    const std::vector<TslMessage> goodTexts{V50(3, "C"), V50(0xFFFF, "all")};
    // Appends the good texts to a copy of the list it is given. Passing goodTexts itself therefore
    // gives the texts of two good packets.
    auto twice = [&](std::vector<TslMessage> first) {
        first.insert(first.end(), goodTexts.begin(), goodTexts.end());
        return first;
    };
    Bytes oversized = Framed(Packet50(0, {Dmsg(1, 0, Ascii(Padded(3000, 'z')))}));
    Bytes cut = Framed(PacketA);
    // What is left still promises 254 bytes, so the decoder is in the middle of a packet when the
    // next DLE/STX arrives.
    cut.resize(cut.size() / 2);
    Bytes badEscape = Framed(PacketA);
    // Byte 20 lies in the text: DLE/STX takes bytes 0 and 1, and the headers, with one doubled
    // byte, run to byte 14. The packet's start is valid and the fault comes later.
    badEscape[20] = 0xFE;
    badEscape.insert(badEscape.begin() + 21, 0x41); // 0xFE 0x41
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<TslMessage> texts;
        Drops drops;
    };
    // Garbage is counted per run, not per byte: four bytes of "junk" are one drop, and three runs
    // make 3. With a PBC of 8 for a packet that needs 13, the decoder takes 4 of the 6 message
    // header bytes, hence the count mismatch, and the 5 bytes left form one garbage run. The
    // ignored control data holds 0xFE 0x02, which doubling keeps from being read as the start of a
    // packet.
    const Case cases[] = {
        {"garbage before, between and after packets",
         Join({Ascii("junk"), good, {0x00, 0xFE, 0xFE, 0x02}, good, {0x7F}}),
         twice(goodTexts),
         {{TslDrop::Garbage, 3}}},
        {"a packet cut short by the next DLE/STX", Join({cut, good}), goodTexts, {{TslDrop::Truncated, 1}}},
        {"0xFE followed by neither 0xFE nor 0x02; its rest is not garbage too",
         Join({badEscape, good}),
         goodTexts,
         {{TslDrop::Framing, 1}}},
        {"a PBC over the limit: skipped without buffering",
         Join({oversized, good}),
         goodTexts,
         {{TslDrop::Oversized, 1}}},
        {"a LENGTH past the packet's end",
         Join({Framed(Packet50(0, {Dmsg(1, 0, Ascii("abc"), 9)})), good}),
         goodTexts,
         {{TslDrop::LengthOverrun, 1}}},
        {"more bytes than the PBC counts are garbage",
         Join({Framed(Packet50(0, {Dmsg(1, 0, Ascii("abc"))}, 8)), good}),
         goodTexts,
         {{TslDrop::Garbage, 1}, {TslDrop::CountMismatch, 1}}},
        {"a packet without a DLE/STX", Join({PacketC, good}), goodTexts, {{TslDrop::Garbage, 1}}},
        {"control data and screen control ignored",
         Join({Framed(Packet50(0, {Dmsg(1, 0x8001, {0xFE, 0x02})})), Framed(Packet50(2, {})), good}),
         goodTexts,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslStreamDecoder decoder;
        TslDecoded out;
        decoder.Feed(c.stream, out);
        // Ends the stream as a closed connection would, so a packet still open here would show up
        // in the drops.
        decoder.Finish(out);
        EXPECT_EQ(out.messages, c.texts);
        EXPECT_EQ(DropsOf(out), c.drops);
        EXPECT_LE(decoder.Buffered(), TslMaxPacketBytes);
    }
}

TEST(TslStream, ClosingMidPacketIsATruncatedPacket)
{
    Bytes half = Framed(PacketB);
    // The last byte of PacketB is a doubled 0xFE, so the stream now stops on a lone 0xFE. If
    // Finish kept that, the 0xFE that opens the next connection would pair with it and be taken
    // for data.
    half.resize(half.size() - 1);
    TslStreamDecoder decoder;
    TslDecoded out;
    decoder.Feed(half, out);
    EXPECT_GT(decoder.Buffered(), 0u);
    decoder.Finish(out);
    EXPECT_EQ(out.Drops(TslDrop::Truncated), 1u);
    EXPECT_EQ(decoder.Buffered(), 0u);
    // The decoder then serves a new connection from a clean start.
    decoder.Feed(Framed(PacketC), out);
    EXPECT_EQ(out.messages.size(), 2u);
    // The same result object is used throughout and adds up, so the total stays at the one
    // truncated packet.
    EXPECT_EQ(out.Drops(), 1u);
}

TEST(TslDrop, NamesAreDistinct)
{
    std::set<std::string> names;
    // Going by number covers a kind added later, provided that TslDropKinds grows with it.
    for (size_t i = 0; i < TslDropKinds; ++i)
        names.insert(TslDropName(static_cast<TslDrop>(i)));
    // The set merges equal names, so a shared name makes it smaller than the number of kinds.
    EXPECT_EQ(names.size(), TslDropKinds);
    EXPECT_STREQ(TslDropName(TslDrop::CountMismatch), "count");
}

} // namespace
