// The display protocol listeners over real loopback sockets.
#include "server/tsl/TslListener.h"

#include "TslBytes.h"
#include "TslSenders.h"
#include "labels/model/SlotTable.h"

#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

// Every wait in these tests ends after this, passed or not.
constexpr auto WaitLimit = 5s;

// The texts a listener hands on.
class Received
{
  public:
    // The handler keeps a pointer to this object, so a Received must outlive the listener that
    // calls it; the tests declare it first for that reason. The texts are copied, since a span
    // only views the caller's storage. The handler runs on the listener's thread, hence the lock.
    TslListener::TextHandler Handler()
    {
        return [this](std::span<const TslText> texts) {
            std::lock_guard lock(mutex_);
            texts_.insert(texts_.end(), texts.begin(), texts.end());
            batches_.push_back(texts.size());
        };
    }
    // Waits for at least this many texts since the object was made, not since the last call, so
    // tests pass running totals. It gives false once the limit has passed.
    bool WaitFor(size_t count)
    {
        return WaitUntil([&] { return Count() >= count; }, WaitLimit);
    }
    size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    // Returns a copy made under the lock, so that a test can go through it while more texts
    // arrive.
    std::vector<TslText> Texts() const
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    // How many texts each call of the handler brought.
    std::vector<size_t> Batches() const
    {
        std::lock_guard lock(mutex_);
        return batches_;
    }

  private:
    // Guards both vectors, which the listener's thread fills while the test reads them. It is
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<TslText> texts_;
    std::vector<size_t> batches_;
};

// The bytes waiting in the receive queue of the UDP socket bound to `port`
// (this network namespace's /proc/net/udp).
size_t ReceiveQueueBytes(int port)
{
    // Each line after the heading is one socket, with its addresses, ports and queue sizes in
    // hexadecimal. Only the port is compared, so the first socket bound to it on any address is
    // the one reported.
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    char wanted[8];
    // The table ends a local address with a colon and four upper-case hex digits: port 8080 is
    // looked for as ":1F90". With the terminating NUL that takes six of the eight bytes.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // The fifth field holds the send and receive queues as two hex numbers around a colon. For
        // "00000000:00000300" the part after the colon gives 0x300, or 768 bytes.
        fields >> slot >> local >> remote >> state >> queues;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    // Zero therefore means either an empty queue or no socket on that port.
    return 0;
}

// Sets the UDP port alone; TCP keeps its default, which is off.
TslListenerOptions Udp(int port)
{
    TslListenerOptions o;
    o.udpPort = port;
    return o;
}

TslListenerOptions Tcp(int port)
{
    TslListenerOptions o;
    o.tcpPort = port;
    return o;
}

// UDP and TCP have separate port spaces, so one number serves both.
TslListenerOptions UdpAndTcp(int port)
{
    TslListenerOptions o = Udp(port);
    o.tcpPort = port;
    return o;
}

// A failed ASSERT leaves only the function it stands in, so after a failed start the calling test
// is marked as failed but still runs on.
void StartOrFail(TslListener& listener)
{
    std::string error;
    ASSERT_TRUE(listener.Start(&error)) << error;
}

