// The command protocol against scripted peers on loopback.
#include "link/DeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "platform/Tick.h"
#include "support/ScriptedPeer.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace
{
const Bytes FirstPacket{0x80, 0x81, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x00};

// A target selection, whatever its sequence number.
bool IsSelection(Bytes packet)
{
    Bytes first = FirstPacket;
    if (packet.size() != first.size())
        return false;
    packet[1] &= 0xF0;
    first[1] &= 0xF0;
    return packet == first;
}
} // namespace

TEST(Link, FirstPacketAndMemoryCommandAreByteExact)
{
    constexpr int port = TestPorts::Link.At(0);
    // The peer has to exist before the link, because the link's constructor already sends a packet
    // and waits for its acknowledgement.
    ScriptedPeer peer(port, PoliteDevice());
    UdpCommandLink link("127.0.0.2", port);
    ASSERT_EQ(peer.Count(), 1u);
    EXPECT_EQ(Hex(peer.Received()[0]), Hex(FirstPacket));
    EXPECT_EQ(link.TargetId(), 1);
    EXPECT_EQ(link.TargetValue(), 0);

    link.SendMemWrite();
    ASSERT_EQ(peer.Count(), 2u);
    // Command 131 with sequence number 2, since the constructor used 1. The length is 4 + 8 + 1 =
    // 13 (0x0D).
    EXPECT_EQ(Hex(peer.Received()[1]), "83 82 0D 00 01 00 00 00 FE 01 00 00 00");
    EXPECT_EQ(link.Counters().writeFailures, 0u);
}

TEST(Link, SequenceRunsThroughSixteenValuesSharedByWritesAndReads)
{
    constexpr int port = TestPorts::Link.At(3);
    ScriptedPeer peer(port, PoliteDevice());
    UdpCommandLink link("127.0.0.2", port); // exchange 1
    uint8_t data[8];
    // Odd exchanges write and even ones read, so a separate counter for either kind would break
    // the run of numbers checked below.
    for (int i = 2; i <= 17; ++i) {
        if (i % 2)
            ASSERT_EQ(link.WriteCommand(131, nullptr, data, 1), 1);
        else
            ASSERT_EQ(link.ReadCommand(150, data, 8), 1);
    }
    const auto packets = peer.Received();
    ASSERT_EQ(packets.size(), 17u);
    // The number wraps through 0 and does not skip it: exchange 15 carries 15, exchange 16 carries
    // 0 and exchange 17 carries 1.
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(SequenceOf(packets[i]), (i + 1) % 16) << "exchange " << i + 1;
}

TEST(Link, AcknowledgedByCommandByteAloneTakingItsReplyMode)
{
    constexpr int port = TestPorts::Link.At(6);
    // Declared before the peer whose handler refers to it, so it is destroyed after the peer.
    int mode = 0;
    ScriptedPeer peer(port, [&mode](const Bytes& r) -> std::vector<Bytes> {
        if (!(r[1] & 0x80))
            return {};
        // Wrong sequence number and length, right command byte.
        return {{r[0], static_cast<uint8_t>((mode << 4) | ((r[1] + 5) & 0x0F)), 0x77, 0x0F}};
    });
    UdpCommandLink link("127.0.0.2", port);
    // Each mode differs from the one before it, so a link that kept its old mode would fail on
    // every pass.
    for (int m : {2, 3, 1, 0}) {
        mode = m;
        EXPECT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
        EXPECT_EQ(link.ReplyMode(), static_cast<uint32_t>(m));
    }
    EXPECT_EQ(link.Counters().recoveredWrites, 0u);
}

TEST(Link, CallerTargetBytesNeverReachTheWire)
{
    constexpr int port = TestPorts::Link.At(9);
    ScriptedPeer peer(port, PoliteDevice());
    UdpCommandLink link("127.0.0.2", port);
    const uint8_t params[8] = {1, 2, 3, 4, 0x55, 0x66, 7, 8};
    const uint8_t payload[3] = {0xA, 0xB, 0xC};
    ASSERT_EQ(link.WriteCommand(0x42, params, payload, 3), 1);
    // Parameter bytes 4 and 5, given as 0x55 and 0x66, leave as FE 01; the other six pass
    // unchanged. The length is 4 + 8 + 3 = 15 (0x0F).
    EXPECT_EQ(Hex(peer.Received().back()), "42 82 0F 00 01 02 03 04 FE 01 07 08 0A 0B 0C");
}

