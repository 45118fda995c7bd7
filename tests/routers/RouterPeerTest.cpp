// The simulated router's protocols without sockets, read with the clients'
// codecs: what a client gets on connecting, what it is answered, how changes
// are told; and the SW-P-08 sessions' table check.
#include "router/Swp08Peer.h"
#include "router/VideohubPeer.h"
#include "server/routers/swp08/Swp08Session.h"
#include "server/routers/videohub/VideohubProtocol.h"

#include "RouterBytes.h"

#include <gtest/gtest.h>

namespace
{
using Clock = RouterPeer::Clock;

// Plays the client against the simulated router without sockets: requests go into a peer as bytes,
// and what it writes is joined and read back with the client's decoders. The Videohub test reads
// the dump, then single answers, then how a change is told. The SW-P-08 tests go through an
// exchange that acknowledges each frame the peer sends, because the peer holds the next one back
// until then. The table belongs to the test and is handed to the peer with each call, while route
// changes come back in the output. The last test feeds frames straight into a client session.
std::string Joined(const PeerOutput& out)
{
    std::string all;
    for (const std::string& w : out.writes)
        all += w;
    return all;
}

// The decoder belongs to the caller and keeps unfinished input from one call to the next. Finish
// is not called, so a block counts only once its blank line has come.
VideohubDecoded Read(VideohubDecoder& decoder, const PeerOutput& out)
{
    VideohubDecoded d;
    decoder.Feed(Text(Joined(out)), d);
    return d;
}

TEST(VideohubPeer, TheDumpAndTheAnswers)
{
    RouterTable table(12, 8);
    // The setters report what changed; here that is of no interest, as no client is connected yet.
    RouterChanges ignored;
    table.SetInputName(3, "Camera 4", ignored);
    table.SetRoute(7, 3, ignored);
    VideohubPeer peer;
    VideohubDecoder client;
    const auto now = Clock::now();
    PeerOutput out;
    peer.Connected(table, now, out);
    const VideohubDecoded dump = Read(client, out);
    EXPECT_EQ(dump.Drops(), 0u);
    EXPECT_EQ(dump.skippedBlocks, 3u) << "locks, configuration, end of prelude";
    // Block 1 holds the sizes, 2 the input labels and 4 the routes, all in the order sent.
    ASSERT_EQ(dump.blocks.size(), 5u);
    EXPECT_EQ(dump.blocks[1].inputs, 12);
    EXPECT_EQ(dump.blocks[1].outputs, 8);
    EXPECT_EQ(dump.blocks[2].labels.size(), 12u);
    EXPECT_EQ(dump.blocks[2].labels[3].second, "Camera 4");
    EXPECT_EQ(dump.blocks[4].routes.size(), 8u);
    EXPECT_EQ(dump.blocks[4].routes[7], std::make_pair(7, 3));

    // Ports on the wire are 0-based. With 8 outputs, output 8 is the first one refused, and "7 2"
    // is a change because the table has 7 on input 3. A header with no lines asks for the whole
    // block.
    const struct {
        const char* name;
        std::string request;
        std::vector<VideohubBlockKind> answer;
        bool changes;
    } cases[] = {
        {"V7 PING", "PING:\n\n", {VideohubBlockKind::Ack}, false},
        {"V3 a whole block", "OUTPUT LABELS:\n\n", {VideohubBlockKind::Ack, VideohubBlockKind::OutputLabels}, false},
        {"V4 a route", "VIDEO OUTPUT ROUTING:\n7 2\n\n", {VideohubBlockKind::Ack}, true},
        {"a label", "INPUT LABELS:\r\n0 Camera 1\r\n\r\n", {VideohubBlockKind::Ack}, true},
        {"V6 locks", "VIDEO OUTPUT LOCKS:\n0 F\n\n", {VideohubBlockKind::Ack}, false},
        {"V8 not understood", "VIDEO OUTPUT ROUTING:\nseven two\n\n", {VideohubBlockKind::Nak}, false},
        {"a route beyond the outputs", "VIDEO OUTPUT ROUTING:\n8 2\n\n", {VideohubBlockKind::Nak}, false},
        {"no header", "0 Camera\n\n", {VideohubBlockKind::Nak}, false},
        {"an unknown block", "TAKE MODE:\n0 true\n\n", {VideohubBlockKind::Nak}, false},
        {"a block without its blank line is not acted on", "PING:\n", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer and its own copy of the table, so a change made by one does
        // not reach the next. The peer is not connected first, which leaves the dump out of the
        // answer.
        VideohubPeer fresh;
        RouterTable t = table;
        PeerOutput answer;
        fresh.Received(Text(c.request), t, now, answer);
        VideohubDecoder reader;
        const VideohubDecoded d = Read(reader, answer);
        std::vector<VideohubBlockKind> kinds;
        for (const VideohubBlock& b : d.blocks)
            kinds.push_back(b.kind);
        EXPECT_EQ(kinds, c.answer);
        EXPECT_EQ(!answer.changes.Empty(), c.changes);
    }

    // A change is told with only its lines, to every client.
    PeerOutput asked;
    // One block with two routes: 7 moves from input 3 to 2, and 6 is on input 6 already.
    peer.Received(Text("VIDEO OUTPUT ROUTING:\n7 2\n6 6\n\n"), table, now, asked);
    EXPECT_EQ(asked.changes.routes, (std::set<int>{7})) << "a route it already has is no change";
    PeerOutput told;
    // Received only collects the changes. Passing them on takes this separate call, for the client
    // that asked as well.
    peer.Tell(table, asked.changes, now, told);
    EXPECT_EQ(Joined(told), "VIDEO OUTPUT ROUTING:\n7 2\n\n");
}

// The SW-P-08 peer with a client that answers each of its frames as told.
class Swp08Exchange
{
  public:
    // Keeps its own copy of the table: later changes are seen through Table(), not in the
    // caller's.
    Swp08Exchange(RouterTable table, Swp08RouterSettings settings) : table_(std::move(table)), peer_(settings) {}

    // Sends `frame`; collects every frame the peer sends until it waits for
    // an ACK that `ack` decides not to give (or sends nothing more).
    std::vector<Swp08Message> Ask(const Bytes& frame, const std::function<bool(int)>& ack = nullptr)
    {
        std::vector<Swp08Message> messages;
        PeerOutput out;
        peer_.Received(frame, table_, now_, out);
        // Each round reads what the peer wrote and answers it, and the answer may release the next
        // frame. The loop ends when nothing more is written, either because all is sent or because
        // the peer gave a frame up.
        for (int n = 0; !out.writes.empty(); ++n) {
            Swp08Framed framed;
            decoder_.Feed(Text(Joined(out)), framed);
            // Emptied before the frames are answered, since the answers below put the next round's
            // writes into it.
            out = PeerOutput();
            for (const Swp08Event& e : framed.events) {
                events_.push_back(e.kind);
                if (e.kind != Swp08Event::Kind::Frame)
                    continue;
                Swp08Message m;
                RouterDrop why{};
                EXPECT_TRUE(DecodeSwp08Message(e.data, m, why));
                // Kept whether or not the frame is then acknowledged, so a frame sent again shows
                // up once for each sending.
                messages.push_back(m);
                // With no callback everything is acknowledged. The callback gets the number of the
                // round, counted from 0.
                const bool give = !ack || ack(n);
                peer_.Received(Bytes(give ? std::begin(Swp08AckBytes) : std::begin(Swp08NakBytes),
                                     give ? std::end(Swp08AckBytes) : std::end(Swp08NakBytes)),
                               table_, now_, out);
            }
        }
        return messages;
    }
    Swp08Peer& Peer() { return peer_; }
    RouterTable& Table() { return table_; }
    const std::vector<Swp08Event::Kind>& Events() const { return events_; }

  private:
    RouterTable table_;
    Swp08Peer peer_;
    Swp08FrameDecoder decoder_;
    Clock::time_point now_ = Clock::now();
    std::vector<Swp08Event::Kind> events_;
};

TEST(Swp08Peer, DumpsAndNamesSplitOverMessages)
{
    RouterTable table(300, 200);
    RouterChanges ignored;
    table.SetRoute(199, 299, ignored);
    table.SetInputName(299, "A name longer than twelve", ignored);
    Swp08RouterSettings settings;
    settings.namesPerMessage = 7;
    Swp08Exchange x(table, settings);

    // 200 destinations, source numbers above 191: the word form, 64 a message.
    const std::vector<Swp08Message> dump = x.Ask(Swp08Frame(Swp08TallyDumpRequestData(0, 0)));
    // 200 at 64 a message makes three full messages and one of 8.
    ASSERT_EQ(dump.size(), 4u);
    EXPECT_EQ(x.Events().front(), Swp08Event::Kind::Ack) << "the request is acknowledged first";
    std::map<int, int> routes;
    for (const Swp08Message& m : dump) {
        EXPECT_EQ(m.command, Swp08Command::TallyDumpWord);
        // A message gives only its first destination; the others follow from their position.
        for (size_t i = 0; i < m.sources.size(); ++i)
            routes[m.first + int(i)] = m.sources[i];
    }
    EXPECT_EQ(routes.size(), 200u);
    EXPECT_EQ(routes[199], 299);
    // A destination that was never set is on the input of the same number.
    EXPECT_EQ(routes[5], 5);

    // 300 names of 12 characters, 7 a message.
    const std::vector<Swp08Message> names = x.Ask(Swp08Frame(Swp08SourceNamesRequestData(0, 0, 2)));
    // 42 messages of 7 make 294 names, so the 43rd starts at 294 and holds the last 6.
    ASSERT_EQ(names.size(), 43u);
    EXPECT_EQ(names.back().first, 294);
    EXPECT_EQ(names.back().names.size(), 6u);
    // Cut after 12 characters, as the request asked for names of that length.
    EXPECT_EQ(names.back().names.back(), "A name longe");
    EXPECT_EQ(names[0].names[0], "Input 1");
    // The extended request is answered in the extended form; without its matrix byte too.
    const std::vector<Swp08Message> extended = x.Ask(Swp08Frame({0xE6, 0x00, 0x00}));
    // 200 destinations at 7 a message: 28 full ones and one of 4. This request asks for names of 4
    // characters, so "Output" arrives as "Outp".
    ASSERT_EQ(extended.size(), 29u);
    EXPECT_EQ(extended[0].command, Swp08Command::ExtendedDestinationNames);
    EXPECT_EQ(extended[0].nameLength, 4);
    EXPECT_EQ(extended[0].names[0], "Outp");
    EXPECT_EQ(x.Ask(Swp08Frame({0x64, 0x01})).size(), 43u);
    EXPECT_EQ(x.Peer().Counters().unacknowledged, 0u);
    // Equal only if each frame was sent once and acknowledged once.
    EXPECT_EQ(x.Peer().Counters().acknowledged, x.Peer().Counters().framesSent);

    // A small table: the byte form.
    Swp08Exchange small(RouterTable(8, 8), {});
    const std::vector<Swp08Message> bytes = small.Ask(Swp08Frame(Swp08TallyDumpRequestData(0, 0)));
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes[0].command, Swp08Command::TallyDumpByte);
    EXPECT_EQ(bytes[0].sources, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Swp08Peer, InterrogateConnectAndTheAcknowledgements)
{
    Swp08RouterSettings settings;
    settings.maxResends = 2;
    Swp08Exchange x(RouterTable(16, 16), settings);
    const std::vector<Swp08Message> tally = x.Ask(Swp08Frame(Swp08InterrogateData(0, 0, 5)));
    ASSERT_EQ(tally.size(), 1u);
    EXPECT_EQ(tally[0].kind, Swp08Message::Kind::Tally);
    EXPECT_EQ(std::tie(tally[0].destination, tally[0].source), std::make_tuple(5, 5));
    EXPECT_TRUE(x.Ask(Swp08Frame(Swp08InterrogateData(1, 0, 5))).empty()) << "another matrix: the ACK only";

    PeerOutput out;
    // Goes to the peer directly, because Ask does not hand out the changes.
    x.Peer().Received(Swp08Frame(Swp08ConnectData(0, 0, 3, 9)), x.Table(), Clock::now(), out);
    EXPECT_EQ(out.changes.routes, (std::set<int>{3}));
    EXPECT_EQ(x.Table().InputOf(3), 9);

    // A NAK gets the frame again, up to maxResends times; then it is given up.
    int asked = 0;
    // The first two answers are NAKs and the third is an ACK, so the same tally arrives three
    // times: sent once and resent twice, just within maxResends.
    const std::vector<Swp08Message> again =
        x.Ask(Swp08Frame(Swp08InterrogateData(0, 0, 3)), [&](int) { return ++asked > 2; });
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2].source, 9);
    EXPECT_EQ(x.Peer().Counters().resent, 2u);
    EXPECT_EQ(x.Peer().Counters().unacknowledged, 0u);
    // Never acknowledged, so the peer gives the frame up after its resends; that is what ends the
    // loop in Ask.
    x.Ask(Swp08Frame(Swp08InterrogateData(0, 0, 4)), [](int) { return false; });
    EXPECT_EQ(x.Peer().Counters().unacknowledged, 1u);

