// One socket for several devices: links of their own through it to simulated
// devices and scripted peers on loopback, each device's datagrams its link's
// alone.
#include "flash/DataFlashEngine.h"
#include "flash/DeviceSession.h"
#include "link/SharedDeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "platform/Instance.h"
#include "platform/Message.h"
#include "platform/Tick.h"
#include "support/ScriptedPeer.h"
#include "support/SimulatedDevice.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr int PageBytes = 512;
constexpr int PagesPerBlock = 8;
constexpr int Blocks = 2; // of each round: 16 pages

uint8_t PatternByte(int device, int round, int page, int i)
{
    return static_cast<uint8_t>(device * 71 + round * 13 + page * 7 + i);
}

// What a round leaves in the device's flash.
std::vector<uint8_t> Expected(int device, int round)
{
    std::vector<uint8_t> bytes;
    for (int page = 0; page < Blocks * PagesPerBlock; ++page)
        for (int i = 0; i < PageBytes; ++i)
            bytes.push_back(PatternByte(device, round, page, i));
    return bytes;
}

// One round on one device: its blocks erased, every page programmed with the
// round's pattern and read back. Whether all of it went through and read
// back right.
bool WriteRound(DataFlashEngine& engine, int channel, int32_t firstBlock, int device, int round)
{
    uint8_t page[PageBytes], back[PageBytes];
    for (int b = 0; b < Blocks; ++b)
        if (!engine.EraseBlock(channel, firstBlock + b))
            return false;
    for (int p = 0; p < Blocks * PagesPerBlock; ++p) {
        const int32_t address = firstBlock * PagesPerBlock * PageBytes + p * PageBytes;
        for (int i = 0; i < PageBytes; ++i)
            page[i] = PatternByte(device, round, p, i);
        if (!engine.ProgramPage(channel, address, page) || !engine.ReadPage(channel, address, back) ||
            std::memcmp(page, back, PageBytes) != 0)
            return false;
    }
    return true;
}

constexpr int32_t FirstBlock = 40;
constexpr uint32_t FirstByte = FirstBlock * PagesPerBlock * PageBytes;
constexpr size_t RoundBytes = Blocks * PagesPerBlock * PageBytes;

// Replies late now and then, within their window: the devices' exchanges
// interleave differently on every run, and none fails for it.
DeviceOptions Delaying(int port)
{
    DeviceOptions options = TestDeviceOptions(port);
    options.seed = 30;
    options.delayReply = 0.05;
    options.replyDelayMs = 5;
    return options;
}

// A socket that holds `port` on every address without sharing it, as
// another program's may: -1 when it could not.
int HoldPort(int port)
{
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return holder;
    ::close(holder);
    return -1;
}

void ExpectNoFailures(const UdpCommandLink& link, const std::string& who)
{
    EXPECT_EQ(link.Counters().writeFailures, 0u) << who;
    EXPECT_EQ(link.Counters().readFailures, 0u) << who;
}
} // namespace

