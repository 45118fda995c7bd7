// The Videohub codec: the fact sheet's vectors, the robustness it asks for,
// reads of any size, and its bounds.
#include "server/routers/videohub/VideohubProtocol.h"

#include "RouterBytes.h"

#include <gtest/gtest.h>

namespace
{
// Feeds text to the Videohub decoder and checks the blocks, line counts and drops it hands back,
// then the texts built for sending. The decoder keeps state between feeds: an unfinished line or
// block, and the port counts of the last device block, which bound the indexes that follow. The
// output object gathers results until it is cleared, so a test that looks at one feed alone clears
// it first. This dump declares 10 inputs and 10 outputs, and other tests feed it to set those
// counts.
const std::string V1Dump = "PROTOCOL PREAMBLE:\n"
                           "Version: 2.8\n"
                           "\n"
                           "VIDEOHUB DEVICE:\n"
                           "Device present: true\n"
                           "Model name: Example Router 10x10\n"
                           "Friendly name: Studio A\n"
                           "Unique ID: 0123456789AB\n"
                           "Video inputs: 10\n"
                           "Video outputs: 10\n"
                           "\n"
                           "INPUT LABELS:\n"
                           "0 Camera 1\n"
                           "1 Signal Generator\n"
                           "\n";

// A new decoder for each call, so no port counts carry over. Finish is not called: a block comes
// out only if the text closes it, as the blank line at the end of the dump does.
VideohubDecoded Decode(const std::string& text)
{
    VideohubDecoder decoder;
    VideohubDecoded out;
    decoder.Feed(Text(text), out);
    return out;
}

using Labels = std::vector<std::pair<int, std::string>>;
using Routes = std::vector<std::pair<int, int>>;

TEST(VideohubProtocol, TheDumpOfASmallRouter)
{
    const VideohubDecoded d = Decode(V1Dump);
    ASSERT_EQ(d.blocks.size(), 3u);
    EXPECT_EQ(d.blocks[0].kind, VideohubBlockKind::Preamble);
    EXPECT_EQ(d.blocks[0].version, "2.8");
    const VideohubBlock& device = d.blocks[1];
    EXPECT_EQ(device.kind, VideohubBlockKind::Device);
    EXPECT_TRUE(device.DevicePresent());
    EXPECT_EQ(device.model, "Example Router 10x10");
    EXPECT_EQ(device.friendlyName, "Studio A");
    EXPECT_EQ(device.uniqueId, "0123456789AB");
    EXPECT_EQ(device.inputs, 10);
    EXPECT_EQ(device.outputs, 10);
    EXPECT_EQ(d.blocks[2].kind, VideohubBlockKind::InputLabels);
    EXPECT_EQ(d.blocks[2].labels, (Labels{{0, "Camera 1"}, {1, "Signal Generator"}}));
    EXPECT_EQ(d.Drops(), 0u);
    EXPECT_EQ(d.skippedBlocks, 0u);
    // Headers and blank lines count as well: 3 for the preamble, 8 for the device, 4 for the
    // labels.
    EXPECT_EQ(d.lines, 15u);
}

// One piece of text after the V1 dump (so the counts are 10 and 10), and the
// last block it gives.
TEST(VideohubProtocol, BlocksAfterTheDump)
{
    // One row of the table. The labels and routes are those of the last block alone; blocks before
    // it, such as a leading ACK, are not compared.
    const struct Case {
        const char* name;
        std::string text;
        VideohubBlockKind kind;
        Labels labels;
        Routes routes;
        // The reason under which all the drops must be counted. Where `drops` is 0 it makes no
        // difference, as no reason may then have a count.
        RouterDrop drop;
        uint64_t drops;
        // Whole blocks passed over, which are not drops. In V6 the line "12 O" lies beyond the 10
        // outputs, yet nothing is out of range, because the lock block's lines are not read as
        // ports.
        uint64_t skippedBlocks;
    } cases[] = {
        {"V2: a label with spaces and a colon",
         "INPUT LABELS:\n4 Prod - London: Deck 2\n\n",
         VideohubBlockKind::InputLabels,
         {{4, "Prod - London: Deck 2"}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"V3: the answer to a request",
         "ACK\n\nOUTPUT LABELS:\n0 Output 1\n1 Monitor\n\n",
         VideohubBlockKind::OutputLabels,
         {{0, "Output 1"}, {1, "Monitor"}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"V4: a route",
         "ACK\n\nVIDEO OUTPUT ROUTING:\n7 2\n\n",
         VideohubBlockKind::OutputRouting,
         {},
         {{7, 2}},
         RouterDrop::Malformed,
         0,
         0},
        {"V5: another client renames output 7",
         "OUTPUT LABELS:\n6 new output label seven\n\n",
         VideohubBlockKind::OutputLabels,
         {{6, "new output label seven"}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"V6: locks are skipped",
         "VIDEO OUTPUT LOCKS:\n0 L\n1 U\n12 O\n\nACK\n\n",
         VideohubBlockKind::Ack,
         {},
         {},
         RouterDrop::Malformed,
         0,
         1},
        {"V7: the answer to PING", "ACK\n\n", VideohubBlockKind::Ack, {}, {}, RouterDrop::Malformed, 0, 0},
        {"V8: not understood", "NAK\n\n", VideohubBlockKind::Nak, {}, {}, RouterDrop::Malformed, 0, 0},
        {"V10: CR LF line ends",
         "INPUT LABELS:\r\n3 Cam 4\r\n\r\n",
         VideohubBlockKind::InputLabels,
         {{3, "Cam 4"}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"V10: an unknown block in the middle",
         "ALARM STATUS:\nFan: OK\n\nINPUT LABELS:\n2 Deck\n\n",
         VideohubBlockKind::InputLabels,
         {{2, "Deck"}},
         {},
         RouterDrop::Malformed,
         0,
         1},
        {"V10: a label line without a space",
         "INPUT LABELS:\n5\n6 Six\n\n",
         VideohubBlockKind::InputLabels,
         {{6, "Six"}},
         {},
         RouterDrop::Malformed,
         1,
         0},
        {"V10: an index beyond Video inputs",
         "INPUT LABELS:\n10 Eleven\n9 Ten\n\n",
         VideohubBlockKind::InputLabels,
         {{9, "Ten"}},
         {},
         RouterDrop::OutOfRange,
         1,
         0},
        {"a route from an input beyond the count",
         "VIDEO OUTPUT ROUTING:\n1 10\n3 4\n\n",
         VideohubBlockKind::OutputRouting,
         {},
         {{3, 4}},
         RouterDrop::OutOfRange,
         1,
         0},
        {"a route line that is not two numbers",
         "VIDEO OUTPUT ROUTING:\n2 x\n2 3 4\nseven two\n3 4\n\n",
         VideohubBlockKind::OutputRouting,
         {},
         {{3, 4}},
         RouterDrop::Malformed,
         3,
         0},
        {"a label keeps its blanks, none but the line end's CR goes",
         "INPUT LABELS:\n  1  padded \r\n\n",
         VideohubBlockKind::InputLabels,
         {{1, " padded "}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"Latin-1 bytes become UTF-8; UTF-8 stays",
         "INPUT LABELS:\n1 Caf\xE9\n2 Caf\xC3\xA9\n\n",
         VideohubBlockKind::InputLabels,
         {{1, "Caf\xC3\xA9"}, {2, "Caf\xC3\xA9"}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"a header where the blank line was due",
         "INPUT LABELS:\n1 One\nOUTPUT LABELS:\n1 Out\n\n",
         VideohubBlockKind::OutputLabels,
         {{1, "Out"}},
         {},
         RouterDrop::Malformed,
         0,
         0},
        {"newer firmware's blocks and END PRELUDE",
         "CONFIGURATION:\nTake Mode: true\n\nEND PRELUDE:\n\nACK\n\n",
         VideohubBlockKind::Ack,
         {},
         {},
         RouterDrop::Malformed,
         0,
         2},
        {"stray lines between blocks are garbage, one count per run",
         "junk\nmore junk\n\nACK\n\n",
         VideohubBlockKind::Ack,
         {},
         {},
         RouterDrop::Garbage,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder for each row, so that an unfinished block or a count from one row cannot
        // change the next.
        VideohubDecoder decoder;
        VideohubDecoded out;
        decoder.Feed(Text(V1Dump), out);
        // Takes away the dump's three blocks and its counts, while the decoder itself still knows
        // of 10 inputs and 10 outputs. That is why index 10 is out of range in the rows and 9 is
        // not.
        out.Clear();
        decoder.Feed(Text(c.text), out);
        // back() on an empty vector is undefined, so the row must stop here if nothing was
        // decoded.
        ASSERT_FALSE(out.blocks.empty());
        const VideohubBlock& last = out.blocks.back();
        EXPECT_EQ(last.kind, c.kind);
        EXPECT_EQ(last.labels, c.labels);
        EXPECT_EQ(last.routes, c.routes);
        EXPECT_EQ(out.Drops(), c.drops);
        // Equal to the total above, so no drop went under another reason. In the row with bad
        // route lines, "2 x", "2 3 4" and "seven two" make 3 malformed, and "3 4" is still taken:
        // a bad line does not cost its block.
        EXPECT_EQ(out.Drops(c.drop), c.drops);
        EXPECT_EQ(out.skippedBlocks, c.skippedBlocks);
        // The blank line at the end leaves no part of a line waiting.
        EXPECT_EQ(decoder.Buffered(), 0u);
    }
}

TEST(VideohubProtocol, DevicePresentOnlyWhenTrue)
{
    // V9, and the spellings of the v2.2 and v2.3 documents.
    for (const char* value : {"false", "needs_update", "needs _ update", ""}) {
        SCOPED_TRACE(value);
        const VideohubDecoded d = Decode(std::string("VIDEOHUB DEVICE:\nDevice present: ") + value + "\n\n");
        // A device that is not present still gives its block, so a caller must ask DevicePresent()
        // and not take the block as proof.
        ASSERT_EQ(d.blocks.size(), 1u);
        EXPECT_FALSE(d.blocks[0].DevicePresent());
        // The value is kept as it came, inner blanks and the empty value included.
        EXPECT_EQ(d.blocks[0].present, value);
    }
}

TEST(VideohubProtocol, ReadsOfAnySizeDecodeAlike)
{
    // Mixes CR LF and LF line ends and has a lock block in the middle, so that the cuts fall in
    // different kinds of text.
    const std::string stream = V1Dump + "OUTPUT LABELS:\r\n0 Out 1\r\n\r\nVIDEO OUTPUT LOCKS:\n0 U\n\n"
                                        "VIDEO OUTPUT ROUTING:\n0 1\n1 0\n\n";
    const VideohubDecoded whole = Decode(stream);
    // Pieces of 1 part every CR from its LF and every header from its colon; 64 can hold the end
    // of one block and the start of the next. The last piece may be shorter, as substr stops at
    // the end.
    for (size_t piece : {1u, 2u, 7u, 64u}) {
        SCOPED_TRACE(piece);
        VideohubDecoder decoder;
        VideohubDecoded out;
        for (size_t at = 0; at < stream.size(); at += piece)
            decoder.Feed(Text(stream.substr(at, piece)), out);
        EXPECT_EQ(out.blocks, whole.blocks);
        EXPECT_EQ(out.lines, whole.lines);
        EXPECT_EQ(out.skippedBlocks, whole.skippedBlocks);
    }
    // Comparing alone would also pass if both ways were wrong alike. Three blocks come from the
    // dump, then the output labels and the routes; the locks are skipped.
    ASSERT_EQ(whole.blocks.size(), 5u);
    EXPECT_EQ(whole.blocks[4].routes, (Routes{{0, 1}, {1, 0}}));
}

TEST(VideohubProtocol, BoundsAndTheEndOfTheConnection)
{
    // The same decoder serves all the parts below, so their order matters: no device block has
    // been fed before the third part, and the fourth needs the Finish of the third.
    VideohubDecoder decoder;
    VideohubDecoded out;
    // A line over the limit is dropped whole, the block goes on.
    decoder.Feed(Text("INPUT LABELS:\n1 " + std::string(VideohubMaxLineBytes * 3, 'x')), out);
    // The line has not ended yet, so the limit must hold while it is still coming, not just once
    // it is complete.
    EXPECT_LE(decoder.Buffered(), VideohubMaxLineBytes);
    decoder.Feed(Text("\n2 Two\n\n"), out);
    ASSERT_EQ(out.blocks.size(), 1u);
    EXPECT_EQ(out.blocks[0].labels, (Labels{{2, "Two"}}));
    // One drop for the line, however far over the limit it ran.
    EXPECT_EQ(out.Drops(RouterDrop::Oversized), 1u);

    // A block of more lines than the limit keeps the first ones.
    out.Clear();
    std::string big = "OUTPUT LABELS:\n";
    // The indexes start again at 0 after 3999, which keeps them within the port limit however many
    // lines there are. A repeated index still makes an entry of its own, since labels are a list
    // of pairs.
    for (size_t i = 0; i < VideohubMaxBlockLines + 3; ++i)
        big += std::to_string(i % 4000) + " o\n";
    decoder.Feed(Text(big + "\n"), out);
    ASSERT_EQ(out.blocks.size(), 1u);
    EXPECT_EQ(out.blocks[0].labels.size(), VideohubMaxBlockLines);
    // Here each line over the limit is one drop, so 3 lines give 3.
    EXPECT_EQ(out.Drops(RouterDrop::Oversized), 3u);

    // A block the connection cut is not taken, and the next connection
    // starts afresh (no counts from the last device block).
    out.Clear();
    decoder.Feed(Text(V1Dump + "OUTPUT LABELS:\n1 Half"), out);
    // Finish stands for the end of the connection. The dump's three blocks were complete and stay;
    // the half line and its block count as one drop together.
    decoder.Finish(out);
    EXPECT_EQ(out.blocks.size(), 3u);
    EXPECT_EQ(out.Drops(RouterDrop::Truncated), 1u);
    out.Clear();
    // With no device block the bound is VideohubMaxPorts, so the last index below it is taken and
    // the next one dropped. Had the 10 outlived Finish, both would be gone.
    decoder.Feed(Text("INPUT LABELS:\n" + std::to_string(VideohubMaxPorts - 1) + " Last\n" +
                      std::to_string(VideohubMaxPorts) + " Beyond\n\n"),
                 out);
    ASSERT_EQ(out.blocks.size(), 1u);
    EXPECT_EQ(out.blocks[0].labels, (Labels{{VideohubMaxPorts - 1, "Last"}}));
    EXPECT_EQ(out.Drops(RouterDrop::OutOfRange), 1u);
}

TEST(VideohubProtocol, WhatAClientSends)
{
    EXPECT_EQ(VideohubPing(), "PING:\n\n");                                      // V7
    // A header with no lines under it asks for the block; it changes nothing.
    EXPECT_EQ(VideohubBlockRequest("OUTPUT LABELS"), "OUTPUT LABELS:\n\n");      // V3
    // The pair is output first, then input: input 2 goes to output 7.
    EXPECT_EQ(VideohubRouteRequest({{7, 2}}), "VIDEO OUTPUT ROUTING:\n7 2\n\n"); // V4
    // `true` chooses the input labels.
    EXPECT_EQ(VideohubLabelRequest(true, {{0, "Camera 1"}}), "INPUT LABELS:\n0 Camera 1\n\n");
}
} // namespace