    // The packaging checked: a bad checksum is refused and not acted on.
    Bytes bad = Swp08Frame(Swp08ConnectData(0, 0, 3, 1));
    // The frame ends with the checksum and then 10 03, so the third byte from the end is the
    // checksum; flipping one bit makes it wrong.
    bad[bad.size() - 3] ^= 1;
    PeerOutput refused;
    x.Peer().Received(bad, x.Table(), Clock::now(), refused);
    // The bytes 10 15 are a NAK, and nothing else is sent.
    EXPECT_EQ(Joined(refused), std::string("\x10\x15"));
    // Still the 9 of the earlier connect, not the 1 in the refused frame.
    EXPECT_EQ(x.Table().InputOf(3), 9);
}

TEST(Swp08Session, MessagesOfAnotherTableAreDropped)
{
    RouterSettings settings;
    settings.protocol = RouterProtocol::Swp08;
    settings.matrix = 1;
    settings.level = 2;
    Swp08Session session(settings, RouterTimings{});
    RouterSession::Output out;
    session.Connected(Clock::now(), out);
    // Drops what connecting sent, so that the comparison at the end sees only the replies.
    out = RouterSession::Output();
    Bytes stream;
    // The second byte holds the matrix in its upper half and the level in its lower: 0x12 is
    // matrix 1, level 2, the session's own. 0x13 has another level and 0x02 another matrix. The
    // names come with 0x10, level 0, which rules out the sources but not the destinations.
    for (const Bytes& f : {Swp08Frame({0x04, 0x12, 0x00, 0x01, 0x02}), Swp08Frame({0x04, 0x13, 0x00, 0x01, 0x03}),
                           Swp08Frame({0x04, 0x02, 0x00, 0x01, 0x04}),
                           Swp08Frame({0x6B, 0x10, 0x00, 0x00, 0x00, 0x01, 'D', 'S', 'T', '1'}),
                           Swp08Frame({0x6A, 0x10, 0x00, 0x00, 0x00, 0x01, 'S', 'R', 'C', '1'})})
        stream.insert(stream.end(), f.begin(), f.end());
    session.Received(stream, Clock::now(), out);
    EXPECT_EQ(session.State().routes, (std::map<int, int>{{1, 2}}));
    EXPECT_EQ(session.State().outputNames, (std::map<int, std::string>{{0, "DST1"}})) << "destinations are per matrix";
    EXPECT_TRUE(session.State().inputNames.empty());
    // The two foreign tallies and the source names.
    EXPECT_EQ(session.Counters().Dropped(RouterDrop::OtherTable), 3u);
    EXPECT_EQ(session.Counters().taken, 2u);
    EXPECT_TRUE(out.changed);
    std::string acks;
    for (int i = 0; i < 5; ++i)
        acks += std::string(std::begin(Swp08AckBytes), std::end(Swp08AckBytes));
    // The three dropped messages get an ACK as well, since their frames arrived intact.
    EXPECT_EQ(out.send, acks) << "every frame acknowledged, the checks of content after";
}
} // namespace