// Tells whether a port is free by binding it for a moment. No address reuse option is set, so a
// UDP socket still bound to the same address and port makes it fail. The probe closes its own
// socket before returning and so leaves the port free.
bool CanBind(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in local = Loopback("127.0.0.1", port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    ::close(fd);
    return bound;
}

// Follows two datagrams from the socket to the handler, then two that cannot be decoded, and
// checks that the counters account for everything sent.
TEST(TslListener, UdpTextsReachTheSlotsOfTheirDisplays)
{
    constexpr int port = TestPorts::ServerTsl.At(0);
    Received received;
    TslListener listener(Udp(port), TslMap::Default(), received.Handler());
    StartOrFail(listener);
    EXPECT_EQ(listener.UdpPort(), port);
    EXPECT_EQ(listener.TcpPort(), -1);

    UdpSender sender;
    // Two 3.1 messages share this datagram, and each counts as a packet of its own.
    sender.Send(port, Join({Msg31(0, 0x03, "Cam 1"), Msg31(47, 0, "Aux one")}));
    // Only display 36 comes through: the default map has no slot for 200, and the 0x8000 control
    // word of display 5 marks its data as no text, so it is counted as ignored.
    sender.Send(
        port, Packet50(0, {Dmsg(36, 0x0001, Ascii("Clip")), Dmsg(200, 0, Ascii("Nowhere")), Dmsg(5, 0x8000, {1, 2})}));
    ASSERT_TRUE(received.WaitFor(3));
    const std::vector<TslText> texts = received.Texts();
    const std::string peer = "127.0.0.1:" + std::to_string(sender.Port());
    // The default map is not the identity: display 47 feeds slot 128 and display 36 feeds slot 54.
    const std::tuple<uint16_t, int, std::string, TslVersion> expected[] = {
        {0, 0, "Cam 1", TslVersion::V31}, {47, 128, "Aux one", TslVersion::V31}, {36, 54, "Clip", TslVersion::V50}};
    ASSERT_EQ(texts.size(), 3u);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(std::tie(texts[i].index, texts[i].slot, texts[i].text, texts[i].version), expected[i]);
        EXPECT_EQ(texts[i].transport, TslTransport::Udp);
        EXPECT_FALSE(texts[i].broadcast);
        EXPECT_EQ(texts[i].peer, peer);
    }
    // A datagram's texts come together, so that its names are taken as one
    // (with the next datagram's when it was waiting too).
    const std::vector<size_t> batches = received.Batches();
    ASSERT_FALSE(batches.empty());
    // Both {2, 1} and {3} are right, depending on whether the second datagram was already waiting;
    // {1, 1, 1} would mean that a datagram had been split.
    EXPECT_GE(batches.front(), 2u);
    EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), size_t{0}), 3u);

    // Neither of these datagrams yields a text to wait for, so the test waits for the datagram
    // counter to reach four instead.
    sender.Send(port, Bytes(3000, 0x41));
    sender.Send(port, Ascii("not a display message"));
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().datagrams == 4; }, WaitLimit));
    const TslCounters c = listener.Counters();
    EXPECT_EQ(c.packets, 3u); // two 3.1 messages, a 5.0 packet
    // Displays 0, 47, 36 and 200. They part into three texts and one unmapped; the ignored data of
    // display 5 is not among them.
    EXPECT_EQ(c.messages, 4u);
    EXPECT_EQ(c.texts, 3u);
    EXPECT_EQ(c.unmapped, 1u);
    EXPECT_EQ(c.ignored, 1u);
    EXPECT_EQ(c.Dropped(TslDrop::Oversized), 1u);
    EXPECT_EQ(c.Dropped(TslDrop::Unrecognised), 1u);
    EXPECT_EQ(c.Dropped(), 2u);
}

// The datagrams that wait while the last texts are taken (the label store
// commits them) come together, one sender's at a time: a burst of names is
// one edit, not one each.
TEST(TslListener, DatagramsThatWaitedComeTogetherBySender)
{
    constexpr int port = TestPorts::ServerTsl.At(14);
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::vector<std::vector<std::string>> batches;
    // The handler records its batch, wakes the test, and then blocks until go is set. Waiting
    // releases the mutex, so the test can look at batches meanwhile. Once go is true, later calls
    // pass straight through.
    TslListener listener(Udp(port), TslMap::Default(), [&](std::span<const TslText> texts) {
        std::unique_lock lock(mutex);
        batches.emplace_back();
        for (const TslText& t : texts)
            batches.back().push_back(t.text);
        released.notify_all();
        released.wait(lock, [&] { return go; }); // the first holds the thread
    });
    StartOrFail(listener);

    UdpSender one, other;
    one.Send(port, Msg31(0, 0, "First"));
    {
        std::unique_lock lock(mutex);
        // Until the first batch is seen, the thread may still be reading the socket and could take
        // a later datagram along with the first.
        ASSERT_TRUE(released.wait_for(lock, WaitLimit, [&] { return batches.size() == 1; }));
    }
    // The thread is held: the next datagrams wait in the socket, each of the
    // same size there (the kernel's receive queue says when all five are in).
    one.Send(port, Msg31(1, 0, "A1"));
    // The kernel counts the memory a waiting datagram takes up, not its payload, so the size of
    // one is measured rather than worked out. Just one has been sent since the thread was held, so
    // the first value above zero is that of a single datagram.
    size_t each = 0;
    ASSERT_TRUE(WaitUntil([&] { return (each = ReceiveQueueBytes(port)) > 0; }, WaitLimit));
    for (const char* text : {"A2", "A3"})
        one.Send(port, Msg31(1, 0, text));
    other.Send(port, Msg31(2, 0, "B1"));
    one.Send(port, Msg31(3, 0, "A4"));
    // A1, A2, A3, B1 and A4 are all waiting now, so what comes after the release does not depend
    // on timing.
    ASSERT_TRUE(WaitUntil([&] { return ReceiveQueueBytes(port) == 5 * each; }, WaitLimit)) << ReceiveQueueBytes(port);
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    // Six with the first, which was counted before the thread was held.
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().datagrams == 6; }, WaitLimit));
    // The comparison below reads batches without the lock, so the listener is stopped first.
    listener.Stop();
    // A4 does not join the other texts of its sender because B1 arrived in between: only
    // neighbours in the order of arrival are put together, which keeps that order.
    const std::vector<std::vector<std::string>> expected = {{"First"}, {"A1", "A2", "A3"}, {"B1"}, {"A4"}};
    EXPECT_EQ(batches, expected);
}

