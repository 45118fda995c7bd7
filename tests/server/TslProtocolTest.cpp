// The display protocol decoders: datagrams of every version and form, and wrapped streams.
#include "TslBytes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace
{

std::string Padded(size_t n, char fill)
{
    return std::string(n, fill);
}

// A 5.0 packet of 144 bytes (PBC 142, low byte 0x8E) whose every 18th byte is
// 0xE9: it has the shape of eight 3.1 messages too.
Bytes FiveOhShapedLikeThreeOne(std::string& text)
{
    // Six bytes of packet header and six of message header precede the text, so 132 characters
    // give a packet of 144 bytes, which is also eight times the 18 bytes of a 3.1 message.
    Bytes body = Ascii(Padded(132, 'x'));
    // The expected text is built as code points beside the raw bytes, because each 0xE9 is one
    // byte in the packet but two bytes once the decoder has turned it into UTF-8.
    std::u32string codes(132, U'x');
    for (size_t at = 6; at < body.size(); at += 18) { // text starts at byte 12 of the packet
        body[at] = 0xE9;
        codes[at] = U'\u00E9'; // not UTF-8: ISO-8859-1
    }
    // A 0xE9 followed by 'x' is no valid UTF-8, so the decoder has to read the whole text as
    // ISO-8859-1. The caller gets that reading here, to compare with the decoded message for index
    // 3.
    text = EncodeUtf8(codes);
    return Packet50(0, {Dmsg(3, 0, body)});
}

// Eight 3.1 messages whose first is address 14 (0x8E), control 0, text led by
// a NUL: bytes 0-2 read as PBC 142 and VER 0.
Bytes ThreeOneShapedLikeFiveOh()
{
    // The explicit length of 16 keeps the leading NUL, at which a plain C string would end. Read
    // as 5.0, the PBC fits the 144 bytes (142 + 2), but the letters 'H' and 'I' fall on LENGTH and
    // give 0x4948, or 18760, far past the end. Only that failure sends the decoder back to 3.1.
    Bytes d = Msg31(14, 0x00, std::string("\0ABCDEFGHIJKLMNO", 16));
    // Addresses 21 to 27 with texts "Src 1" to "Src 7"; the expected list in the test below is
    // built by the same rule and must change with this one.
    for (int i = 1; i < 8; ++i)
        d = Join({d, Msg31(20 + i, 0x00, "Src " + std::to_string(i))});
    return d;
}

TEST(TslDatagram, DecodesToTextsOrOneDrop)
{
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<TslMessage> texts;
        // The one reason expected, counted once. Texts may be expected beside it, since a bad 4.0
        // checksum or surplus bytes after a 5.0 packet leave the other parts usable.
        std::optional<TslDrop> drop = std::nullopt;
        // Counts what is well formed but carries no label: a message flagged as control data, or a
        // whole screen control packet. These are not drops, so the two are checked apart.
        uint64_t ignored = 0;
        // Each 3.1 or 4.0 message counts as a packet, also one that holds command data, while a
        // 5.0 packet counts once however many display messages it has. Packed 3.1 and 4.0 cases
        // therefore state their number.
        int packets = -1; // -1: none when dropped, else one
    };
    std::string shapedText;
    // This call also fills shapedText, so it has to run before the table below copies that string
    // into an expected message.
    const Bytes shaped = FiveOhShapedLikeThreeOne(shapedText);
    // The first text is empty because a NUL ends a text, and this one begins with it.
    std::vector<TslMessage> shapedBack{V31(14, "")};
    for (int i = 1; i < 8; ++i)
        shapedBack.push_back(V31(static_cast<uint16_t>(20 + i), "Src " + std::to_string(i)));

    // Several sizes here are worked out by hand. A 5.0 packet with one message has 12 bytes before
    // its text, so TslMaxPacketBytes - 12 characters just fit and one more is too many. The PBC
    // leaves out its own two bytes: "abc" needs 4 + 6 + 3 = 13, so 14 promises a byte that never
    // comes. In 4 + 7 + 3 the last three bytes are counted but cannot hold a six-byte message
    // header. Literals such as "A\x01" "B" are split because a hex escape would otherwise swallow
    // the following B as another digit.
    const Case cases[] = {
        {"3.1 single, trailing spaces trimmed", Msg31(5, 0x00, "Cam 1"), {V31(5, "Cam 1")}},
        {"3.1 packed, tallies and brightness ignored",
         Join({Msg31(0, 0x3F, "  Left pad"), Msg31(126, 0x0F, "Last address"), Msg31(17, 0x30, "ABCDEFGHIJKLMNOP")}),
         {V31(0, "  Left pad"), V31(126, "Last address"), V31(17, "ABCDEFGHIJKLMNOP")},
         std::nullopt,
         0,
         3},
        {"3.1 UTF-8 taken as such, control characters kept, NUL",
         Join({Msg31(1, 0,
                     "A\x01"
                     "B\x7F\xC3\x80"),
               Msg31(2, 0, std::string("AB\0CD", 5))}),
         {V31(1, "A\x01"
                 "B\x7F\xC3\x80"),
          V31(2, "AB")},
         std::nullopt,
         0,
         2},
        {"3.1 bytes that are not UTF-8 are ISO-8859-1", Msg31(4, 0, "K\xFC\xE9"), {V31(4, "K\xC3\xBC\xC3\xA9")}},
        {"3.1 command data is no text",
         Join({Msg31(6, 0x40, "cmd"), Msg31(7, 0, "Text")}),
         {V31(7, "Text")},
         std::nullopt,
         1,
         2},
        {"4.0 with its colours", Msg40(9, 0x30, "Four", 0x21, 0x0C), {V40(9, "Four")}},
        {"4.0 messages back to back, then 3.1",
         Join({Msg40(1, 0, "A"), Msg40(2, 0, "B"), Msg31(3, 0, "C")}),
         {V40(1, "A"), V40(2, "B"), V31(3, "C")},
         std::nullopt,
         0,
         3},
        {"4.0 bad checksum: that message alone dropped",
         Join({Msg40(1, 0, "A", 0, 0, 0x11), Msg40(2, 0, "B")}),
         {V40(2, "B")},
         TslDrop::Checksum,
         0,
         1},
        {"4.0 VBC with bit 7 set", Join({Cut(Msg40(1, 0, "A"), 19), {0x82, 0, 0}}), {}, TslDrop::Unrecognised},
        {"3.1 all spaces is an empty text", Msg31(3, 0, ""), {V31(3, "")}},
        {"3.1 address 127 is not 3.1", Join({Msg31(127, 0, "x")}), {}, TslDrop::Unrecognised},
        {"3.1 short by a byte", Cut(Msg31(4, 0, "x"), 17), {}, TslDrop::Unrecognised},

        {"5.0 ASCII",
         Packet50(0, {Dmsg(0, 0x00C3, Ascii("Camera 1  ")), Dmsg(513, 0, Ascii("Studio\x01\x80"))}),
         {V50(0, "Camera 1"), V50(513, "Studio\x01\xC2\x80")}},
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
         {V50(1, "\xEF\xBF\xBD"
                 "A\xEF\xBF\xBD"
                 "Bc\x01\xC2\x85\xEF\xBF\xBD"),
          V50(2, "AB"), V50(3, "AB\xEF\xBF\xBD")}},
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
        {"5.0 PBC counts fewer bytes than came: the packet it counts is taken, the rest counted",
         Join({Packet50(0, {Dmsg(1, 0, Ascii("abc"))}), {0x01, 0x02, 0x03}}),
         {V50(1, "abc")},
         TslDrop::CountMismatch,
         0,
         1},
        {"5.0 two packets in one datagram",
         Join({Packet50(0, {Dmsg(1, 0, Ascii("one"))}), Packet50(0, {Dmsg(2, 0, Ascii("two"))}, -1, 0, 4)}),
         {V50(1, "one"), V50(2, "two", 4)},
         std::nullopt,
         0,
         2},
        {"5.0 wrapped in DLE/STX, 0xFE stuffed",
         Framed(Packet50(0, {Dmsg(0xFE, 0, Ascii("Wrapped"))})),
         {V50(0xFE, "Wrapped")}},
        {"5.0 wrapped, two packets",
         Join({Framed(Packet50(0, {Dmsg(1, 0, Ascii("a"))})), Framed(Packet50(0, {Dmsg(2, 0, Ascii("b"))}))}),
         {V50(1, "a"), V50(2, "b")},
         std::nullopt,
         0,
         2},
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
        {"fits both forms and fails as 5.0: 3.1", ThreeOneShapedLikeFiveOh(), shapedBack, std::nullopt, 0, 8},
        {"empty datagram", {}, {}, TslDrop::Unrecognised},
        {"text", Ascii("hello, world"), {}, TslDrop::Unrecognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslDecoded out;
        // A default TslFormat accepts the three versions and detects the DLE/STX wrapping by
        // itself, so the form is found from the bytes alone.
        DecodeTslDatagram(c.datagram, TslFormat{}, out);
        EXPECT_EQ(out.messages, c.texts);
        EXPECT_EQ(out.ignored, c.ignored);
        // A datagram is taken or dropped with one reason, but for the parts
        // of one that stand alone.
        EXPECT_EQ(out.packets, c.packets >= 0 ? uint64_t(c.packets) : c.drop ? 0u : 1u);
        // The whole set of drops is compared, so a second reason, or the same reason counted
        // twice, fails the case too.
        EXPECT_EQ(DropsOf(out), (c.drop ? Drops{{*c.drop, 1}} : Drops{}));
    }
}

