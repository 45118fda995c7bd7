// Which datagram answers an exchange: stale ones queued before it, ones that
// do not match inside its window, and the sequence echo.
#include "link/UdpCommandLink.h"
#include "support/ScriptedPeer.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace
{
std::vector<Bytes> Sent(const ScriptedPeer& peer, uint8_t command)
{
    std::vector<Bytes> out;
    for (const auto& p : peer.Received())
        if (p[0] == command)
            out.push_back(p);
    return out;
}

// A read reply of 8 data bytes to command 150 in reply mode 0 (25 bytes),
// every data byte `value`.
Bytes StatusSizedReply(uint8_t sequence, uint8_t value)
{
    Bytes reply(25, value);
    reply[0] = 150;
    reply[1] = sequence;
    reply[2] = 25;
    reply[3] = 0;
    return reply;
}

// A polite device whose answers a test can take over request by request:
// `script` returns the replies, or nothing to let the device answer.
struct Device {
    PoliteDevice polite;
    std::function<std::optional<std::vector<Bytes>>(const Bytes&)> script;

    std::vector<Bytes> operator()(const Bytes& r)
    {
        if (script)
            if (auto replies = script(r))
                return *replies;
        return polite(r);
    }
};
} // namespace

// Nothing queued before an exchange's first request can answer it, even
// with the command, length and number the exchange will use.
TEST(ReplyMatching, StaleDatagramQueuedBeforeAnExchangeIsNeverTaken)
{
    enum Kind { Write, Read };
    const struct {
        const char* what;
        Kind kind;
        std::function<Bytes(uint8_t next)> stale;
    } cases[] = {
        {"acknowledgement", Write,
         [](uint8_t next) {
             return Bytes{131, next, 4, 0};
         }},
        {"status reply", Write,
         [](uint8_t next) {
             return Bytes{0xFF, 0, 5, 0, next};
         }},
        {"read reply", Read, [](uint8_t next) { return StatusSizedReply(next, 0xEE); }},
    };
    int port = TestPorts::ReplyMatching.At(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device device;
        // The device never gets a write of 131; reads it answers with ones.
        device.script = [](const Bytes& r) -> std::optional<std::vector<Bytes>> {
            if (r[0] == 131)
                return std::vector<Bytes>{};
            if (r[0] == 150)
                return std::vector<Bytes>{StatusSizedReply(r[1], 1)};
            return std::nullopt;
        };
        ScriptedPeer peer(port, std::ref(device));
        UdpCommandLink link("127.0.0.2", port);
        SendDatagram("127.0.0.2", port + 1, port,
                     c.stale(static_cast<uint8_t>(SequenceOf(peer.Received().back()) + 1)));
        port += 2;

        if (c.kind == Write) {
            EXPECT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 0);
            EXPECT_EQ(link.Counters().recoveredWrites, 0u);
            EXPECT_EQ(Sent(peer, 131).size(), 2u); // sent again: the device does not have it
        } else {
            uint8_t out[8] = {};
            ASSERT_EQ(link.ReadCommand(150, out, 8), 1);
            EXPECT_EQ(Hex(Bytes(out, out + 8)), "01 01 01 01 01 01 01 01");
            EXPECT_FALSE(link.LastReadRepeated());
        }
        EXPECT_EQ(link.Counters().staleDatagrams, 1u);
    }
}

// A datagram that does not match is dropped and the window goes on: the
// matching one right behind it still answers, with no status query and no
// request sent again.
TEST(ReplyMatching, UnmatchedDatagramInsideTheWindowDoesNotEndIt)
{
    constexpr int port = TestPorts::ReplyMatching.At(10);
    Device device;
    device.script = [&device](const Bytes& r) -> std::optional<std::vector<Bytes>> {
        if (r[0] == 0xFF)
            return std::nullopt;
        Bytes junk = device.polite(r).at(0);
        Bytes answer = junk;
        if (r[1] & 0x80)
            junk[0] = 0x42; // another command
        else
            junk.push_back(0); // one byte too long
        return std::vector<Bytes>{junk, answer};
    };
    ScriptedPeer peer(port, std::ref(device));
    UdpCommandLink link("127.0.0.2", port);
    peer.Clear();

    EXPECT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
    uint8_t out[8];
    EXPECT_EQ(link.ReadCommand(150, out, 8), 1);
    EXPECT_FALSE(link.LastReadRepeated());

    const auto packets = peer.Received();
    ASSERT_EQ(packets.size(), 2u) << "one write, one read request, nothing else";
    EXPECT_EQ(link.Counters().recoveredWrites, 0u);
    EXPECT_EQ(link.Counters().resentReads, 0u);
    EXPECT_GE(link.Counters().staleDatagrams, 2u);
}

