// A seeded fuzz pass over both router codecs and the sessions behind them:
// random bytes and mutations of valid streams, read whole and in random
// pieces. Whatever comes in, the codecs keep their promises and the state
// stays within its bounds.
#include "server/routers/swp08/Swp08Session.h"
#include "server/routers/videohub/VideohubSession.h"

#include "RouterBytes.h"
#include "platform/CodePage.h"
#include "support/Fuzzer.h"

#include <gtest/gtest.h>

namespace
{
// Builds streams from random bytes, valid samples and mutations of them, and runs them through the
// Videohub and SW-P-08 decoders and then through the sessions. Each decoder reads a stream twice,
// once whole and once in random pieces, and both readings have to agree before the results are
// checked against the protocol limits. One fuzzer per test makes the choices, piece sizes
// included, so an added draw shifts the ones that follow. Counters at the end of the decoder tests
// make sure the streams got past the framing.
const std::string VideohubDump = "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n"
                                 "VIDEOHUB DEVICE:\nDevice present: true\nModel name: R\nVideo inputs: 12\n"
                                 "Video outputs: 12\n\n"
                                 "INPUT LABELS:\n0 Camera 1\n1 Caf\xE9\n11 Last: one\n\n"
                                 "OUTPUT LABELS:\r\n0 Out 1\r\n\r\n"
                                 "VIDEO OUTPUT LOCKS:\n0 U\n\n"
                                 "VIDEO OUTPUT ROUTING:\n0 1\n11 11\n\n"
                                 "ACK\n\nNAK\n\nEND PRELUDE:\n\n";
// Passed to Mutate along with the dump: block headers, line ends and numbers, which changes to
// single bytes would rarely spell.
const std::vector<std::string_view> VideohubWords = {"INPUT LABELS:",
                                                     "OUTPUT LABELS:",
                                                     "VIDEO OUTPUT ROUTING:",
                                                     "VIDEOHUB DEVICE:",
                                                     "PROTOCOL PREAMBLE:",
                                                     "ACK",
                                                     "NAK",
                                                     "\n\n",
                                                     "\r\n",
                                                     "Video inputs: ",
                                                     "Device present:",
                                                     " 4095 ",
                                                     " 4096 ",
                                                     "99999",
                                                     "Version: "};

// The bytes listed are those the text protocol turns on, line ends, blank, colon and digits, and
// some such as 0xC3 and 0xFF that are not UTF-8 on their own.
Fuzzer VideohubFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {'\n', '\r', ' ', ':', '0', '9', 'A', 0x00, 0x7F, 0xC3, 0xE9, 0xFF});
}

// 0x10 with 0x02, 0x03, 0x06 or 0x15 after it starts a frame, ends one, or is an ACK or a NAK, so
// these bytes upset the framing most.
Fuzzer Swp08Fuzzer(uint64_t seed)
{
    return Fuzzer(seed, {0x10, 0x02, 0x03, 0x06, 0x15, 0x00, 0xFF, 0x7F, 0x80, 0x20, 0x6A, 0x16, 0x17});
}

// The hex seeds carry their framing written out, the others get it from Swp08Frame. In the first,
// the data 03 11 01 01 19 is followed by its count 05 and the checksum CC: 2F + 05 + CC is 0x100,
// so the low byte of the sum is zero. The last seed is an ACK and a NAK without a frame.
std::vector<Bytes> Swp08Seeds()
{
    auto frame = [](std::initializer_list<uint8_t> d) { return Swp08Frame(d); };
    return {
        FromHex("10 02 03 11 01 01 19 05 CC 10 03"),
        FromHex("10 02 16 00 03 00 05 06 07 07 CE 10 03"),
        FromHex("10 02 17 00 02 01 00 01 2C 00 07 09 A9 10 03"),
        FromHex("10 02 6A 00 01 00 00 02 43 41 4D 20 31 20 20 20 43 41 4D 20 32 20 20 20 16 78 10 03"),
        frame({0x84, 0x00, 0x00, 0x10, 0x10, 0x03, 0xE8}),
        frame({0x97, 0x00, 0x00, 0x02, 0xFF, 0xFE, 0x00, 0x10, 0xFF, 0xFF}),
        frame({0xEB, 0x00, 0x02, 0x00, 0x10, 0x01, 'D', 'E', 'S', 'T', 0, 0, 0, 0, 0, 0, 0, 0}),
        Swp08Frame(Bytes(16, 0x01)), // a count of 0x10, doubled
        FromHex("10 06 10 15"),
    };
}

