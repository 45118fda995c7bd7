// The stream reassembly in every form a TCP sender uses: wrapped and bare
// 5.0, 3.1 and 4.0 back to back; split at every byte, or all in one read.
#include "TslBytes.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

// Feeds `stream` in two reads split at `cut`, and ends it.
TslDecoded SplitAt(const TslFormat& format, const Bytes& stream, size_t cut, TslStreamDecoder::Carries* mode = nullptr)
{
    // Every call builds a fresh decoder, so nothing learned at one split can help the next. A
    // `cut` of 0 or of the whole size makes one of the two reads empty, which must change nothing.
    TslStreamDecoder decoder(format);
    TslDecoded out;
    decoder.Feed(std::span(stream).first(cut), out);
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, so they only compile in a
    // function returning void.
    EXPECT_LE(decoder.Buffered(), TslMaxPacketBytes);
    decoder.Feed(std::span(stream).subspan(cut), out);
    // Read before the stream is ended, so the mode compared is the one the bytes alone led to.
    if (mode)
        *mode = decoder.Mode();
    decoder.Finish(out);
    // Even a stream cut mid-message must leave nothing behind: its remainder has to come out as a
    // message or be counted as a drop.
    EXPECT_EQ(decoder.Buffered(), 0u);
    return out;
}

// These constants are initialised in the order they stand, so Only31 must stay above EightBit,
// which is built from it.
const TslVersions Only31 = TslVersions::Only(TslVersion::V31);
const TslVersions Only40 = TslVersions::Only(TslVersion::V40);
const TslVersions EightBit = Only31.With(TslVersion::V40);

// One packet whose PBC's low byte and text hold 0xFE (stuffed when wrapped).
const Bytes WithFe = Packet50(0, {Dmsg(0xFEFE, 0, Ascii(std::string(254 - 4 - 6, 'a')))});
// In UTF-16 the last letter holds a 0xFE byte too, so this packet also needs stuffing when
// wrapped. TwoTexts expects the letter as UTF-8, C3 BE, and the trailing 3 again.
const Bytes Second = Packet50(1, {Dmsg(2, 0, Utf16(u"Zwei \u00FE"))}, -1, 0, 3);
// The first text is 254 - 4 - 6 = 244 letters long; change the length here and in WithFe together.
const std::vector<TslMessage> TwoTexts{V50(0xFEFE, std::string(244, 'a')), V50(2, "Zwei \xC3\xBE", 3)};

TEST(TslStreamForms, EveryFormComesOutAlikeHoweverTheReadsSplitIt)
{
    using Carries = TslStreamDecoder::Carries;
    struct Case {
        const char* name;
        TslFormat format;
        Bytes stream;
        std::vector<TslMessage> texts;
        Carries carries;
    };
    const Case cases[] = {
        {"wrapped 5.0, auto", {}, Join({Framed(WithFe), Framed(Second)}), TwoTexts, Carries::Wrapped50},
        {"wrapped 5.0, on", Format(TslFraming::On), Join({Framed(WithFe), Framed(Second)}), TwoTexts,
         Carries::Wrapped50},
        {"bare 5.0, auto", {}, Join({WithFe, Second}), TwoTexts, Carries::Bare50},
        {"bare 5.0, off", Format(TslFraming::Off), Join({WithFe, Second}), TwoTexts, Carries::Bare50},
        {"3.1, every version",
         {},
         Join({Msg31(0, 0x30, "Zero"), Msg31(126, 0x02, "Last")}),
         {V31(0, "Zero"), V31(126, "Last")},
         Carries::EightBit},
        {"3.1 only",
         Format(TslFraming::Off, Only31),
         Join({Msg31(1, 0, "One"), Msg31(2, 0, "Two")}),
         {V31(1, "One"), V31(2, "Two")},
         Carries::EightBit},
        {"4.0, every version",
         {},
         Join({Msg40(1, 0, "One", 1, 2), Msg40(2, 0, "Two")}),
         {V40(1, "One"), V40(2, "Two")},
         Carries::EightBit},
        {"4.0 only",
         Format(TslFraming::Off, Only40),
         Join({Msg40(1, 0, "One"), Msg40(2, 0, "Two")}),
         {V40(1, "One"), V40(2, "Two")},
         Carries::EightBit},
        {"a lone 3.1 message, 3.1 and 4.0 taken: complete when the stream ends",
         Format(TslFraming::Off, EightBit),
         Msg31(9, 0, "Nine"),
         {V31(9, "Nine")},
         Carries::EightBit},
    };
    // The cut runs from 0 up to and including the size, so a stream of n bytes is decoded n + 1
    // times, then once more byte by byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            Carries carries = Carries::Unknown;
            const TslDecoded out = SplitAt(c.format, c.stream, cut, &carries);
            // ASSERT ends the whole test at the first bad split, so one fault is not reported
            // again for every later cut; the traces name the case and the cut.
            ASSERT_EQ(out.messages, c.texts);
            ASSERT_EQ(out.Drops(), 0u);
            ASSERT_EQ(carries, c.carries);
        }
        // One byte per read.
        TslStreamDecoder decoder(c.format);
        TslDecoded out;
        for (uint8_t b : c.stream)
            decoder.Feed(std::span(&b, 1), out);
        // The lone 3.1 message needs this call: with 4.0 taken as well, no further byte comes to
        // settle which version it is.
        decoder.Finish(out);
        EXPECT_EQ(out.messages, c.texts);
    }
}