// Once a device has echoed the number, a reply with another one answers some
// earlier request: a late acknowledgement of a release must not confirm a
// descriptor (the same command 128) that the device never got. A device that
// does not echo keeps any number.
TEST(ReplyMatching, SequenceEchoDecidesWhetherAnotherNumberAnswers)
{
    {
        constexpr int port = TestPorts::ReplyMatching.At(15);
        Device device;
        bool loseNextRegisters = false;
        device.script = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
            if (r[0] == 128 && (r[1] & 0x80) && loseNextRegisters) {
                loseNextRegisters = false;
                // The request is lost; the previous one's acknowledgement comes late.
                return std::vector<Bytes>{{128, device.polite.lastSequence, 4, 0}};
            }
            if (r[0] == 150 && device.polite.lastSequence != SequenceOf(r)) {
                device.polite.lastSequence = SequenceOf(r);
                // First sending: answered with the previous request's number.
                return std::vector<Bytes>{StatusSizedReply(static_cast<uint8_t>((r[1] + 15) & 0x0F), 0xEE)};
            }
            return std::nullopt;
        };
        ScriptedPeer peer(port, std::ref(device));
        UdpCommandLink link("127.0.0.2", port);
        EXPECT_FALSE(link.EchoesSequence()) << "one reply could be chance";
        ASSERT_EQ(link.SelectTarget(), 1);
        EXPECT_TRUE(link.EchoesSequence());

        peer.Clear();
        loseNextRegisters = true;
        ASSERT_EQ(link.SelectTarget(), 1);
        const auto writes = Sent(peer, 128);
        ASSERT_EQ(writes.size(), 2u) << "sent again after the status query";
        EXPECT_EQ(writes[0], writes[1]);
        EXPECT_EQ(link.Counters().recoveredWrites, 0u);

        uint8_t out[8] = {};
        ASSERT_EQ(link.ReadCommand(150, out, 8), 1);
        EXPECT_EQ(out[0], 0) << "the reply with the right number";
        EXPECT_TRUE(link.LastReadRepeated());
        EXPECT_EQ(link.Counters().resentReads, 1u);
    }
    {
        constexpr int port = TestPorts::ReplyMatching.At(18);
        // Every reply carries some other number.
        ScriptedPeer peer(port, [](const Bytes& r) -> std::vector<Bytes> {
            const auto other = static_cast<uint8_t>((r[1] + 5) & 0x0F);
            if (r[1] & 0x80)
                return {{r[0], other, 4, 0}};
            return {StatusSizedReply(other, 1)};
        });
        UdpCommandLink link("127.0.0.2", port);
        ASSERT_EQ(link.WriteCommand(128, nullptr, nullptr, 0), 1);
        uint8_t out[8] = {};
        ASSERT_EQ(link.ReadCommand(150, out, 8), 1);
        EXPECT_EQ(out[7], 1);
        EXPECT_FALSE(link.EchoesSequence());
        EXPECT_EQ(peer.Count(), 3u) << "each answered at the first sending";
        EXPECT_EQ(link.Counters().staleDatagrams, 0u);
    }
}

// One reply with another number before the link knows whether the device
// echoes may be a late datagram: it does not decide. The device echoes its
// next two, and from then on a reply with another number answers nothing.
// (A single such reply made the link take any number for good.)
TEST(ReplyMatching, OneReplyWithAnotherNumberDoesNotDecideTheEcho)
{
    constexpr int port = TestPorts::ReplyMatching.At(22);
    Device device;
    int writes = 0;
    device.script = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
        if (!(r[1] & 0x80) || ++writes != 1)
            return std::nullopt;
        device.polite.lastSequence = SequenceOf(r);
        return std::vector<Bytes>{{r[0], static_cast<uint8_t>((r[1] + 7) & 0x0F), 4, 0}}; // a late one's number
    };
    ScriptedPeer peer(port, std::ref(device));
    UdpCommandLink link("127.0.0.2", port); // the first write: answered with another number
    ASSERT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
    ASSERT_EQ(link.WriteCommand(131, nullptr, nullptr, 0), 1);
    EXPECT_TRUE(link.EchoesSequence());

    // Now a read answered first with another number, then with its own.
    device.script = [&](const Bytes& r) -> std::optional<std::vector<Bytes>> {
        if (r[0] != 150)
            return std::nullopt;
        return std::vector<Bytes>{StatusSizedReply(static_cast<uint8_t>((r[1] + 3) & 0x0F), 0xEE),
                                  StatusSizedReply(SequenceOf(r), 1)};
    };
    uint8_t out[8] = {};
    ASSERT_EQ(link.ReadCommand(150, out, 8), 1);
    EXPECT_EQ(Hex(Bytes(out, out + 8)), "01 01 01 01 01 01 01 01");
    EXPECT_EQ(link.Counters().staleDatagrams, 1u);
}