// Every promise of a Videohub decoded piece: labels UTF-8, ports within
// their bounds, no block longer than the limit.
void CheckVideohub(const VideohubDecoded& d)
{
    for (const VideohubBlock& b : d.blocks) {
        ASSERT_LE(b.labels.size(), VideohubMaxBlockLines);
        ASSERT_LE(b.routes.size(), VideohubMaxBlockLines);
        for (const auto& [index, label] : b.labels) {
            ASSERT_GE(index, 0);
            ASSERT_LT(index, VideohubMaxPorts);
            // Decoding and encoding again gives the same bytes only if they were well-formed UTF-8
            // before.
            ASSERT_EQ(EncodeUtf8(DecodeUtf8(label)), label) << "not UTF-8";
            // Twice the line's limit, because a single byte can grow on its way to UTF-8: E9 read
            // as é becomes C3 A9.
            ASSERT_LE(label.size(), 2 * VideohubMaxLineBytes);
            ASSERT_EQ(label.find('\n'), std::string::npos);
        }
        for (const auto& [output, input] : b.routes) {
            ASSERT_TRUE(output >= 0 && output < VideohubMaxPorts);
            ASSERT_TRUE(input >= 0 && input < VideohubMaxPorts);
        }
        ASSERT_LE(b.inputs, VideohubMaxPorts);
        ASSERT_LE(b.outputs, VideohubMaxPorts);
    }
}

// Pieces are 1 to 5 bytes or 1 to 700, chosen anew each time: the short ones split line ends and
// escapes, the long ones hold many at once. The added 1 keeps the loop moving, and an empty stream
// never calls feed.
void FeedInPieces(Fuzzer& f, const Bytes& stream, const std::function<void(std::span<const uint8_t>)>& feed)
{
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, 1 + f.Below(f.OneIn(2) ? 5 : 700));
        feed(std::span(stream).subspan(at, n));
        at += n;
    }
}