TEST(TslStreamForms, ThreeOneIsTakenOnceTheNextByteTellsItIsNotFourOh)
{
    // With both taken, a 3.1 message waits for the byte after it; once the
    // stream showed 3.1, the next ones do not.
    TslStreamDecoder decoder(Format(TslFraming::Off, EightBit));
    TslDecoded out;
    decoder.Feed(Msg31(1, 0, "One"), out);
    // No Finish in this test: it would end the wait that is being checked here.
    EXPECT_TRUE(out.messages.empty());
    // The start of this message releases "One"; "Two" then comes out with no byte after it, since
    // the version is settled.
    decoder.Feed(Msg31(2, 0, "Two"), out);
    EXPECT_EQ(out.messages, (std::vector<TslMessage>{V31(1, "One"), V31(2, "Two")}));

    // Said to carry 3.1 only, the first is taken at once.
    TslStreamDecoder only(Format(TslFraming::Off, Only31));
    TslDecoded first;
    only.Feed(Msg31(1, 0, "One"), first);
    EXPECT_EQ(first.messages, (std::vector<TslMessage>{V31(1, "One")}));
}

TEST(TslStreamForms, BrokenPartsAreDroppedAndTheStreamGoesOn)
{
    const Bytes good31 = Msg31(5, 0, "Good");
    const Bytes good40 = Msg40(5, 0, "Good");
    const Bytes good50 = Packet50(0, {Dmsg(5, 0, Ascii("Good"))});
    // The 9 is declared as LENGTH although the text has only 3 bytes.
    Bytes badLength = Packet50(0, {Dmsg(1, 0, Ascii("abc"), 9)});
    struct Case {
        const char* name;
        TslFormat format;
        Bytes stream;
        std::vector<TslMessage> texts;
        Drops drops;
    };
    // A run of unusable bytes counts as one drop, not one per byte: the six before the 3.1 message
    // give Garbage 1. In the VBC case, 19 bytes are the 18 of the 3.1 layout plus the checksum, so
    // 0x82 (bit 7 set) lands where the VBC belongs.
    const Case cases[] = {
        {"4.0 with a bad checksum between good ones",
         Format(TslFraming::Off, Only40),
         Join({good40, Msg40(6, 0, "Bad", 0, 0, 0x7F), good40}),
         {V40(5, "Good"), V40(5, "Good")},
         {{TslDrop::Checksum, 1}}},
        {"3.1 after bytes without the header bit",
         Format(TslFraming::Off, Only31),
         Join({Ascii("\x01\x02junk"), good31}),
         {V31(5, "Good")},
         {{TslDrop::Garbage, 1}}},
        {"4.0 whose VBC has bit 7 set",
         Format(TslFraming::Off, Only40),
         Join({Cut(good40, 19), {0x82}, good40}),
         {V40(5, "Good")},
         {{TslDrop::Version, 1}}},
        {"bare 5.0 after garbage",
         Format(TslFraming::Off),
         Join({Ascii("zz"), good50}),
         {V50(5, "Good")},
         {{TslDrop::Garbage, 1}}},
        {"bare 5.0 with a LENGTH past its end, then a good one",
         Format(TslFraming::Off),
         Join({badLength, good50}),
         {V50(5, "Good")},
         {{TslDrop::LengthOverrun, 1}}},
        {"bare 5.0 cut by the close",
         Format(TslFraming::Off),
         Join({good50, Cut(good50, 9)}),
         {V50(5, "Good")},
         {{TslDrop::Truncated, 1}}},
        {"3.1 cut by the close",
         Format(TslFraming::Off, Only31),
         Join({good31, Cut(good31, 10)}),
         {V31(5, "Good")},
         {{TslDrop::Truncated, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A cut inside the broken part must not count it twice, nor cost the good message beside
        // it.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            const TslDecoded out = SplitAt(c.format, c.stream, cut);
            ASSERT_EQ(out.messages, c.texts);
            // The whole tally is compared, so a drop for any other reason fails as well.
            ASSERT_EQ(DropsOf(out), c.drops);
        }
    }
}

TEST(TslStreamForms, StuffingIsUndoneOnceEvenWhereTheWrappedBytesRepeatIt)
{
    // A text of FE FE, wrapped: FE FE FE FE on the wire, FE FE after.
    const Bytes packet = Packet50(0, {Dmsg(1, 0, Bytes{'A', 0xFE, 0xFE, 'B'})});
    // The cut at 11 falls in the first frame ahead of its text, which starts at byte 14: 2 of
    // framing, 6 of packet header, 6 of message header.
    TslDecoded out = SplitAt({}, Join({Framed(packet), Framed(packet)}), 11);
    // ASSERT, because the lines below index both messages.
    ASSERT_EQ(out.messages.size(), 2u);
    // Each FE becomes C3 BE in UTF-8. The literal is broken before the B because a hex escape
    // would otherwise take it as another digit.
    EXPECT_EQ(out.messages[0].text, "A\xC3\xBE\xC3\xBE"
                                    "B");
    EXPECT_EQ(out.messages[1], out.messages[0]);
}

} // namespace