// Three links through one socket, each on its own thread, write and read
// three devices at once while the middle one answers much twice and
// strangers send junk: the two others hold their own pages and never failed,
// no device saw a violation, and every stranger's datagram was counted.
TEST(SharedSocket, ThreeLinksWriteAndReadThreeDevicesAtOnce)
{
    constexpr int port = TestPorts::SharedSocket.At(0);
    const auto devices = SimulatedDevices(3, Delaying(port));
    ASSERT_EQ(devices.size(), 3u);
    DeviceOptions doubling = devices[1]->Options();
    doubling.duplicateReply = 0.3;
    ASSERT_TRUE(devices[1]->Restart(doubling));
    SharedDeviceSocket socket(port);
    ASSERT_TRUE(socket.Bound());
    for (auto& device : devices)
        ASSERT_TRUE(device->Connect(&socket));

    std::atomic<bool> stop{false};
    int junk = 0;
    std::thread strangers([&] {
        const Bytes ack{131, 0x02, 4, 0};
        for (; !stop && junk < 2000; junk += 2) {
            SendDatagram("127.0.0.9", port, port, ack);
            SendDatagram("127.0.0.2", port + 1, port, ack);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool written[3] = {};
    std::vector<std::thread> writers;
    for (int d = 0; d < 3; ++d)
        writers.emplace_back([&, d] {
            SimulatedDevice& device = *devices[d];
            written[d] = true;
            for (int round = 0; round < 3 && written[d]; ++round)
                written[d] = WriteRound(device.Engine(), device.Options().flashChannel, FirstBlock, d, round);
        });
    for (std::thread& thread : writers)
        thread.join();
    stop = true;
    strangers.join();

    for (int d : {0, 2}) {
        SCOPED_TRACE(devices[d]->Options().address);
        EXPECT_TRUE(written[d]);
        EXPECT_EQ(devices[d]->Flash(FirstByte, RoundBytes), Expected(d, 2));
        ExpectNoFailures(devices[d]->Link(), "link");
    }
    if (written[1]) {
        EXPECT_EQ(devices[1]->Flash(FirstByte, RoundBytes), Expected(1, 2));
    }
    EXPECT_GT(devices[1]->Link().Counters().staleDatagrams, 0u) << "the second replies, its link's alone";
    for (auto& device : devices)
        EXPECT_EQ(device->Simulator().Violations(), 0u) << testing::PrintToString(device->Simulator().ViolationLog());

    // Every reply came through the one socket, the last duplicates too, and
    // so did the junk, counted and dropped.
    uint64_t replies = 0;
    for (auto& device : devices) {
        const DeviceStats stats = device->Simulator().Stats();
        replies += stats.acks + stats.readReplies + stats.statusReplies + stats.duplicatedReplies;
    }
    EXPECT_TRUE(
        WaitUntil([&] { return socket.Counters().datagrams == replies + junk; }, std::chrono::milliseconds(2000)))
        << socket.Counters().datagrams << " of " << replies << " replies and " << junk << " strangers'";
    EXPECT_EQ(socket.Counters().strangers, static_cast<uint64_t>(junk));
    EXPECT_EQ(socket.Counters().queueOverflows, 0u);
}

// One device falls silent and then restarts while the two others write on:
// their links never fail, the silent one's exchanges fail, and once it is
// back its link selects the target and writes it without a violation.
TEST(SharedSocket, ASilentOrRestartingDeviceLeavesTheOthersWriting)
{
    const auto devices = SimulatedDevices(3, TestDeviceOptions(TestPorts::SharedSocket.At(3)));
    ASSERT_EQ(devices.size(), 3u);
    SharedDeviceSocket socket(devices[0]->Port());
    for (auto& device : devices)
        ASSERT_TRUE(device->Connect(&socket));

    std::atomic<bool> stop{false};
    int rounds[3] = {};
    bool written[3] = {true, true, true};
    std::vector<std::thread> writers;
    for (int d : {0, 2})
        writers.emplace_back([&, d] {
            SimulatedDevice& device = *devices[d];
            // At least two rounds, and on until the third device is back.
            for (; rounds[d] < 2 || (!stop && rounds[d] < 1000); ++rounds[d])
                if (!(written[d] =
                          WriteRound(device.Engine(), device.Options().flashChannel, FirstBlock, d, rounds[d])))
                    break;
        });

    SimulatedDevice& middle = *devices[1];
    const int channel = middle.Options().flashChannel;
    middle.Simulator().SetSilent(true);
    uint8_t status = 0;
    EXPECT_FALSE(middle.Engine().ReadStatus(channel, status));
    EXPECT_TRUE(middle.Link().TargetInDoubt());
    ASSERT_TRUE(middle.Restart()); // a new start on its flash, answering; the link selects the target
    EXPECT_TRUE(WriteRound(middle.Engine(), channel, FirstBlock, 1, 0));
    stop = true;
    for (std::thread& thread : writers)
        thread.join();

    for (int d : {0, 2}) {
        SCOPED_TRACE(devices[d]->Options().address);
        EXPECT_TRUE(written[d]);
        EXPECT_GE(rounds[d], 2);
        EXPECT_EQ(devices[d]->Flash(FirstByte, RoundBytes), Expected(d, rounds[d] - 1));
        ExpectNoFailures(devices[d]->Link(), "link");
    }
    EXPECT_EQ(middle.Flash(FirstByte, RoundBytes), Expected(1, 0));
    EXPECT_GT(middle.Link().Counters().writeFailures + middle.Link().Counters().readFailures, 0u);
    for (auto& device : devices)
        EXPECT_EQ(device->Simulator().Violations(), 0u) << testing::PrintToString(device->Simulator().ViolationLog());
    EXPECT_EQ(socket.Counters().strangers, 0u);
}

// Look-alike answers to every request of a link, from the device's address
// on another port and from another address: the first are strangers,
// dropped and counted; the second belong to that address's channel, which
// keeps them. Neither answers the link, which fails until the device itself
// answers.
TEST(SharedSocket, StrangersAnswerNoExchangeAndAreCounted)
{
    constexpr int port = TestPorts::SharedSocket.At(6);
    std::atomic<bool> honest{false};
    std::atomic<int> lookAlikes{0};
    PoliteDevice polite;
    ScriptedPeer device(port, [&](const Bytes& request) -> std::vector<Bytes> {
        std::vector<Bytes> replies = polite(request);
        if (honest)
            return replies;
        for (const Bytes& reply : replies) {
            SendDatagram("127.0.0.2", port + 1, port, reply); // the device's address, another port
            SendDatagram("127.0.0.3", port, port, reply);     // another device's endpoint
            ++lookAlikes;
        }
        return {};
    });
    SharedDeviceSocket socket(port);
    auto other = socket.OpenChannel("127.0.0.3", port);
    ASSERT_NE(other, nullptr);
    UdpCommandLink link(socket.OpenChannel("127.0.0.2", port));
    ASSERT_TRUE(link.IsOpen());

    uint8_t data[8] = {};
    EXPECT_TRUE(link.TargetInDoubt()) << "the selection at its start had no answer";
    EXPECT_EQ(link.WriteCommand(131, nullptr, data, 1), 0);
    EXPECT_EQ(link.ReadCommand(150, data, 8), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return static_cast<size_t>(lookAlikes) == device.Count(); }, std::chrono::milliseconds(2000)));
    const int sent = lookAlikes;
    EXPECT_GE(sent, 4);
    EXPECT_EQ(socket.Counters().strangers, static_cast<uint64_t>(sent));
    EXPECT_EQ(link.Counters().staleDatagrams, 0u) << "the link saw none of them";
    int kept = 0;
    uint8_t datagram[PacketBufferSize];
    while (other->TakeQueued(datagram, sizeof datagram) > 0)
        ++kept;
    EXPECT_EQ(kept, sent);

    honest = true;
    EXPECT_EQ(link.WriteCommand(131, nullptr, data, 1), 1);
    EXPECT_FALSE(link.TargetInDoubt());
    EXPECT_EQ(link.ReadCommand(150, data, 8), 1);
}

// Datagrams queued for two devices before their exchanges: each link drops
// exactly its own device's at its exchange's start, the other's stay queued
// for the other, whether or not the socket's thread had sorted them yet.
TEST(SharedSocket, StaleDatagramsAreDroppedForTheirDeviceOnly)
{
    constexpr int port = TestPorts::SharedSocket.At(9);
    ScriptedPeer first(port, PoliteDevice(), "127.0.0.2");
    ScriptedPeer second(port, PoliteDevice(), "127.0.0.3");
    SharedDeviceSocket socket(port);
    UdpCommandLink a(socket.OpenChannel("127.0.0.2", port));
    UdpCommandLink b(socket.OpenChannel("127.0.0.3", port));
    ASSERT_FALSE(a.TargetInDoubt());
    ASSERT_FALSE(b.TargetInDoubt());
    const uint64_t staleA = a.Counters().staleDatagrams;
    const uint64_t staleB = b.Counters().staleDatagrams;

    // Acknowledgements of the next request's command and number, sent early.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SendDatagram("127.0.0.2", port, port, {131, 0x02, 4, 0}));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(SendDatagram("127.0.0.3", port, port, {131, 0x02, 4, 0}));
    uint8_t data[1] = {0};
    ASSERT_EQ(a.WriteCommand(131, nullptr, data, 1), 1);
    EXPECT_EQ(a.Counters().staleDatagrams - staleA, 3u);
    EXPECT_EQ(b.Counters().staleDatagrams - staleB, 0u);
    ASSERT_EQ(b.WriteCommand(131, nullptr, data, 1), 1);
    EXPECT_EQ(b.Counters().staleDatagrams - staleB, 2u);
    EXPECT_EQ(a.Counters().staleDatagrams - staleA, 3u);
    EXPECT_EQ(first.Count(), 2u);
    EXPECT_EQ(second.Count(), 2u);
    EXPECT_EQ(socket.Counters().strangers, 0u);
}

// A device that sends more than its channel holds: the oldest go, counted
// for it alone, and the newest MaxQueued come out in their order.
TEST(SharedSocket, AChannelsQueueIsBoundedDroppingItsOldest)
{
    constexpr int port = TestPorts::SharedSocket.At(12);
    SharedDeviceSocket socket(port);
    auto flooded = socket.OpenChannel("127.0.0.2", port);
    auto quiet = socket.OpenChannel("127.0.0.3", port);
    constexpr int extra = 5;
    constexpr int sent = static_cast<int>(SharedDeviceSocket::MaxQueued) + extra;
    for (int i = 0; i < sent; ++i)
        ASSERT_TRUE(SendDatagram("127.0.0.2", port, port, {static_cast<uint8_t>(i), 1}));
    EXPECT_EQ(flooded->PendingBytes(), 2u);
    EXPECT_EQ(socket.QueueOverflows("127.0.0.2", port), static_cast<uint64_t>(extra));
    EXPECT_EQ(socket.QueueOverflows("127.0.0.3", port), 0u);
    EXPECT_EQ(socket.Counters().queueOverflows, static_cast<uint64_t>(extra));
    uint8_t datagram[8];
    for (int i = extra; i < sent; ++i) {
        ASSERT_EQ(flooded->TakeQueued(datagram, sizeof datagram), 2);
        EXPECT_EQ(datagram[0], i);
    }
    EXPECT_EQ(flooded->TakeQueued(datagram, sizeof datagram), 0);
    EXPECT_EQ(quiet->PendingBytes(), 0u);
}

// What a socket of one's own promises, through a channel: the receive
// window, empty datagrams skipped, a datagram longer than the buffer a
// failed read, a wait that ends as soon as a datagram waits; one channel to
// an address and port at a time; a channel that outlives its socket is
// closed.
TEST(SharedSocket, AChannelKeepsTheSocketsPromises)
{
    constexpr int port = TestPorts::SharedSocket.At(15);
    auto socket = std::make_unique<SharedDeviceSocket>(port);
    auto channel = socket->OpenChannel("127.0.0.2", port);
    ASSERT_TRUE(channel->IsOpen());
    EXPECT_EQ(socket->OpenChannel("127.0.0.2", port), nullptr) << "its replies could reach only one";
    EXPECT_NE(socket->OpenChannel("127.0.0.2", port + 1), nullptr);

    uint8_t buffer[8];
    uint32_t start = TickCount();
    EXPECT_EQ(channel->Receive(buffer, sizeof buffer), 0);
    EXPECT_GE(TicksSince(start), DeviceChannel::ReceiveLimitMs);

    SendDatagram("127.0.0.2", port, port, {});
    SendDatagram("127.0.0.2", port, port, Bytes(20, 3));
    SendDatagram("127.0.0.2", port, port, {4, 5});
    EXPECT_EQ(channel->WaitForData(1000), 20u);
    EXPECT_LT(channel->Receive(buffer, sizeof buffer), 0);
    ASSERT_EQ(channel->Receive(buffer, sizeof buffer), 2);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_EQ(channel->PendingBytes(), 0u);

    // A datagram sent while the channel waits wakes it at once.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SendDatagram("127.0.0.2", port, port, {6});
    });
    start = TickCount();
    EXPECT_EQ(channel->Receive(buffer, sizeof buffer, 5000), 1);
    EXPECT_LT(TicksSince(start), 5000u);
    late.join();

    channel.reset();
    channel = socket->OpenChannel("127.0.0.2", port);
    ASSERT_NE(channel, nullptr) << "a closed channel gives its address and port back";
    socket.reset();
    EXPECT_FALSE(channel->IsOpen());
    start = TickCount();
    EXPECT_EQ(channel->Receive(buffer, sizeof buffer), 0);
    EXPECT_LT(TicksSince(start), DeviceChannel::ReceiveLimitMs);
    EXPECT_EQ(channel->Send(buffer, 1), 0);
    EXPECT_EQ(channel->WaitForData(1000), 0u);
}