// The same broadcast is sent under two maps. Without a row for its index it is refused, while the
// ordinary display in the same packet still gets through; with a row it feeds that one slot.
TEST(TslListener, ABroadcastChangesOnlyTheSlotTheMapGivesIt)
{
    constexpr int port = TestPorts::ServerTsl.At(1);
    Received received;
    TslListener listener(Udp(port), TslMap::Default(), received.Handler());
    StartOrFail(listener);

    UdpSender sender;
    sender.Send(port, Packet50(0, {Dmsg(TslBroadcastIndex, 0, Ascii("All")), Dmsg(1, 0, Ascii("One"))}));
    // This wait has to come before SetMap: the first packet must be routed by the default map,
    // which refuses the broadcast and gives display 1 slot 1 and not slot 0.
    ASSERT_TRUE(received.WaitFor(1));
    TslMap map;
    std::vector<std::string> errors;
    ASSERT_TRUE(TslMap::Parse("index,slot\n1,0\n2,0\n65535,128\n", map, errors));
    // The map is replaced while the listener runs, without a restart.
    listener.SetMap(map);
    sender.Send(port, Packet50(0, {Dmsg(TslBroadcastIndex, 0, Ascii("All"))}));
    ASSERT_TRUE(received.WaitFor(2));

    const std::vector<TslText> texts = received.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(std::tie(texts[0].index, texts[0].slot, texts[0].text, texts[0].broadcast),
              std::make_tuple(uint16_t{1}, 1, std::string("One"), false));
    EXPECT_EQ(std::tie(texts[1].index, texts[1].slot, texts[1].text, texts[1].broadcast),
              std::make_tuple(TslBroadcastIndex, 128, std::string("All"), true));
    EXPECT_EQ(listener.Counters().Refused(TslRefusal::Broadcast), 1u);
    // A refused broadcast is counted as a refusal and not as an unmapped display.
    EXPECT_EQ(listener.Counters().unmapped, 0u);
}

TEST(TslListener, TakesItsOwnScreenAndEveryScreenOnly)
{
    constexpr int port = TestPorts::ServerTsl.At(10);
    TslListenerOptions options = Udp(port);
    // Packets for screen 2 and for every screen are wanted; the first packet below is for screen 0
    // and is refused. A 3.1 message has no field for a screen, so the setting does not shut it
    // out.
    options.screen = 2;
    Received received;
    TslListener listener(options, TslMap::Default(), received.Handler());
    StartOrFail(listener);

    UdpSender sender;
    sender.Send(port, Packet50(0, {Dmsg(1, 0, Ascii("Screen 0"))}));
    sender.Send(port, Packet50(0, {Dmsg(2, 0, Ascii("Screen 2"))}, -1, 0, 2));
    sender.Send(port, Packet50(0, {Dmsg(3, 0, Ascii("Every screen"))}, -1, 0, 0xFFFF));
    sender.Send(port, Msg31(4, 0, "No screen"));
    // All four datagrams are waited for, not just the three texts, so that the refused one has
    // been read as well.
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().datagrams == 4; }, WaitLimit));
    ASSERT_TRUE(received.WaitFor(3));
    std::vector<std::string> texts;
    for (const TslText& t : received.Texts())
        texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Screen 2", "Every screen", "No screen"}));
    EXPECT_EQ(listener.Counters().Refused(TslRefusal::Screen), 1u);
}