// The published byte cases of the protocol, as datagrams (and the stream
// ones on a stream).
TEST(TslDatagram, PublishedByteCases)
{
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<TslMessage> texts;
        std::optional<TslDrop> drop = std::nullopt;
    };
    // The numbers can be checked by hand. In the 4.0 case the first 18 bytes add up to 824, which
    // is 56 modulo 128, and the checksum 0x48 (72) brings that to 128. In the first 5.0 case the
    // PBC 0x0F is 4 bytes of header, 6 of message header and 5 of text. In the wrapped case the
    // PBC 0x0C counts the doubled 0xFE once, so the count applies to the packet before stuffing.
    const Case cases[] = {
        {"3.1, address 5, tally 1, full brightness",
         "85 31 43 41 4D 20 31 20 20 20 20 20 20 20 20 20 20 20",
         {V31(5, "CAM 1")}},
        {"4.0, the same with checksum 0x48, VBC 0x02, colours",
         "85 31 43 41 4D 20 31 20 20 20 20 20 20 20 20 20 20 20 48 02 21 00",
         {V40(5, "CAM 1")}},
        {"5.0 on UDP, one message", "0F 00 00 00 00 00 01 00 E1 00 05 00 43 41 4D 20 31", {V50(1, "CAM 1")}},
        {"5.0 wrapped on UDP, index 0xFE stuffed",
         "FE 02 0C 00 00 00 00 00 FE FE 00 C0 00 02 00 56 54",
         {V50(0xFE, "VT")}},
        {"5.0 UTF-16LE, screen 2",
         "14 00 00 01 02 00 03 00 C0 00 0A 00 43 00 61 00 6D 00 20 00 E9 00",
         {V50(3, "Cam \xC3\xA9", 2)}},
        {"5.0 broadcast, empty text",
         "0A 00 00 00 FF FF FF FF 00 00 00 00",
         {V50(TslBroadcastIndex, "", TslEveryScreen)}},
        {"5.0 two messages, 12-byte NUL-padded texts",
         "28 00 00 00 00 00 01 00 C0 00 0C 00 49 4E 31 00 00 00 00 00 00 00 00 00 "
         "02 00 C0 00 0C 00 49 4E 32 00 00 00 00 00 00 00 00 00",
         {V50(1, "IN1"), V50(2, "IN2")}},
        {"5.0 PBC 10 more than the bytes received",
         "19 00 00 00 00 00 01 00 E1 00 05 00 43 41 4D 20 31",
         {},
         TslDrop::Truncated},
        {"4.0 checksum 0x49 instead of 0x48",
         "85 31 43 41 4D 20 31 20 20 20 20 20 20 20 20 20 20 20 49 02 21 00",
         {},
         TslDrop::Checksum},
        {"3.1 without the header bit",
         "05 31 43 41 4D 20 31 20 20 20 20 20 20 20 20 20 20 20",
         {},
         TslDrop::Unrecognised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslDecoded out;
        DecodeTslDatagram(HexBytes(c.bytes), TslFormat{}, out);
        EXPECT_EQ(out.messages, c.texts);
        EXPECT_EQ(DropsOf(out), (c.drop ? Drops{{*c.drop, 1}} : Drops{}));
    }

    // On a stream: the stuffed packet, then a DLE/STX inside a packet begun,
    // then a fresh packet: the partial one is dropped, the new one read.
    const Bytes wrapped = HexBytes("FE 02 0C 00 00 00 00 00 FE FE 00 C0 00 02 00 56 54");
    // Wrapped, this is 19 bytes: the two of DLE/STX and the 17 of the packet, none of which needs
    // doubling.
    const Bytes fresh = Framed(HexBytes("0F 00 00 00 00 00 01 00 E1 00 05 00 43 41 4D 20 31"));
    TslStreamDecoder stream;
    TslDecoded out;
    // The nine bytes cut from the front hold DLE/STX and 7 of the 17 packet bytes. The decoder is
    // still waiting for ten more when the next DLE/STX arrives, and it must start over there
    // rather than use those bytes to fill the old packet.
    stream.Feed(Join({wrapped, Cut(fresh, 9), fresh}), out);
    EXPECT_EQ(out.messages, (std::vector<TslMessage>{V50(0xFE, "VT"), V50(1, "CAM 1")}));
    EXPECT_EQ(DropsOf(out), (Drops{{TslDrop::Truncated, 1}}));
}