// A write whose acknowledgement is lost is settled by the status query.
TEST(Link, LostAcknowledgementConfirmedByStatusQuery)
{
    constexpr int port = TestPorts::Link.At(15);
    bool acknowledge = true;
    PoliteDevice device(2);
    ScriptedPeer peer(port, [&](const Bytes& r) -> std::vector<Bytes> {
        // The device handles the write even when its acknowledgement is withheld, so the peer
        // behaves as one that received the packet and lost only the answer.
        auto replies = device(r);
        if (r[0] != 0xFF && !acknowledge)
            return {};
        return replies;
    });
    UdpCommandLink link("127.0.0.2", port);
    ASSERT_EQ(link.ReplyMode(), 2u);
    // With a mode other than the 2 already learned, the check below would notice a status reply
    // that changed it.
    device.replyMode = 1;
    acknowledge = false;
    EXPECT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
    EXPECT_EQ(link.Counters().recoveredWrites, 1u);
    EXPECT_EQ(link.ReplyMode(), 2u); // only a direct acknowledgement changes it
    const auto packets = peer.Received();
    ASSERT_EQ(packets.size(), 3u); // selection, the write once, one status query
    // The length field of a query counts the reply wanted, here 5 bytes, and not the 4 bytes sent.
    EXPECT_EQ(Hex(packets[2]), "FF 00 05 00");
}

TEST(Link, WriteNotReceivedIsSentTwiceWithTheSameSequence)
{
    constexpr int port = TestPorts::Link.At(18);
    bool drop = false;
    PoliteDevice device;
    ScriptedPeer peer(port, [&](const Bytes& r) -> std::vector<Bytes> {
        // The last byte names packet 14 (0x0E), while the write under test has number 2. The link
        // takes this as proof that the write did not arrive and sends it again.
        if (r[0] == 0xFF)
            return {{0xFF, 0, 5, 0, 0x0E}}; // always some other packet
        if (drop)
            return {};
        return device(r);
    });
    UdpCommandLink link("127.0.0.2", port);
    // Set only after the link is built, so the selection is acknowledged and the write takes
    // number 2.
    drop = true;
    EXPECT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 0);
    EXPECT_EQ(link.Counters().writeFailures, 1u);
    std::vector<Bytes> writes;
    for (const auto& p : peer.Received())
        if (p[0] == 131)
            writes.push_back(p);
    ASSERT_EQ(writes.size(), 2u);
    // The repeat is the same packet byte for byte; a new number would make it a different
    // exchange. Both sendings together count as one failure.
    EXPECT_EQ(writes[0], writes[1]);
    EXPECT_EQ(SequenceOf(writes[0]), 2);
}