// One allow list governs both transports: a datagram from elsewhere is dropped, and a connection
// from elsewhere is closed.
TEST(TslListener, TakesOnlyTheSendersAllowed)
{
    constexpr int port = TestPorts::ServerTsl.At(11);
    TslListenerOptions options = UdpAndTcp(port);
    std::string why;
    ASSERT_TRUE(SenderAllowList::Parse("127.0.0.3", options.allowed, why)) << why;
    Received received;
    TslListener listener(options, TslMap::Default(), received.Handler());
    StartOrFail(listener);

    UdpSender elsewhere; // 127.0.0.1
    elsewhere.Send(port, Msg31(1, 0, "Intruder"));
    TcpClient intruder(port);
    // The refusal shows to the client as a close by the other side.
    EXPECT_TRUE(intruder.WaitClosedByPeer());
    UdpSender allowed("127.0.0.3");
    allowed.Send(port, Msg31(2, 0, "Allowed"));
    TcpClient colleague(port, "127.0.0.1", "127.0.0.3");
    colleague.Send(Framed(Packet50(0, {Dmsg(3, 0, Ascii("Allowed too"))})));
    ASSERT_TRUE(received.WaitFor(2));

    const TslCounters c = listener.Counters();
    // The refused datagram is counted here too, since it was received before its sender was
    // checked.
    EXPECT_EQ(c.datagrams, 2u);
    // One for the datagram and one for the connection.
    EXPECT_EQ(c.Refused(TslRefusal::Sender), 2u);
    EXPECT_EQ(c.connectionsRefused, 1u);
    EXPECT_EQ(c.connectionsAccepted, 1u);
    std::vector<std::string> texts;
    for (const TslText& t : received.Texts())
        texts.push_back(t.text);
    // One text came by UDP and the other by TCP, and nothing fixes which is handed on first.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"Allowed", "Allowed too"}));
}

// On a wrapped stream the start of the next packet is enough to pick up again, so bytes that make
// no sense cost a drop and not the connection.
TEST(TslListener, TcpConnectionSurvivesGarbageAndBrokenPackets)
{
    constexpr int port = TestPorts::ServerTsl.At(2);
    Received received;
    TslListener listener(Tcp(port), TslMap::Default(), received.Handler());
    StartOrFail(listener);

    TcpClient client(port);
    ASSERT_TRUE(client.Connected());
    const Bytes first = Framed(Packet50(0, {Dmsg(0, 0, Ascii("First")), Dmsg(1, 0, Ascii("Second"))}));
    // The whole run of bytes before the first packet counts as one garbage drop, not one for each
    // byte.
    client.Send(Ascii("GET / HTTP/1.1\r\n\r\n"));
    client.Send(Bytes(first.begin(), first.begin() + 5)); // a packet over several reads
    std::this_thread::sleep_for(5ms);
    client.Send(Bytes(first.begin() + 5, first.end()));
    // FE 02 opens a packet whose count, low byte first, is 0x0010. Within a packet FE must be
    // followed by another FE or by 02, so FE 41 breaks the framing. The good packet right behind
    // it, in the same send, must still be found.
    client.Send(Join({{0xFE, 0x02, 0x10, 0x00, 0xFE, 0x41}, Framed(Packet50(1, {Dmsg(2, 0, Utf16(u"Dritte"))}))}));
    ASSERT_TRUE(received.WaitFor(3));
    EXPECT_EQ(received.Texts()[2].text, "Dritte");
    EXPECT_EQ(received.Texts()[2].transport, TslTransport::Tcp);

    TslCounters c = listener.Counters();
    EXPECT_EQ(c.Dropped(TslDrop::Garbage), 1u);
    EXPECT_EQ(c.Dropped(TslDrop::Framing), 1u);
    EXPECT_EQ(c.connectionsOpen, 1u);
    EXPECT_EQ(c.connectionsAccepted, 1u);

    // Still heard; then a close in the middle of a packet.
    client.Send(Framed(Packet50(0, {Dmsg(3, 0, Ascii("Fourth"))})));
    ASSERT_TRUE(received.WaitFor(4));
    // Announces 0x0020 bytes, then the connection closes after one of them.
    client.Send({0xFE, 0x02, 0x20, 0x00, 0x00});
    client.Close();
    // The truncated packet is known as such only once the listener has seen the close, so the
    // counters are read after that.
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connectionsOpen == 0; }, WaitLimit));
    c = listener.Counters();
    EXPECT_EQ(c.Dropped(TslDrop::Truncated), 1u);
    // One each of garbage, framing and truncated.
    EXPECT_EQ(c.Dropped(), 3u);
    EXPECT_EQ(c.texts, 4u);
}