TEST(RouterFuzz, VideohubStreams)
{
    Fuzzer f = VideohubFuzzer(0x7B01);
    uint64_t labels = 0;
    for (int i = 0; i < 30000; ++i) {
        Bytes stream;
        // One to four parts are joined with nothing between them, so a part may begin inside a
        // block that the one before left open.
        for (size_t parts = 1 + f.Below(4); parts > 0; --parts) {
            const Bytes part =
                f.OneIn(6) ? f.RandomBytes(f.OneIn(20) ? 3000 : 200) : f.Mutate(Text(VideohubDump), VideohubWords);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        VideohubDecoder whole;
        VideohubDecoded once;
        whole.Feed(stream, once);
        // Finish comes after the last byte in both readings; what is still pending then has to end
        // the same way in each.
        whole.Finish(once);
        VideohubDecoder pieces;
        // Gathers the blocks of all pieces, since it is compared with the whole reading only after
        // the loop.
        VideohubDecoded bit;
        FeedInPieces(f, stream, [&](std::span<const uint8_t> b) {
            pieces.Feed(b, bit);
            // A failed ASSERT leaves only the lambda; the remaining pieces are still fed.
            ASSERT_LE(pieces.Buffered(), VideohubMaxLineBytes);
        });
        pieces.Finish(bit);
        ASSERT_EQ(bit.blocks, once.blocks);
        ASSERT_EQ(bit.drops, once.drops);
        ASSERT_EQ(bit.lines, once.lines);
        // An ASSERT inside the helper returns from the helper alone; this wrapper makes the test
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(CheckVideohub(once));
        for (const VideohubBlock& b : once.blocks)
            labels += b.labels.size();
    }
    // Without this the checks could pass on streams that never held a label.
    EXPECT_GT(labels, 10000u) << "the mutations reach the labels";
}

TEST(RouterFuzz, Swp08Streams)
{
    Fuzzer f = Swp08Fuzzer(0x5B08);
    const std::vector<Bytes> seeds = Swp08Seeds();
    uint64_t frames = 0, messages = 0;
    for (int i = 0; i < 100000; ++i) {
        Bytes stream;
        for (size_t parts = 1 + f.Below(5); parts > 0; --parts) {
            const Bytes& seed = seeds[f.Below(seeds.size())];
            // One part in eight is random; the rest are seeds, half mutated and half untouched, so
            // that good frames also follow broken ones.
            const Bytes part = f.OneIn(8) ? f.RandomBytes(f.OneIn(20) ? 600 : 40) : f.OneIn(2) ? f.Mutate(seed) : seed;
            stream.insert(stream.end(), part.begin(), part.end());
        }
        Swp08FrameDecoder whole;
        Swp08Framed once;
        whole.Feed(stream, once);
        whole.Finish(once);
        Swp08FrameDecoder pieces;
        Swp08Framed bit;
        FeedInPieces(f, stream, [&](std::span<const uint8_t> b) {
            pieces.Feed(b, bit);
            // The 2 leaves room for the count and the checksum, which stand behind the data in a
            // frame.
            ASSERT_LE(pieces.Buffered(), Swp08MaxDataBytes + 2);
        });
        pieces.Finish(bit);
        ASSERT_EQ(bit.events, once.events);
        ASSERT_EQ(bit.drops, once.drops);
        for (const Swp08Event& e : once.events) {
            // ACKs and NAKs are events too, but carry no message to decode.
            if (e.kind != Swp08Event::Kind::Frame)
                continue;
            ++frames;
            // A frame taken is one a sender could have sent: framed again, it
            // reads back the same.
            ASSERT_FALSE(e.data.empty());
            ASSERT_LE(e.data.size(), Swp08MaxDataBytes);
            Swp08Framed again;
            Swp08FrameDecoder().Feed(Swp08Frame(e.data), again);
            ASSERT_EQ(again.events.size(), 1u);
            ASSERT_EQ(again.events[0].data, e.data);
            Swp08Message m;
            RouterDrop why{};
            if (!DecodeSwp08Message(e.data, m, why)) {
                // A sound frame may still hold a message that makes no sense; Malformed is the one
                // reason allowed for refusing it.
                ASSERT_EQ(why, RouterDrop::Malformed);
                continue;
            }
            ++messages;
            ASSERT_TRUE(m.destination >= 0 && m.destination <= 0xFFFF && m.source >= 0 && m.source <= 0xFFFF);
            // The first number goes up to 0xFFFF and up to 256 entries may follow it, so a message
            // can run a little past 0xFFFF.
            ASSERT_LE(m.first + m.sources.size() + m.names.size(), 0xFFFFu + 256);
            for (const std::string& name : m.names) {
                ASSERT_LE(name.size(), size_t(m.nameLength));
                // Bytes from 0x80 up fail whether char is signed or not: as negative numbers they
                // are below 0x20, otherwise above 0x7E.
                for (char c : name)
                    ASSERT_TRUE(c >= 0x20 && c <= 0x7E);
                // Names are padded with blanks on the wire and come out without them: "CAM 1   "
                // is "CAM 1".
                ASSERT_TRUE(name.empty() || name.back() != ' ');
            }
        }
    }
    EXPECT_GT(frames, 20000u) << "the mutations reach the frames";
    EXPECT_GT(messages, 10000u);
}

// The sessions over random streams: what they send back is ACKs, NAKs or
// PINGs, and their state keeps within the protocols' ports.
TEST(RouterFuzz, Sessions)
{
    Fuzzer f = Swp08Fuzzer(0x5E55);
    RouterSettings settings;
    settings.protocol = RouterProtocol::Swp08;
    const std::vector<Bytes> seeds = Swp08Seeds();
    // Every call gets this same moment, so no time passes for the sessions.
    const auto now = RouterSession::Clock::now();
    for (int i = 0; i < 5000; ++i) {
        VideohubSession videohub{RouterTimings{}};
        Swp08Session swp08(settings, RouterTimings{});
        // Takes what connecting sends, so that vo and so hold only the replies to one read.
        RouterSession::Output out;
        videohub.Connected(now, out);
        swp08.Connected(now, out);
        // Eight reads into the same pair of sessions let leftovers and state build up; each round
        // starts with new ones.
        for (int reads = 0; reads < 8; ++reads) {
            RouterSession::Output vo, so;
            videohub.Received(f.Mutate(Text(VideohubDump), VideohubWords), now, vo);
            ASSERT_TRUE(vo.send.empty());
            const Bytes& seed = seeds[f.Below(seeds.size())];
            swp08.Received(f.OneIn(3) ? f.RandomBytes(64) : f.Mutate(seed), now, so);
            // ACKs and NAKs are two bytes each, hence the step of 2. It holds only up to the first
            // frame, whose bytes do not come in such pairs.
            for (size_t at = 0; at < so.send.size(); at += 2) {
                ASSERT_EQ(so.send[at], char(Swp08Dle));
                if (so.send[at + 1] == char(Swp08Stx))
                    break; // the next request, sent after an ACK
                ASSERT_TRUE(so.send[at + 1] == char(Swp08Ack) || so.send[at + 1] == char(Swp08Nak));
            }
        }
        // The casts give both elements one type, which the braced list needs.
        for (const RouterSession* s :
             {static_cast<const RouterSession*>(&videohub), static_cast<const RouterSession*>(&swp08)}) {
            const RouterState& state = s->State();
            for (const auto& [port, name] : state.inputNames)
                ASSERT_TRUE(port >= 0 && port <= 0xFFFF + 255);
            for (const auto& [output, input] : state.routes)
                ASSERT_TRUE(output >= 0 && output <= 0xFFFF + 255 && input >= 0 && input <= 0xFFFF);
            // Three tables, each with at most the ports 0 to 0xFFFF + 255, which is 0xFFFF + 256
            // of them.
            ASSERT_LE(state.inputNames.size() + state.outputNames.size() + state.routes.size(), 3u * (0xFFFF + 256));
        }
    }
}
} // namespace