// Nothing answers: the constructor's selection goes out once, with one
// status query after its receive window, and fails; from then on the target
// is in doubt, and every exchange is a selection that fails in the same time,
// its own request never sent.
TEST(Link, SilentPeerGetsNothingButSelectionsWithinTheLimits)
{
    constexpr int port = TestPorts::Link.At(21);
    ScriptedPeer peer(port, nullptr); // hears everything, answers nothing
    UdpCommandLink link("127.0.0.2", port);
    EXPECT_EQ(link.Counters().writeFailures, 1u); // the selection in the constructor
    EXPECT_TRUE(link.TargetInDoubt());
    ASSERT_EQ(peer.Count(), 2u);
    EXPECT_EQ(Hex(peer.Received()[0]), Hex(FirstPacket));
    EXPECT_EQ(Hex(peer.Received()[1]), "FF 00 05 00");
    peer.Clear();

    uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* what;
        std::function<int()> exchange;
    } cases[] = {{"write", [&] { return link.WriteCommand(131, nullptr, nullptr, 0); }},
                 {"read", [&] { return link.ReadCommand(150, out, 8); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t start = TickCount();
        EXPECT_EQ(c.exchange(), 0);
        const uint32_t elapsed = TicksSince(start);
        EXPECT_GE(elapsed, 2 * DeviceSocket::ReceiveLimitMs);
        EXPECT_LT(elapsed, 2000u);
        const auto sent = peer.Received();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(IsSelection(sent[0])) << "a selection, not the request: " << Hex(sent[0]);
        EXPECT_EQ(Hex(sent[1]), "FF 00 05 00");
        EXPECT_TRUE(link.TargetInDoubt());
        peer.Clear();
    }
    EXPECT_EQ(link.Counters().writeFailures, 4u); // each exchange's selection, and the write
    EXPECT_EQ(link.Counters().readFailures, 1u);
    EXPECT_EQ(out[0], 1);
}

// A device that falls silent for a request's receive window and the status
// query's after it may be one that restarts: the exchange fails without its
// request sent again, and once the device answers, the next exchange selects
// the target before its own request goes out. A write sent as it is (what
// must come before a selection) goes alone, and the doubt stands.
TEST(Link, DeviceSilentForTwoWindowsHasTheTargetSelectedAgain)
{
    int port = TestPorts::Link.At(43);
    const struct {
        const char* what;
        bool write;
    } cases[] = {{"a write", true}, {"a read", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> silent{false};
        PoliteDevice device;
        ScriptedPeer peer(port++, [&](const Bytes& r) -> std::vector<Bytes> {
            if (silent)
                return {};
            return device(r);
        });
        UdpCommandLink link("127.0.0.2", port - 1);
        ASSERT_FALSE(link.TargetInDoubt());
        peer.Clear();
        silent = true;
        uint8_t out[8] = {};
        EXPECT_EQ(c.write ? link.WriteCommand(131, nullptr, out, 1) : link.ReadCommand(150, out, 8), 0);
        EXPECT_TRUE(link.TargetInDoubt());
        auto sent = peer.Received();
        ASSERT_EQ(sent.size(), 2u) << "the request once, one status query";
        EXPECT_EQ(sent[0][0], c.write ? 131 : 150);
        EXPECT_EQ(Hex(sent[1]), "FF 00 05 00");

        silent = false;
        peer.Clear();
        ASSERT_EQ(link.WriteAsItIs(131, nullptr, out, 1), 1);
        EXPECT_TRUE(link.TargetInDoubt());
        ASSERT_EQ(peer.Count(), 1u);
        EXPECT_EQ(peer.Received()[0][0], 131);

        peer.Clear();
        ASSERT_EQ(link.ReadCommand(150, out, 8), 1);
        EXPECT_FALSE(link.TargetInDoubt());
        sent = peer.Received();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(IsSelection(sent[0])) << "the selection first: " << Hex(sent[0]);
        EXPECT_EQ(sent[1][0], 150);
    }
}

// A selection counts only when acknowledged: a device that has just
// restarted answers the status query with 0 as its last number, which the
// selection may carry by chance. Without its acknowledgement it goes out
// again, where any other write is settled by the status query.
TEST(Link, ASelectionCountsOnlyWhenAcknowledged)
{
    constexpr int port = TestPorts::Link.At(45);
    int selections = 0;
    PoliteDevice device;
    ScriptedPeer peer(port, [&](const Bytes& r) -> std::vector<Bytes> {
        auto replies = device(r);
        if (IsSelection(r) && selections++ == 1)
            return {}; // the first selection after the constructor's is taken, its acknowledgement lost
        return replies;
    });
    UdpCommandLink link("127.0.0.2", port);
    peer.Clear();
    ASSERT_EQ(link.SelectTarget(), 1);
    const auto sent = peer.Received();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(IsSelection(sent[0]));
    EXPECT_EQ(Hex(sent[1]), "FF 00 05 00");
    EXPECT_EQ(sent[2], sent[0]) << "the same selection, the same number";
    EXPECT_EQ(link.Counters().recoveredWrites, 0u);
    EXPECT_FALSE(link.TargetInDoubt());
}

// Requested length and data offset for every padding row, in reply mode 0
// and in another mode.
TEST(Link, ReadLengthsAndDataOffsetsFollowThePaddingTable)
{
    constexpr int port = TestPorts::Link.At(24);
    PoliteDevice device;
    device.fill = [](uint8_t, Bytes& reply) {
        for (size_t i = 4; i < reply.size(); ++i)
            reply[i] = static_cast<uint8_t>(i); // byte value = its offset
    };
    // std::ref keeps the peer on this very device; a copy would not see the replyMode changes made
    // in the loop.
    ScriptedPeer peer(port, std::ref(device));
    UdpCommandLink link("127.0.0.2", port);

    struct Case {
        int command;
        size_t offsetMode0;
    } cases[] = {{128, 14}, {129, 16}, {130, 16}, {131, 16}, {132, 18},
                 {133, 18}, {136, 19}, {150, 17}, {200, 13}, {255, 4}};
    for (unsigned mode : {0u, 1u, 3u}) {
        device.replyMode = mode;
        // The link learns the mode from a write's acknowledgement, so this write has to come
        // before the reads that depend on it.
        ASSERT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
        ASSERT_EQ(link.ReplyMode(), mode);
        for (const auto& c : cases) {
            // Outside mode 0 the data starts at offset 12 for every row but 255, which stays at 4.
            // Command 128 thus asks for 14 + 8 = 22 bytes in mode 0 and 12 + 8 = 20 in mode 1.
            const size_t offset = mode == 0 || c.command == 255 ? c.offsetMode0 : 12;
            uint8_t out[8] = {};
            ASSERT_EQ(link.ReadCommand(c.command, out, 8), 1) << c.command;
            const Bytes request = peer.Received().back();
            ASSERT_EQ(request.size(), 4u);
            EXPECT_EQ(request[0], static_cast<uint8_t>(c.command));
            EXPECT_EQ(request[1] & 0xF0, 0);
            EXPECT_EQ(static_cast<size_t>(request[2] | (request[3] << 8)), offset + 8) << c.command << " mode " << mode;
            // The device filled each byte with its own offset, so the first byte copied out shows
            // where the link began to copy.
            EXPECT_EQ(out[0], offset) << c.command << " mode " << mode;
        }
    }
}

TEST(Link, RepliesOfTheWrongLengthOrCommandAreIgnored)
{
    constexpr int port = TestPorts::Link.At(27);
    int skew = 0;
    PoliteDevice device;
    ScriptedPeer peer(port, [&](const Bytes& r) -> std::vector<Bytes> {
        auto replies = device(r);
        if (r[1] & 0x80 || r[0] == 0xFF)
            return replies;
        Bytes reply = replies.at(0);
        if (skew == 9)
            reply[0] ^= 1; // another command byte
        else
            reply.resize(reply.size() + skew, 0xEE);
        return {reply};
    });
    UdpCommandLink link("127.0.0.2", port);
    for (int s : {+1, -1, 9}) {
        skew = s;
        peer.Clear();
        uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(link.ReadCommand(150, out, 8), 0) << s;
        EXPECT_EQ(out[0], 9);
        std::vector<Bytes> requests; // the reads (a status query answers before each is sent again)
        for (const auto& r : peer.Received())
            if (r[0] == 150)
                requests.push_back(r);
        EXPECT_GE(requests.size(), 2u); // re-sent
        for (const auto& r : requests)
            EXPECT_EQ(r, requests[0]); // the same header, the same number
    }
    EXPECT_EQ(link.Counters().readFailures, 3u);
}

TEST(Link, ReadWithoutBufferOrLengthDoesNothing)
{
    constexpr int port = TestPorts::Link.At(30);
    ScriptedPeer peer(port, PoliteDevice());
    UdpCommandLink link("127.0.0.2", port);
    uint8_t out[4];
    EXPECT_EQ(link.ReadCommand(150, nullptr, 4), 0);
    EXPECT_EQ(link.ReadCommand(150, out, 0), 0);
    // Such a call is not counted as a failure, unlike the oversized read in the next test.
    EXPECT_EQ(link.Counters().readFailures, 0u);
    EXPECT_EQ(peer.Count(), 1u);
    // Nothing was numbered: the next exchange takes the second number.
    ASSERT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
    EXPECT_EQ(SequenceOf(peer.Received().back()), 2);
}

TEST(Link, OversizedExchangesAreRefusedWithoutTouchingBuffers)
{
    constexpr int port = TestPorts::Link.At(33);
    ScriptedPeer peer(port, PoliteDevice());
    UdpCommandLink link("127.0.0.2", port);
    static uint8_t big[2000];
    // The 12 bytes before the payload count towards the limit: 1488 + 12 = 1500 is accepted and
    // 1501 is refused.
    EXPECT_EQ(link.WriteCommand(129, nullptr, big, 1489), 0);
    EXPECT_EQ(link.WriteCommand(129, nullptr, big, 1488), 1);
    // Command 150 puts at least 12 bytes before its data, so this asks for a reply of 1512 bytes
    // or more.
    EXPECT_EQ(link.ReadCommand(150, big, 1500), 0);
    EXPECT_EQ(link.ReadCommand(150, big, 1024), 1);
    EXPECT_EQ(link.Counters().writeFailures, 1u);
    EXPECT_EQ(link.Counters().readFailures, 1u);
}

TEST(Link, WithoutASocketEveryExchangeFailsAtOnce)
{
    {
        // A link built and gone first: whatever the runtime checks once per
        // type of object (the sanitizers need a descriptor for it) is done.
        constexpr int port = TestPorts::Link.At(37);
        ScriptedPeer peer(port, PoliteDevice());
        UdpCommandLink warm("127.0.0.2", port);
    }
    // Leave the process no free descriptor, so the socket cannot be made.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // dup returned the lowest free descriptor, so all below it are in use. The limit is one above
    // the highest number allowed: with 0 to 6 open it becomes 7, and nothing more can be opened.
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    UdpCommandLink link("127.0.0.2", TestPorts::Link.At(36));
    // Restored at once, since the limit holds for the whole process; the link made meanwhile stays
    // without a socket.
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.Counters().writeFailures, 1u); // the selection was still attempted
    const uint32_t start = TickCount();
    uint8_t out[8];
    EXPECT_EQ(link.WriteCommand(131, nullptr, out, 1), 0);
    EXPECT_EQ(link.ReadCommand(150, out, 8), 0);
    EXPECT_EQ(link.QueryLastSequence(), 0);
    // No receive window or pause is spent when there is no socket, whereas a silent peer costs a
    // write at least 650 ms.
    EXPECT_LT(TicksSince(start), 100u);
    EXPECT_EQ(link.Counters().writeFailures, 2u);
    EXPECT_EQ(link.Counters().readFailures, 1u);
}

// A pause sleeps on the clock: a lost read costs its receive window and the
// poll pause, and ten poll pauses take 100 ms without spinning.
TEST(Link, PausesSleepOnTheClock)
{
    constexpr int port = TestPorts::Link.At(40);
    PoliteDevice device;
    bool readAnswered = false;
    // The first read request goes missing.
    ScriptedPeer peer(port, [&](const Bytes& r) -> std::vector<Bytes> {
        auto replies = device(r);
        // std::exchange returns the old value, so only the first read request is dropped. The &&
        // keeps other commands from setting the flag.
        if (r[0] == 150 && !std::exchange(readAnswered, true))
            return {};
        return replies;
    });
    UdpCommandLink link("127.0.0.2", port);

    uint8_t out[8];
    uint32_t start = TickCount();
    ASSERT_EQ(link.ReadCommand(150, out, 8), 1);
    EXPECT_GE(TicksSince(start), DeviceSocket::ReceiveLimitMs + UdpCommandLink::PollPauseMs);

    timespec before{}, after{};
    // This clock counts only the processor time of this thread. Sleeping adds almost nothing to
    // it, while spinning through the 100 ms would go well past the 50 ms allowed below.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    start = TickCount();
    for (int i = 0; i < 10; ++i)
        link.Pause(UdpCommandLink::PollPauseMs);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    EXPECT_GE(TicksSince(start), 100u);
    const double cpuMs = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 50.0) << "a pause sleeps";
}