// At the limit a new connection is not turned away: the one that has been silent longest makes
// room for it.
TEST(TslListener, AFullListenerLetsTheQuietestGo)
{
    constexpr int port = TestPorts::ServerTsl.At(3);
    TslListenerOptions options = Tcp(port);
    options.maxConnections = 2;
    Received received;
    TslListener listener(options, TslMap::Default(), received.Handler());
    StartOrFail(listener);

    TcpClient quiet(port);
    // Waiting for each accept in turn fixes the order of the two connections before either has
    // sent anything.
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connectionsAccepted == 1; }, WaitLimit));
    TcpClient talking(port);
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connectionsAccepted == 2; }, WaitLimit));
    talking.Send(Framed(Packet50(0, {Dmsg(0, 0, Ascii("Talking"))})));
    // Once this text has arrived the listener has heard from the second client, so the first is
    // plainly the quietest when the newcomer connects.
    ASSERT_TRUE(received.WaitFor(1));

    TcpClient newcomer(port);
    EXPECT_TRUE(quiet.WaitClosedByPeer());
    newcomer.Send(Framed(Packet50(0, {Dmsg(1, 0, Ascii("Newcomer"))})));
    talking.Send(Framed(Packet50(0, {Dmsg(2, 0, Ascii("Still here"))})));
    ASSERT_TRUE(received.WaitFor(3));
    const TslCounters c = listener.Counters();
    // All three were accepted and one was let go, which leaves the limit of two open.
    EXPECT_EQ(c.connectionsAccepted, 3u);
    EXPECT_EQ(c.connectionsEvicted, 1u);
    EXPECT_EQ(c.connectionsOpen, 2u);
}

TEST(TslListener, ClosesConnectionsThatSayNothing)
{
    constexpr int port = TestPorts::ServerTsl.At(4);
    TslListenerOptions options = Tcp(port);
    options.idleTimeout = 300ms;
    // No handler is given: this test looks only at the counters and the connections.
    TslListener listener(options, TslMap::Default(), nullptr);
    StartOrFail(listener);

    TcpClient silent(port);
    TcpClient talking(port);
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connectionsOpen == 2; }, WaitLimit));
    silent.Send({0xFE, 0x02, 0x40}); // a packet begun, never finished
    // One that keeps sending, well inside the limit, stays open meanwhile.
    for (int i = 0; i < 20; ++i) {
        // Twenty sends 30 ms apart last 600 ms, twice the idle limit, while each gap is a tenth of
        // it. The bytes need not form a packet; hearing something is enough to keep the
        // connection.
        talking.Send({0x00});
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(silent.WaitClosedByPeer());
    const TslCounters c = listener.Counters();
    EXPECT_EQ(c.connectionsTimedOut, 1u);
    EXPECT_EQ(c.connectionsOpen, 1u);
    // The packet the silent client began is counted as truncated when its connection is closed.
    // The other connection is still open, so its unfinished bytes are not counted.
    EXPECT_EQ(c.Dropped(TslDrop::Truncated), 1u);
}

