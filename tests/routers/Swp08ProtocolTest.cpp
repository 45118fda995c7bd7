// The SW-P-08 codec: the fact sheet's vectors both ways, its negative cases,
// DLE doubling of the count and checksum, reads of any size, and the
// messages a client takes.
#include "server/routers/swp08/Swp08Protocol.h"

#include "RouterBytes.h"

#include <gtest/gtest.h>

namespace
{
// Decodes the stream in a single Feed with a new decoder. Finish is not called, so a frame still
// open at the end leaves no event and no Truncated drop; a test of that needs its own decoder.
Swp08Framed Frames(const Bytes& stream)
{
    Swp08FrameDecoder decoder;
    Swp08Framed out;
    decoder.Feed(stream, out);
    return out;
}

// The one good frame of `stream`'s DATA.
Bytes DataOf(const Bytes& stream)
{
    const Swp08Framed out = Frames(stream);
    EXPECT_EQ(out.events.size(), 1u) << Hex(stream);
    if (out.events.size() != 1 || out.events[0].kind != Swp08Event::Kind::Frame)
        return {};
    return out.events[0].data;
}

TEST(Swp08Protocol, WhatAClientSendsIsTheDocumentsFrames)
{
    // A frame is 10 02, DATA, its byte count, a checksum and 10 03. The checksum brings the sum of
    // DATA and count to 0 in 8 bits: for S1, 01 + 11 + 00 + 01 + 04 is 17 hex, so E9. In S7 the 10
    // of DATA is sent twice but counted and summed once. S8 splits numbers by 128: 200 is 1 * 128
    // + 72, 300 is 2 * 128 + 44, and the byte 12 holds both multipliers. S15 to S19 are written
    // out because the builders choose the standard form for numbers this small.
    const struct {
        const char* name;
        Bytes data;
        const char* frame;
    } cases[] = {
        {"S1 interrogate m1 l1 destination 1", Swp08InterrogateData(1, 1, 1), "10 02 01 11 00 01 04 E9 10 03"},
        {"S3 connect m1 l1 destination 2 source 0", Swp08ConnectData(1, 1, 2, 0), "10 02 02 11 00 02 00 05 E6 10 03"},
        {"S5 protocol implementation request", {Swp08Command::ProtocolRequest}, "10 02 61 01 9E 10 03"},
        {"S7 destination 16: the DLE doubled", Swp08ConnectData(0, 0, 16, 5), "10 02 02 00 00 10 10 05 05 E4 10 03"},
        {"S8 destination 200 source 300: the multiplier", Swp08ConnectData(0, 0, 200, 300),
         "10 02 02 00 12 48 2C 05 73 10 03"},
        {"S9 tally dump request", Swp08TallyDumpRequestData(0, 0), "10 02 15 00 02 E9 10 03"},
        {"S12 source names, 8 characters", Swp08SourceNamesRequestData(0, 0, 1), "10 02 64 00 01 03 98 10 03"},
        {"S13 destination names, 8 characters", Swp08DestinationNamesRequestData(0, 1), "10 02 66 00 01 03 96 10 03"},
        {"S15 extended interrogate", {0x81, 0x00, 0x00, 0x01, 0x2C}, "10 02 81 00 00 01 2C 05 4D 10 03"},
        {"S16 extended connect", {0x82, 0x00, 0x01, 0x01, 0x2C, 0x03, 0xE8}, "10 02 82 00 01 01 2C 03 E8 07 5E 10 03"},
        {"S17 extended tally dump request", {0x95, 0x00, 0x00}, "10 02 95 00 00 03 68 10 03"},
        {"S18 extended source names", {0xE4, 0x00, 0x00, 0x01}, "10 02 E4 00 00 01 04 17 10 03"},
        {"S19 extended destination names", {0xE6, 0x00, 0x01}, "10 02 E6 00 01 03 16 10 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(Swp08Frame(c.data)), c.frame);
        EXPECT_EQ(DataOf(FromHex(c.frame)), c.data);
    }
}

TEST(Swp08Protocol, TheExtendedFormsWhereTheStandardOnesCannotReach)
{
    // The standard form reaches matrix and level 15 and number 1023, which is 7 * 128 + 127 and
    // goes out as 70 7F. One value past its limit is enough for the extended form, with a byte
    // each for matrix and level and two for a number: 1500 is 05 DC. In the connect, source 1024
    // alone forces it, since destination 300 would fit.
    EXPECT_EQ(Hex(Swp08InterrogateData(0, 0, 1500)), "81 00 00 05 DC");
    EXPECT_EQ(Hex(Swp08InterrogateData(16, 0, 1)), "81 10 00 00 01");
    EXPECT_EQ(Hex(Swp08InterrogateData(0, 16, 1023)), "81 00 10 03 FF");
    EXPECT_EQ(Hex(Swp08InterrogateData(15, 15, 1023)), "01 FF 70 7F");
    EXPECT_EQ(Hex(Swp08ConnectData(0, 1, 300, 1024)), "82 00 01 01 2C 04 00");
    EXPECT_EQ(Hex(Swp08TallyDumpRequestData(0, 20)), "95 00 14");
    EXPECT_EQ(Hex(Swp08SourceNamesRequestData(17, 0, 2)), "E4 11 00 02");
    // This request has no level, so only the matrix can force the extended form. The last byte is
    // the name length code.
    EXPECT_EQ(Hex(Swp08DestinationNamesRequestData(16, 2)), "E6 10 02");
}

TEST(Swp08Protocol, TheControllersMessages)
{
    auto message = [](const char* frame) {
        Swp08Message m;
        RouterDrop why{};
        EXPECT_TRUE(DecodeSwp08Message(DataOf(FromHex(frame)), m, why)) << frame;
        return m;
    };
    const Swp08Message s2 = message("10 02 03 11 01 01 19 05 CC 10 03");
    EXPECT_EQ(s2.kind, Swp08Message::Kind::Tally);
    // The multiplier byte 01 adds 1 * 128 to the source's 19 hex, which is 25: 153.
    EXPECT_EQ(std::tie(s2.matrix, s2.level, s2.destination, s2.source), std::make_tuple(1, 1, 1, 153));
    const Swp08Message s4 = message("10 02 04 11 00 02 00 05 E4 10 03");
    EXPECT_EQ(s4.kind, Swp08Message::Kind::Connected);
    EXPECT_EQ(std::tie(s4.matrix, s4.level, s4.destination, s4.source), std::make_tuple(1, 1, 2, 0));
    // After the count 3 and the first destination 0 come the sources, a byte each. The word dump
    // that follows has two bytes for the first destination and for each source: 01 00 is 256, 01
    // 2C is 300.
    const Swp08Message s10 = message("10 02 16 00 03 00 05 06 07 07 CE 10 03");
    EXPECT_EQ(s10.kind, Swp08Message::Kind::TallyDump);
    EXPECT_EQ(s10.first, 0);
    EXPECT_EQ(s10.sources, (std::vector<int>{5, 6, 7}));
    const Swp08Message s11 = message("10 02 17 00 02 01 00 01 2C 00 07 09 A9 10 03");
    EXPECT_EQ(s11.kind, Swp08Message::Kind::TallyDump);
    EXPECT_EQ(s11.first, 256);
    EXPECT_EQ(s11.sources, (std::vector<int>{300, 7}));
    const Swp08Message s14 =
        message("10 02 6A 00 01 00 00 02 43 41 4D 20 31 20 20 20 43 41 4D 20 32 20 20 20 16 78 10 03");
    // Length code 1 cuts the text every 8 bytes; the padding at the end of a name goes, the blank
    // inside CAM 1 stays.
    EXPECT_EQ(s14.kind, Swp08Message::Kind::SourceNames);
    EXPECT_EQ(s14.nameLength, 8);
    EXPECT_EQ(s14.first, 0);
    EXPECT_EQ(s14.names, (std::vector<std::string>{"CAM 1", "CAM 2"}));

    // The extended forms, built here with the document's layouts.
    const Swp08Message tally = message(Hex(Swp08Frame({0x84, 0x02, 0x03, 0x04, 0x00, 0x03, 0xE8})).c_str());
    EXPECT_EQ(tally.kind, Swp08Message::Kind::Connected);
    EXPECT_TRUE(tally.extended);
    EXPECT_EQ(std::tie(tally.matrix, tally.level, tally.destination, tally.source), std::make_tuple(2, 3, 1024, 1000));
    // The 10 10 at the end is one source, 1010 hex, not a doubled DLE: Swp08Frame doubles both
    // bytes and the decoder undoes it. The first destination 05 00 is 1280.
    const Swp08Message dump = message(Hex(Swp08Frame({0x97, 0x00, 0x20, 0x01, 0x05, 0x00, 0x10, 0x10})).c_str());
    EXPECT_EQ(dump.kind, Swp08Message::Kind::TallyDump);
    EXPECT_EQ(std::tie(dump.level, dump.first), std::make_tuple(32, 1280));
    EXPECT_EQ(dump.sources, (std::vector<int>{0x1010}));
    // A 4-character name padded with NULs, one with a byte that is not ASCII.
    const Swp08Message names =
        message(Hex(Swp08Frame({0xEB, 0x11, 0x00, 0x00, 0x07, 0x02, 'V', 'T', 0, 0, 'C', 0xE9, ' ', ' '})).c_str());
    // Destination names carry no level: after matrix 11 hex come length code 0, first 00 07 and
    // count 2. NUL padding is trimmed like blanks, and the byte E9 becomes a question mark.
    EXPECT_EQ(names.kind, Swp08Message::Kind::DestinationNames);
    EXPECT_EQ(std::tie(names.matrix, names.first, names.nameLength), std::make_tuple(17, 7, 4));
    EXPECT_EQ(names.names, (std::vector<std::string>{"VT", "C?"}));
}

TEST(Swp08Protocol, MessagesThatDoNotParse)
{
    // These are DATA without framing, as a frame can pass its checksum and still promise more than
    // it holds. The byte dump counts 3 sources and has 2; the names call for 2 * 4 characters and
    // 4 are there.
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"a tally one byte short", {0x03, 0x11, 0x01, 0x01}},
        {"an extended tally one byte short", {0x83, 0, 0, 0, 1, 0}},
        {"a byte dump whose count runs past its end", {0x16, 0x00, 0x03, 0x00, 0x05, 0x06}},
        {"a word dump whose count runs past its end", {0x17, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"names whose count runs past the end", {0x6A, 0x00, 0x00, 0x00, 0x00, 0x02, 'A', 'B', 'C', 'D'}},
        {"names of an unknown length code", {0x6A, 0x00, 0x05, 0x00, 0x00, 0x01, 'A'}},
        {"names without their count", {0x6B, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Swp08Message m;
        RouterDrop why{};
        EXPECT_FALSE(DecodeSwp08Message(c.data, m, why));
        EXPECT_EQ(why, RouterDrop::Malformed);
    }
    Swp08Message m;
    RouterDrop why{};
    // A command the decoder does not know is no fault: it returns true with kind Other, so the
    // caller can pass over it without counting a drop.
    ASSERT_TRUE(DecodeSwp08Message(Bytes{0x62, 0x01, 0x02}, m, why));
    EXPECT_EQ(m.kind, Swp08Message::Kind::Other);
}

TEST(Swp08Protocol, ThePackagingChecks)
{
    using Kind = Swp08Event::Kind;
    const Bytes s1 = FromHex("10 02 01 11 00 01 04 E9 10 03");
    // One drop count is checked per case; streams without faults name Garbage with 0. S1 with BTC
    // 05 has a checksum that no longer fits either, so its reason shows that the byte count takes
    // precedence. Among the bytes between frames, 44 10 44 stays one run although it holds a DLE,
    // which makes three with 41 42 43 and 45.
    const struct {
        const char* name;
        std::string stream;
        std::vector<Kind> events;
        RouterDrop reason;
        uint64_t drops;
    } cases[] = {
        {"S6 ACK and NAK", "10 06 10 15", {Kind::Ack, Kind::Nak}, RouterDrop::Garbage, 0},
        {"S1 with CHK E8", "10 02 01 11 00 01 04 E8 10 03", {Kind::Bad}, RouterDrop::Checksum, 1},
        {"S1 with BTC 05", "10 02 01 11 00 01 05 E9 10 03", {Kind::Bad}, RouterDrop::ByteCount, 1},
        {"a frame of nothing", "10 02 10 03", {Kind::Bad}, RouterDrop::ByteCount, 1},
        {"S7 without its doubled DLE, then S1: NAK and start again",
         "10 02 02 00 00 10 05 05 E4 10 03 " + Hex(s1),
         {Kind::Bad, Kind::Frame},
         RouterDrop::Framing,
         1},
        {"a frame cut by the next", "10 02 01 11 " + Hex(s1), {Kind::Bad, Kind::Frame}, RouterDrop::Framing, 1},
        {"an ACK inside a frame cuts it",
         "10 02 01 11 10 06 " + Hex(s1),
         {Kind::Bad, Kind::Ack, Kind::Frame},
         RouterDrop::Framing,
         1},
        {"two frames and an ACK in one read",
         Hex(s1) + " 10 06 " + Hex(s1),
         {Kind::Frame, Kind::Ack, Kind::Frame},
         RouterDrop::Garbage,
         0},
        {"bytes between frames: one count per run",
         "41 42 43 " + Hex(s1) + " 44 10 44 10 06 45",
         {Kind::Frame, Kind::Ack},
         RouterDrop::Garbage,
         3},
        {"a frame longer than any",
         "10 02 " + std::string(3 * 300, '1') + " 10 03",
         {Kind::Bad},
         RouterDrop::Oversized,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Swp08Framed out = Frames(FromHex(c.stream));
        std::vector<Kind> kinds;
        for (const Swp08Event& e : out.events)
            kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.events);
        EXPECT_EQ(out.Drops(c.reason), c.drops);
        for (const Swp08Event& e : out.events) {
            if (e.kind == Kind::Frame) {
                EXPECT_EQ(Hex(e.data), "01 11 00 01");
            }
        }
    }
}

TEST(Swp08Protocol, ADleInTheCountOrTheChecksumIsDoubled)
{
    // 16 bytes of DATA: BTC is 0x10. DATA whose sum makes CHK 0x10.
    const Bytes sixteen(16, 0x01);
    const Bytes withCount = Swp08Frame(sixteen);
    EXPECT_EQ(Hex(Bytes(withCount.end() - 5, withCount.end())), "10 10 E0 10 03");
    EXPECT_EQ(DataOf(withCount), sixteen);
    const Bytes data = {0x01, 0xED}; // 0x01 + 0xED + BTC 2 = 0xF0: CHK 0x10
    const Bytes withChecksum = Swp08Frame(data);
    // The first two 10 after the count 02 are the checksum; the third opens the closing 10 03.
    EXPECT_EQ(Hex(withChecksum), "10 02 01 ED 02 10 10 10 03");
    EXPECT_EQ(DataOf(withChecksum), data);
}

TEST(Swp08Protocol, ReadsOfAnySizeDecodeAlike)
{
    Bytes stream;
    for (const Bytes& part :
         {Swp08Frame(Swp08ConnectData(0, 0, 16, 5)), FromHex("10 06 33"), Swp08Frame(Bytes(16, 0x01)),
          FromHex("10 02 01 11 00 01 04 E8 10 03"), Swp08Frame(Swp08InterrogateData(1, 1, 1))})
        stream.insert(stream.end(), part.begin(), part.end());
    const Swp08Framed whole = Frames(stream);
    ASSERT_EQ(whole.events.size(), 5u);
    // Pieces of 1 part every DLE from the byte after it. 11 ends the first read between the first
    // frame's closing 10 and 03, as that frame is 12 bytes long. The decoder has to keep its state
    // between Feed calls, and out collects over all of them.
    for (size_t piece : {1u, 2u, 3u, 11u}) {
        SCOPED_TRACE(piece);
        Swp08FrameDecoder decoder;
        Swp08Framed out;
        for (size_t at = 0; at < stream.size(); at += piece)
            decoder.Feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), out);
        EXPECT_EQ(out.events, whole.events);
        EXPECT_EQ(out.drops, whole.drops);
    }
    // The connection's end cuts a frame begun: nobody hears a NAK.
    Swp08FrameDecoder decoder;
    Swp08Framed out;
    decoder.Feed(FromHex("10 02 01 11"), out);
    // Finish is what counts the open frame and empties the buffer; Feed cannot, as the rest might
    // still come.
    decoder.Finish(out);
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(out.Drops(RouterDrop::Truncated), 1u);
    EXPECT_EQ(decoder.Buffered(), 0u);
}

TEST(Swp08Protocol, NameLengthCodes)
{
    EXPECT_EQ(Swp08NameLengthCode(4), 0);
    EXPECT_EQ(Swp08NameLengthCode(8), 1);
    EXPECT_EQ(Swp08NameLengthCode(12), 2);
    EXPECT_EQ(Swp08NameLengthCode(32), 4);
    // -1 stands for a length without a code. 32 has one, although NameLength in server.ini takes
    // only 4, 8 or 12.
    EXPECT_EQ(Swp08NameLengthCode(10), -1);
}
} // namespace