// A port another program holds: the system's message, and the socket stays
// usable for sending but is not bound.
TEST(SharedSocket, BindConflictIsShown)
{
    constexpr int port = TestPorts::SharedSocket.At(18);
    const int holder = HoldPort(port);
    ASSERT_GE(holder, 0);
    MessageRecorder messages;
    SharedDeviceSocket socket(port);
    EXPECT_EQ(messages.Messages(), std::vector<std::string>{"Can't bind to the socket."});
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_FALSE(socket.Bound());
    ::close(holder);
}

// Two sessions on one shared socket, the lock held by their owner: each
// opens its device without taking the lock, keeps its wear by its own
// device, and runs its write on its own thread, both at once. A third to an
// address and port the socket has already is refused; so is a session on a
// socket that did not get its port.
TEST(SharedSocketSessions, TwoSessionsWriteTwoDevicesAtOnce)
{
    constexpr int port = TestPorts::SharedSocket.At(19);
    const auto devices = SimulatedDevices(2, TestDeviceOptions(port));
    ASSERT_EQ(devices.size(), 2u);
    const std::string lockName = "panelmark-shared-socket-test-" + std::to_string(port);
    InstanceLock owners(lockName);
    ASSERT_TRUE(owners.Acquire());
    SharedDeviceSocket socket(port);

    DeviceSession sessions[2];
    for (int d = 0; d < 2; ++d) {
        SessionOptions options = devices[d]->Session();
        options.takeLock = true; // had it been taken, the owner's would refuse it
        options.lockName = lockName;
        options.sharedSocket = &socket;
        ASSERT_EQ(sessions[d].Open(options), SessionResult::Connected) << sessions[d].Explanation();
        ASSERT_NE(sessions[d].Wear(), nullptr);
    }
    EXPECT_NE(sessions[0].Wear()->Path(), sessions[1].Wear()->Path());

    bool written[2] = {};
    std::vector<std::thread> threads;
    for (int d = 0; d < 2; ++d)
        threads.emplace_back([&, d] {
            written[d] = sessions[d].Run(
                [&](DataFlashEngine& engine) { return WriteRound(engine, FlashChannel, FirstBlock, d, 0); });
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE(devices[d]->Options().address);
        EXPECT_TRUE(written[d]);
        EXPECT_EQ(devices[d]->Flash(FirstByte, RoundBytes), Expected(d, 0));
        EXPECT_EQ(sessions[d].Counters().writeFailures + sessions[d].Counters().readFailures, 0u);
        EXPECT_EQ(devices[d]->Simulator().Violations(), 0u);
    }

    SessionOptions again = devices[0]->Session();
    again.sharedSocket = &socket;
    DeviceSession third;
    EXPECT_EQ(third.Open(again), SessionResult::NoSocket);
    EXPECT_FALSE(third.HasLink());
    EXPECT_EQ(third.Explanation(), "another device of this program is at 127.0.0.2 port " + std::to_string(port) +
                                       " already, so its replies cannot be told apart");

    constexpr int heldPort = TestPorts::SharedSocket.At(17);
    const int holder = HoldPort(heldPort);
    MessageRecorder messages;
    SharedDeviceSocket unbound(heldPort);
    ASSERT_FALSE(unbound.Bound());
    SessionOptions refused = devices[1]->Session();
    refused.sharedSocket = &unbound;
    DeviceSession fourth;
    EXPECT_EQ(fourth.Open(refused), SessionResult::NoSocket);
    EXPECT_FALSE(fourth.HasLink());
    EXPECT_EQ(fourth.Explanation(),
              "UDP port " + std::to_string(heldPort) +
                  " is held by another program, so the replies of 127.0.0.3 cannot reach this one");
    ::close(holder);
}