// Each case must fail with its exact message and leave no socket behind. The last case matters
// most for that: UDP binds successfully before TCP finds its port taken.
TEST(TslListener, StartsOnlyOnWhatItCanBindAndLeavesNothingOpenOtherwise)
{
    constexpr int udpPort = TestPorts::ServerTsl.At(5);
    constexpr int tcpPort = TestPorts::ServerTsl.At(6);
    struct Case {
        const char* address;
        int udp;
        int tcp;
        std::string error;
    };
    // Being bound is enough to hold the port; this socket never listens.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in held = Loopback("127.0.0.1", tcpPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&held), sizeof held), 0);
    const Case cases[] = {
        {"localhost", udpPort, -1, "not a numeric IP address: \"localhost\""},
        {"", udpPort, -1, "not a numeric IP address: \"\""},
        {"127.0.0.1", 70000, -1, "UDP port 70000 is out of range"},
        {"127.0.0.1", udpPort, tcpPort,
         "cannot bind TCP 127.0.0.1 port " + std::to_string(tcpPort) + ": Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TslListenerOptions options;
        options.address = c.address;
        options.udpPort = c.udp;
        options.tcpPort = c.tcp;
        TslListener listener(options, TslMap::Default(), nullptr);
        std::string error;
        EXPECT_FALSE(listener.Start(&error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(listener.Running());
        EXPECT_TRUE(CanBind(SOCK_DGRAM, udpPort)) << "the UDP socket opened first is closed again";
    }
    ::close(holder);

    // With nothing to open, starting is still a success, and each port reads as -1.
    TslListener off({}, TslMap::Default(), nullptr); // both transports off by default
    StartOrFail(off);
    EXPECT_EQ(off.UdpPort(), -1);
    EXPECT_EQ(off.TcpPort(), -1);
}

TEST(TslListener, BindsOnlyTheAddressGiven)
{
    constexpr int port = TestPorts::ServerTsl.At(7);
    Received received;
    TslListener listener(UdpAndTcp(port), TslMap::Default(), received.Handler());
    StartOrFail(listener);

    UdpSender sender;
    sender.Send(port, Msg31(1, 0, "elsewhere"), "127.0.0.2");
    sender.Send(port, Msg31(2, 0, "here"));
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(listener.Counters().datagrams, 1u);
    EXPECT_EQ(received.Texts()[0].text, "here");
    EXPECT_FALSE(TcpClient(port, "127.0.0.2").Connected());
    EXPECT_TRUE(TcpClient(port, "127.0.0.1").Connected());
}

// The same listener object goes through start, stop and start again, with a client connected and
// in the middle of a packet at the stop.
TEST(TslListener, StopsPromptlyWithConnectionsOpenAndCanStartAgain)
{
    constexpr int port = TestPorts::ServerTsl.At(8);
    Received received;
    TslListener listener(UdpAndTcp(port), TslMap::Default(), received.Handler());
    StartOrFail(listener);
    std::string error;
    EXPECT_FALSE(listener.Start(&error)); // a second start changes nothing
    EXPECT_EQ(error, "the listener is already running");
    TcpClient client(port);
    // The client can be connected before the listener has accepted it, so the test waits for the
    // listener's own count.
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connectionsOpen == 1; }, WaitLimit));
    client.Send({0xFE, 0x02, 0x40}); // a packet begun

    listener.Stop();
    EXPECT_FALSE(listener.Running());
    EXPECT_EQ(listener.Counters().connectionsOpen, 0u);
    EXPECT_TRUE(client.WaitClosedByPeer());
    listener.Stop(); // again: nothing to do
    // The bind succeeds only if Stop really closed the UDP socket.
    EXPECT_TRUE(CanBind(SOCK_DGRAM, port));

    StartOrFail(listener);
    UdpSender sender;
    sender.Send(port, Msg31(3, 0, "again"));
    ASSERT_TRUE(received.WaitFor(1));
    // The map given at construction still holds after the restart.
    EXPECT_EQ(received.Texts()[0].slot, 3);
}

TEST(TslListener, ListensOnIpv6Loopback)
{
    constexpr int port = TestPorts::ServerTsl.At(9);
    TslListenerOptions options = Udp(port);
    options.address = "::1";
    Received received;
    TslListener listener(options, TslMap::Default(), received.Handler());
    std::string error;
    // A machine without IPv6 loopback cannot run this test, so it is skipped there and not failed.
    if (!listener.Start(&error))
        GTEST_SKIP() << "no IPv6 loopback here: " << error;

    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    const Bytes packet = Packet50(0, {Dmsg(4, 0, Ascii("Six"))});
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_TRUE(received.WaitFor(1));
    // Searching from position 0 only makes this a test for a prefix. The brackets keep the colons
    // of the address apart from the one before the port.
    EXPECT_EQ(received.Texts()[0].peer.rfind("[::1]:", 0), 0u);
}

} // namespace