TEST(TslDatagram, FramingAndVersionsOfTheInput)
{
    const Bytes bare = Packet50(0, {Dmsg(1, 0, Ascii("Bare"))});
    const Bytes wrapped = Framed(Packet50(0, {Dmsg(2, 0, Ascii("Wrapped"))}));
    const Bytes v31 = Msg31(3, 0, "Three");
    const Bytes v40 = Msg40(4, 0, "Four");
    // A 3.1 message for address 126 with tally 2 begins with DLE/STX.
    const Bytes dleLike = Msg31(126, 0x02, "Address 126");
    // A version that is recognised but not enabled is dropped as Version, not as Unrecognised; the
    // cases below that use this set depend on the difference.
    const TslVersions only31 = TslVersions::Only(TslVersion::V31);
    struct Case {
        const char* name;
        TslFormat format;
        Bytes datagram;
        std::vector<TslMessage> texts;
        std::optional<TslDrop> drop = std::nullopt;
    };
    // Framing set to On refuses whatever lacks DLE/STX, 3.1 included, and the reason is Framing.
    // With Off, the marker is not looked for, so a wrapped packet matches no form and is
    // Unrecognised. Auto has to try 3.1 as well when the data begins with 0xFE 0x02, because
    // address 126 with the header bit is 0xFE.
    const Case cases[] = {
        {"auto: bare", {}, bare, {V50(1, "Bare")}},
        {"auto: wrapped", {}, wrapped, {V50(2, "Wrapped")}},
        {"auto: 3.1 that starts like DLE/STX", {}, dleLike, {V31(126, "Address 126")}},
        {"on: wrapped", Format(TslFraming::On), wrapped, {V50(2, "Wrapped")}},
        {"on: bare is refused", Format(TslFraming::On), bare, {}, TslDrop::Framing},
        {"on: 3.1 is refused", Format(TslFraming::On), v31, {}, TslDrop::Framing},
        {"off: bare", Format(TslFraming::Off), bare, {V50(1, "Bare")}},
        {"off: wrapped is not 5.0", Format(TslFraming::Off), wrapped, {}, TslDrop::Unrecognised},
        {"3.1 only: 3.1", Format(TslFraming::Auto, only31), v31, {V31(3, "Three")}},
        {"3.1 only: 4.0 refused", Format(TslFraming::Auto, only31), v40, {}, TslDrop::Version},
        {"3.1 only: 5.0 refused", Format(TslFraming::Auto, only31), bare, {}, TslDrop::Version},
        {"5.0 only: 3.1 refused",
         Format(TslFraming::Auto, TslVersions::Only(TslVersion::V50)),
         v31,
         {},
         TslDrop::Version},
        {"4.0 only: 4.0", Format(TslFraming::Auto, TslVersions::Only(TslVersion::V40)), v40, {V40(4, "Four")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslDecoded out;
        DecodeTslDatagram(c.datagram, c.format, out);
        EXPECT_EQ(out.messages, c.texts);
        EXPECT_EQ(DropsOf(out), (c.drop ? Drops{{*c.drop, 1}} : Drops{}));
    }
}

TEST(TslVersions, ParseAndText)
{
    struct Case {
        const char* text;
        bool ok;
        std::string back;
    };
    // Blanks around an item are allowed, but an empty item, another separator or other capitals
    // are not. Text() writes the versions in ascending order whatever the input order, and the
    // full set as "all".
    const Case cases[] = {
        {"all", true, "all"},
        {"3.1,4.0,5.0", true, "all"},
        {" 5.0 , 3.1 ", true, "3.1,5.0"},
        {"4.0", true, "4.0"},
        {"", false, ""},
        {"3.1,", false, ""},
        {"5", false, ""},
        {"3.1;5.0", false, ""},
        {"ALL", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 4.0 alone gives a failed parse something to spoil: the check on Text()
        // below expects "4.0" still to be there.
        TslVersions v = TslVersions::Only(TslVersion::V40);
        std::string why;
        EXPECT_EQ(TslVersions::Parse(c.text, v, why), c.ok) << why;
        EXPECT_EQ(v.Text(), c.ok ? c.back : "4.0");
        // The reason is filled in exactly when the parse fails.
        EXPECT_EQ(why.empty(), c.ok);
    }
}

TEST(TslDatagram, ShapeCheckFindsEveryThreeOneMessage)
{
    // Only the last of three messages has a bad address byte.
    Bytes d = Join({Msg31(1, 0, "a"), Msg31(2, 0, "b"), Msg31(3, 0, "c")});
    // Byte 36 is the first of the third message (2 x 18). 0x7F lacks the header bit and would mean
    // address 127, which 3.1 does not have.
    d[36] = 0x7F;
    TslDecoded out;
    DecodeTslDatagram(d, TslFormat{}, out);
    // The first two messages are good, yet neither may come out: the shape of the whole datagram
    // decides before a text is taken from it.
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(out.Drops(TslDrop::Unrecognised), 1u);
}

// The packets of the stream tests: a PBC of 0xFE, and UTF-16 text with 0xFE bytes.
const Bytes PacketA = Packet50(0, {Dmsg(1, 0, Ascii(Padded(254 - 4 - 6, 'a')))});
// The index and the text bytes FE 00 FE FE hold four bytes of 0xFE, each doubled on the wire, two
// of them side by side.
const Bytes PacketB = Packet50(1, {Dmsg(0xFE, 0, Utf16(u"\u00FE\uFEFE"))});
// Two display messages in one packet, the second on the broadcast index, so three packets yield
// four texts.
const Bytes PacketC = Packet50(0, {Dmsg(3, 0, Ascii("C")), Dmsg(0xFFFF, 0, Ascii("all"))});
// The 244 characters are what 254 - 4 - 6 leaves for the text of PacketA, and EF BB BE is U+FEFE
// in UTF-8.
const std::vector<TslMessage> TextsABC{V50(1, Padded(244, 'a')), V50(0xFE, "\xC3\xBE\xEF\xBB\xBE"), V50(3, "C"),
                                       V50(0xFFFF, "all")};

TEST(TslStream, StuffedPacketsComeOutAlikeHoweverTheReadsSplitThem)
{
    // Guards the test data: the low PBC byte has to be 0xFE so that the count itself is stuffed
    // and some split falls inside that pair.
    ASSERT_EQ(PacketA[0], 0xFE);
    const Bytes stream = Join({Framed(PacketA), Framed(PacketB), Framed(PacketC)});
    // The 6 stands for three DLE/STX markers of two bytes. Any length beyond that comes from
    // stuffing.
    ASSERT_GT(stream.size(), PacketA.size() + PacketB.size() + PacketC.size() + 6); // some bytes were doubled

    // All in one read, then split in two at every byte boundary.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // The first and last cuts give an empty read before or after the whole stream, which must
        // change nothing.
        SCOPED_TRACE("split at " + std::to_string(cut));
        TslStreamDecoder decoder;
        TslDecoded out;
        decoder.Feed(std::span(stream).first(cut), out);
        decoder.Feed(std::span(stream).subspan(cut), out);
        ASSERT_EQ(out.messages, TextsABC);
        ASSERT_EQ(out.packets, 3u);
        ASSERT_EQ(out.Drops(), 0u);
        // Once the last packet is complete nothing may be held back, wherever the cut fell.
        ASSERT_EQ(decoder.Buffered(), 0u);
    }
    // One byte per read.
    TslStreamDecoder decoder;
    TslDecoded out;
    // The span points at the loop variable, whose value is gone after each call, so the decoder
    // has to keep its own copy of whatever it needs from earlier reads.
    for (uint8_t b : stream)
        decoder.Feed(std::span(&b, 1), out);
    EXPECT_EQ(out.messages, TextsABC);
}

TEST(TslStream, BrokenPacketsAreDroppedAndTheStreamResynchronises)
{
    const Bytes good = Framed(PacketC);
    const std::vector<TslMessage> goodTexts{V50(3, "C"), V50(0xFFFF, "all")};
    // Takes its list by value and appends the texts of one more good packet to that copy, leaving
    // goodTexts as it is.
    auto twice = [&](std::vector<TslMessage> first) {
        first.insert(first.end(), goodTexts.begin(), goodTexts.end());
        return first;
    };
    Bytes oversized = Framed(Packet50(0, {Dmsg(1, 0, Ascii(Padded(3000, 'z')))}));
    Bytes cut = Framed(PacketA);
    // Wrapped, PacketA is 259 bytes, so 129 remain. The end falls among the plain 'a' characters,
    // not inside a stuffed pair, while the PBC still promises 254 bytes.
    cut.resize(cut.size() / 2);
    Bytes badEscape = Framed(PacketA);
    // The text begins at offset 15: two bytes of DLE/STX, then twelve of headers with the 0xFE of
    // the PBC doubled. Offset 20 is thus a text character, and the bad escape comes after a sound
    // header.
    badEscape[20] = 0xFE;
    badEscape.insert(badEscape.begin() + 21, 0x41); // 0xFE 0x41
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<TslMessage> texts;
        Drops drops;
    };
    // Garbage is counted once per unbroken run, not per byte, and the doubled 0xFE before 0x02 in
    // the first case must not pass for a packet start. With a PBC of 8, only 4 bytes are left for
    // messages, too few for a six-byte header, hence CountMismatch; the 5 bytes beyond the count
    // are then one run of garbage. In the last case the control data FE 02 is stuffed on the wire
    // and so does not look like a new packet.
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
        {"a packet without a DLE/STX, framing on", Join({PacketC, good}), goodTexts, {{TslDrop::Garbage, 1}}},
        {"control data and screen control ignored",
         Join({Framed(Packet50(0, {Dmsg(1, 0x8001, {0xFE, 0x02})})), Framed(Packet50(2, {})), good}),
         goodTexts,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslStreamDecoder decoder(Format(TslFraming::On));
        TslDecoded out;
        decoder.Feed(c.stream, out);
        // Ends the stream as a closed connection would. No case stops inside a packet, so this
        // must not add a Truncated drop.
        decoder.Finish(out);
        EXPECT_EQ(out.messages, c.texts);
        EXPECT_EQ(DropsOf(out), c.drops);
        EXPECT_LE(decoder.Buffered(), TslMaxPacketBytes);
    }
}

TEST(TslStream, ClosingMidPacketIsATruncatedPacket)
{
    Bytes half = Framed(PacketB);
    // The last text byte is 0xFE and travels as a pair, so taking one byte off leaves the decoder
    // in the middle of an escape as well as of a packet.
    half.resize(half.size() - 1);
    TslStreamDecoder decoder;
    TslDecoded out;
    decoder.Feed(half, out);
    EXPECT_GT(decoder.Buffered(), 0u);
    decoder.Finish(out);
    // The unfinished packet is reported by Finish, because only the end of the connection shows
    // that the rest will not come.
    EXPECT_EQ(out.Drops(TslDrop::Truncated), 1u);
    EXPECT_EQ(decoder.Buffered(), 0u);
    // The decoder then serves a new connection from a clean start.
    decoder.Feed(Framed(PacketC), out);
    // Both texts are from PacketC, as PacketB gave none. A half escape left over from before would
    // have spoiled the 0xFE that opens this packet.
    EXPECT_EQ(out.messages.size(), 2u);
    // The same out has been filled throughout, so this is still the one drop from Finish.
    EXPECT_EQ(out.Drops(), 1u);
}

TEST(TslDrop, NamesAreDistinct)
{
    std::set<std::string> names;
    // Walks the kinds by number, which relies on the enumerators running from 0 to TslDropKinds -
    // 1 without a gap.
    for (size_t i = 0; i < TslDropKinds; ++i)
        names.insert(TslDropName(static_cast<TslDrop>(i)));
    // The set merges equal names, so two kinds sharing one would make it smaller than the number
    // of kinds.
    EXPECT_EQ(names.size(), TslDropKinds);
    EXPECT_STREQ(TslDropName(TslDrop::CountMismatch), "count");
}

} // namespace