namespace
{

// Here the listener is the side that connects. The controller is up, goes away and comes back on
// the same port, and the listener must find it again unaided.
TEST(TslListener, ConnectsToAControllerThatListensAndAgainWhenItComesBack)
{
    constexpr int port = TestPorts::ServerTsl.At(12);
    TslController controller("127.0.0.1", port);
    ASSERT_TRUE(controller.Start());
    TslListenerOptions options;
    options.connectAddress = "127.0.0.1";
    options.connectPort = port;
    options.reconnectFirst = 50ms; // the doubling as the server's, from a shorter first step
    options.reconnectMax = 400ms;
    options.allowed = SenderAllowList(); // allows nobody: a controller connected to is chosen, not admitted
    Received received;
    TslListener listener(options, TslMap::Default(), received.Handler());
    StartOrFail(listener);
    ASSERT_TRUE(controller.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connected; }, WaitLimit));
    controller.Send(Framed(Packet50(0, {Dmsg(3, 0, Ascii("Before"))})));
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Texts()[0].transport, TslTransport::Connect);
    // The peer is the address connected to, with the controller's listening port.
    EXPECT_EQ(received.Texts()[0].peer, "127.0.0.1:" + std::to_string(port));

    // Stopped: the connection ends and attempts fail, more and more apart.
    controller.Stop();
    // Three failures take the wait through several steps, so the cap below is checked on a delay
    // that has grown.
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connectFailures >= 3; }, WaitLimit));
    TslCounters away = listener.Counters();
    EXPECT_FALSE(away.connected);
    // Only the end of an established connection counts as a disconnect; the attempts that fail
    // afterwards are counted apart.
    EXPECT_EQ(away.disconnects, 1u);
    ASSERT_TRUE(away.nextAttemptIn);
    // The delay doubles from 50 ms but may not exceed reconnectMax.
    EXPECT_LE(*away.nextAttemptIn, 400ms);

    // Started again: connected to again, and its texts taken.
    ASSERT_TRUE(controller.Start());
    ASSERT_TRUE(controller.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return listener.Counters().connected; }, WaitLimit));
    // (3.1 on a stream that may carry 4.0: the first message is told by the
    // byte after it.)
    controller.Send(Join({Msg31(4, 0, "After"), Msg31(4, 0, "After")}), {7});
    ASSERT_TRUE(received.WaitFor(2));
    EXPECT_EQ(received.Texts()[1].text, "After");
    const TslCounters back = listener.Counters();
    EXPECT_EQ(back.connects, 2u);
    // No attempt is due while the connection stands, so the value is empty again.
    EXPECT_FALSE(back.nextAttemptIn);
    EXPECT_TRUE(back.lastPacket);
}

// The listener is told nothing about the form: with default options it has to recognise wrapped
// 5.0, bare 5.0, 3.1 and 4.0 from the bytes, wherever the reads cut them.
TEST(TslListener, AStreamOfEachFormIsTakenOverTcp)
{
    constexpr int port = TestPorts::ServerTsl.At(13);
    Received received;
    TslListener listener(Tcp(port), TslMap::Default(), received.Handler());
    StartOrFail(listener);
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<size_t> pieces;
        size_t texts;
    };
    // Both bytes of index 0xFEFE equal the framing's own marker, so the wrapped form must double
    // them and the decoder must undo that. The index has no slot, so each such packet yields one
    // text and one unmapped message.
    const Bytes two = Packet50(0, {Dmsg(1, 0, Ascii("One")), Dmsg(0xFEFE, 0, Ascii("Far"))});
    const Case cases[] = {
        {"wrapped, one packet in three reads", Framed(two), {3, 9}, 1},
        {"wrapped, two packets in one read", Join({Framed(two), Framed(two)}), {}, 2},
        {"bare, two packets in one read", Join({two, two}), {}, 2},
        {"bare, split inside the PBC", Join({two, two}), {1, 20}, 2},
        {"3.1 back to back", Join({Msg31(1, 0, "One"), Msg31(1, 0, "One"), Msg31(1, 0, "One")}), {5}, 3},
        {"4.0 back to back", Join({Msg40(1, 0, "One"), Msg40(1, 0, "One")}), {21}, 2},
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection for each case keeps the bytes of one form from running into the next.
        TcpClient client(port);
        ASSERT_TRUE(client.Connected());
        client.Send(c.stream, c.pieces);
        client.Close(); // the close completes a 3.1 message that waits for the byte after it
        // Received is shared by all cases, so the count to wait for is a running total.
        expected += c.texts;
        ASSERT_TRUE(received.WaitFor(expected));
    }
    for (const TslText& t : received.Texts())
        EXPECT_EQ(t.text, "One") << "display " << t.index; // 0xFEFE feeds no slot
    EXPECT_EQ(listener.Counters().Dropped(), 0u);
    // One for each 5.0 packet sent: 1 + 2 + 2 + 2 = 7. The 3.1 and 4.0 cases name only display 1.
    EXPECT_EQ(listener.Counters().unmapped, 7u);
}

} // namespace
