// Several devices in one process: the options that give them (addresses,
// names, image files, faults of their own), and panelmark-device running
// three or four of them over real UDP, each on its own address with its own
// image and faults, one stopped and started again while the others answer.
#include "device/DeviceGroup.h"
#include "device/DeviceClient.h"
#include "support/DeviceProgram.h"
#include "support/Has.h"
#include "support/SimulatedDevice.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using Bytes = std::vector<uint8_t>;

TEST(DeviceGroupOptions, DeviceAddrTextsAndTheirRefusals)
{
    DeviceOptions shared;
    shared.port = 21248;
    shared.seed = 7;
    shared.dropRequest = 0.5;
    shared.chip.eraseBusyMs = 0;

    DeviceOptions plain = shared;
    std::string error;
    ASSERT_TRUE(ParseDeviceAddr("127.0.0.3", plain, error)) << error;
    EXPECT_EQ(plain.address, "127.0.0.3");
    EXPECT_EQ(plain.port, 21248);
    EXPECT_EQ(plain.seed, 7u);
    EXPECT_EQ(plain.dropRequest, 0.5);
    EXPECT_EQ(plain.chip.eraseBusyMs, 0u);

    DeviceOptions own = shared;
    ASSERT_TRUE(ParseDeviceAddr("127.0.0.4:31000,drop-request=0,drop-reply=0.25,seed=9,reply-delay-ms=20,"
                                "delay-probability=0.5,duplicate-reply=1",
                                own, error))
        << error;
    EXPECT_EQ(own.address, "127.0.0.4");
    EXPECT_EQ(own.port, 31000);
    EXPECT_EQ(own.dropRequest, 0.0);
    EXPECT_EQ(own.dropReply, 0.25);
    EXPECT_EQ(own.seed, 9u);
    EXPECT_EQ(own.replyDelayMs, 20u);
    EXPECT_EQ(own.delayReply, 0.5);
    EXPECT_EQ(own.duplicateReply, 1.0);
    EXPECT_EQ(own.chip.eraseBusyMs, 0u) << "what the text does not name stays shared";

    const struct {
        const char* text;
        const char* says;
    } refused[] = {
        {"", "is not a dotted IPv4 address"},
        {"localhost", "\"localhost\" is not a dotted IPv4 address"},
        {"127.0.0.300", "is not a dotted IPv4 address"},
        {"127.0.0.3:0", "the port after the address is a whole number from 1 to 65535"},
        {"127.0.0.3:65536", "from 1 to 65535"},
        {"127.0.0.3:21248x", "from 1 to 65535"},
        {"127.0.0.3:", "from 1 to 65535"},
        {"127.0.0.3,drop-request", "\"drop-request\" is not KEY=VALUE with a key of seed, drop-request, drop-reply, "
                                   "reply-delay-ms, delay-probability, duplicate-reply"},
        {"127.0.0.3,colour=red", "\"colour=red\" is not KEY=VALUE"},
        {"127.0.0.3,", "\"\" is not KEY=VALUE"},
        {"127.0.0.3,drop-request=1.5", "drop-request takes 0 to 1, not \"1.5\""},
        {"127.0.0.3,drop-reply=-0.1", "drop-reply takes 0 to 1"},
        {"127.0.0.3,duplicate-reply=0.5x", "duplicate-reply takes 0 to 1"},
        {"127.0.0.3,delay-probability=", "delay-probability takes 0 to 1, not \"\""},
        {"127.0.0.3,reply-delay-ms=10001", "reply-delay-ms takes 0 to 10000"},
        {"127.0.0.3,reply-delay-ms=2.5", "reply-delay-ms takes 0 to 10000"},
        {"127.0.0.3,seed=-1", "seed takes a whole number"},
        {"127.0.0.3,seed=99999999999999999999", "seed takes a whole number"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        DeviceOptions device = shared;
        std::string why;
        EXPECT_FALSE(ParseDeviceAddr(r.text, device, why));
        EXPECT_TRUE(Has(why, r.says)) << why;
        EXPECT_TRUE(Has(why, "\"" + std::string(r.text) + "\": ")) << why;
        EXPECT_EQ(device.address, shared.address) << "a refused text changes nothing";
        EXPECT_EQ(device.dropRequest, 0.5);
    }
}

TEST(DeviceGroupOptions, NamesImagesAndConsecutiveAddresses)
{
    EXPECT_EQ(DeviceName("127.0.0.3", 21248, 21248), "127.0.0.3");
    EXPECT_EQ(DeviceName("127.0.0.3", 21300, 21248), "127.0.0.3:21300");

    const struct {
        const char* image;
        const char* name;
        const char* file;
    } images[] = {
        {"/var/tmp/flash.bin", "127.0.0.3", "/var/tmp/flash-127.0.0.3.bin"},
        {"flash.bin", "127.0.0.3:21300", "flash-127.0.0.3-21300.bin"},
        {"a.b/flash", "127.0.0.3", "a.b/flash-127.0.0.3"},
        {"flash.old.bin", "127.0.0.2", "flash.old-127.0.0.2.bin"},
        {"dir/.flash", "127.0.0.2", "dir/.flash-127.0.0.2"},
        {".flash", "127.0.0.2", ".flash-127.0.0.2"},
    };
    for (const auto& i : images)
        EXPECT_EQ(DeviceImageFile(i.image, i.name), i.file) << i.image << " " << i.name;

    DeviceOptions first;
    first.address = "127.0.0.254";
    first.port = 31000;
    first.seed = 7;
    first.dropReply = 0.1;
    std::vector<DeviceOptions> devices;
    std::string error;
    ASSERT_TRUE(ConsecutiveDevices(first, 3, devices, error)) << error;
    ASSERT_EQ(devices.size(), 3u);
    const char* addresses[] = {"127.0.0.254", "127.0.0.255", "127.0.1.0"};
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].address, addresses[i]);
        EXPECT_EQ(devices[i].seed, 7 + i) << "no two devices lose the same datagrams";
        EXPECT_EQ(devices[i].port, 31000);
        EXPECT_EQ(devices[i].dropReply, 0.1);
    }

    first.address = "255.255.255.254";
    EXPECT_TRUE(ConsecutiveDevices(first, 2, devices, error));
    EXPECT_FALSE(ConsecutiveDevices(first, 3, devices, error));
    EXPECT_EQ(error, "3 devices from 255.255.255.254 pass 255.255.255.255");
}

// One socket for every device, as a server of several switchers has: bound
// to 127.0.0.1 on a port of its own, each datagram it gets sorted by its
// sender's address.
class SharedSocket
{
  public:
    SharedSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        const int bytes = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            ADD_FAILURE() << "cannot bind to 127.0.0.1";
    }
    ~SharedSocket() { ::close(fd_); }
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;

    void Send(const std::string& address, int port, const Bytes& datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Every datagram queued now, with the address it came from.
    std::vector<std::pair<std::string, Bytes>> Queued() const
    {
        std::vector<std::pair<std::string, Bytes>> queued;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return queued;
            Bytes buffer(2048);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return queued;
            buffer.resize(size_t(n));
            char text[INET_ADDRSTRLEN];
            queued.emplace_back(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), std::move(buffer));
        }
    }

  private:
    int fd_;
};

// A memory command with its sequence number: acknowledged with it, and
// nothing for the chip.
Bytes MemoryCommand(uint8_t sequence)
{
    return DeviceClient::WritePacket(CMD_MEM_WRITE, sequence, {0});
}

// Once every device of `program` has received `count` datagrams in this run:
// a device counts a datagram and sends its reply under one lock, so its
// replies are queued by then.
bool WaitForDatagrams(DeviceProgram& program, int64_t count)
{
    return WaitUntil(
        [&] {
            for (size_t i = 0; i < program.Size(); ++i)
                if (program.Datagrams(i) < count)
                    return false;
            return true;
        },
        DeviceProgram::WaitLimit);
}

Bytes Pattern(size_t device)
{
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 5 + device * 71 + (i >> 4));
    return data;
}

constexpr uint32_t SomePage = 3 * 4096 + 1024;

// Each device is bound to its own address: a datagram is answered by the
// device it was sent to, from that address, and an address without a device
// answers nothing. Each chip's pages go into its own image, there before the
// answer: the program killed, every image holds them.
TEST(DeviceGroupProgram, EachDeviceAnswersFromItsOwnAddressIntoItsOwnImage)
{
    const int port = TestPorts::DeviceGroup.At(0);
    TempDir dir;
    DeviceProgram program(dir.Path(), {PANELMARK_DEVICE_PROGRAM, port, 3});
    std::string error;
    ASSERT_TRUE(program.Start(&error)) << error;
    ASSERT_EQ(program.Size(), 3u);
    const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(program.Name(i), addresses[i]);
        EXPECT_EQ(program.ImageFile(i), dir.File("flash-" + std::string(addresses[i]) + ".bin"));
    }

    SharedSocket socket;
    for (uint8_t i = 0; i < 4; ++i)
        socket.Send("127.0.0." + std::to_string(2 + i), port, MemoryCommand(uint8_t(i + 1)));
    ASSERT_TRUE(WaitForDatagrams(program, 1));
    std::map<std::string, std::vector<int>> sequences; // by sender
    for (const auto& [from, reply] : socket.Queued())
        sequences[from].push_back(PacketHeader::Decode(reply.data()).sequence);
    EXPECT_EQ(sequences,
              (std::map<std::string, std::vector<int>>{{"127.0.0.2", {1}}, {"127.0.0.3", {2}}, {"127.0.0.4", {3}}}));

    for (size_t i = 0; i < 3; ++i) {
        DeviceClient client(port, addresses[i]);
        ASSERT_TRUE(client.SelectTarget());
        ASSERT_TRUE(client.Erase(3));
        ASSERT_TRUE(client.Program(SomePage, Pattern(i)));
    }
    ASSERT_EQ(program.Stop(SIGKILL), 128 + SIGKILL);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(program.Flash(i, SomePage, 512), Pattern(i)) << addresses[i];
        EXPECT_EQ(program.Flash(i, SomePage + 512, 512), Bytes(512, 0xFF)) << addresses[i];
    }
    EXPECT_EQ(program.Violations(), std::vector<std::string>{});
}

// One device stopped (its image saved) and started again on its flash while
// the others answer on: started, it is a processor that rebooted, and what it
// is then sent without a target is its violation, said with its name.
TEST(DeviceGroupProgram, OneDeviceStoppedAndStartedAgainWhileTheOthersAnswer)
{
    const int port = TestPorts::DeviceGroup.At(1);
    TempDir dir;
    DeviceProgram program(dir.Path(), {PANELMARK_DEVICE_PROGRAM, port, 3});
    std::string error;
    ASSERT_TRUE(program.Start(&error)) << error;
    {
        DeviceClient client(port, "127.0.0.3");
        ASSERT_TRUE(client.SelectTarget());
        ASSERT_TRUE(client.Erase(3));
        ASSERT_TRUE(client.Program(SomePage, Pattern(1)));
    }

    ASSERT_EQ(program.Command("stop 127.0.0.3"), "ok");
    const auto answers = [&](const char* address) {
        DeviceClient client(port, address);
        client.SetReplyWait(address == std::string("127.0.0.3") ? 300 : 5000);
        return client.StatusQuery().has_value();
    };
    EXPECT_FALSE(answers("127.0.0.3"));
    EXPECT_TRUE(answers("127.0.0.2"));
    EXPECT_TRUE(answers("127.0.0.4"));
    EXPECT_TRUE(Has(program.Command("status"), "; 127.0.0.3 stopped, datagrams "));

    const struct {
        const char* command;
        const char* reply;
    } commands[] = {
        {"stop 127.0.0.3", "error: 127.0.0.3 is stopped already"},
        {"start 127.0.0.2", "error: 127.0.0.2 is running already"},
        {"start 127.0.0.9", "error: no device 127.0.0.9 (the devices: 127.0.0.2, 127.0.0.3, 127.0.0.4)"},
        {"start", "error: start NAME (the devices: 127.0.0.2, 127.0.0.3, 127.0.0.4)"},
        {"silent 127.0.0.2 maybe", "error: silent NAME on|off"},
        {"erase 127.0.0.2", "error: unknown command \"erase\" (stop, start, silent, status, quit)"},
        {"", "error: an empty line"},
    };
    for (const auto& c : commands)
        EXPECT_EQ(program.Command(c.command), c.reply) << c.command;

    ASSERT_EQ(program.Command("start 127.0.0.3"), "ok");
    {
        DeviceClient client(port, "127.0.0.3");
        ASSERT_TRUE(client.Descriptor(0xD7, 1, 0, 1)); // no target selected since its start
        ASSERT_TRUE(client.SelectTarget());
        EXPECT_EQ(client.ReadPage(SomePage), Pattern(1));
    }
    EXPECT_TRUE(answers("127.0.0.2"));

    ASSERT_EQ(program.Stop(SIGTERM), 0) << program.Err();
    ASSERT_EQ(program.Violations(1).size(), 1u);
    EXPECT_TRUE(Has(program.Violations(1).front(), "while no target is selected")) << program.Violations(1).front();
    EXPECT_EQ(program.Violations().size(), 1u) << "the others said none";
    EXPECT_EQ(program.CountedViolations(1), 1u) << program.Out();
    EXPECT_EQ(program.CountedViolations(), 1u) << program.Out();
    EXPECT_EQ(program.Flash(1, SomePage, 512), Pattern(1));
}

// Each device draws its faults from a seed of its own: the program's plus
// its index, or the one it is given. The same seed loses the same datagrams,
// another seed others, and a device's own faults reach no other.
TEST(DeviceGroupProgram, FaultsAreEachDevicesOwn)
{
    const int port = TestPorts::DeviceGroup.At(2);
    TempDir dir;
    DeviceProgramOptions options{PANELMARK_DEVICE_PROGRAM, port};
    options.deviceAddrs = {"127.0.0.2", "127.0.0.3", "127.0.0.4,seed=7", "127.0.0.5,drop-request=0"};
    options.args = {"--seed", "7", "--drop-request", "0.5"};
    DeviceProgram program(dir.Path(), options);
    std::string error;
    ASSERT_TRUE(program.Start(&error)) << error;

    // Rounds of a datagram for each sequence number to every device; the
    // answered ones of each device.
    constexpr int Rounds = 4, Sequences = SequenceMask + 1;
    SharedSocket socket;
    std::map<std::string, std::vector<bool>> answered;
    for (int round = 0; round < Rounds; ++round) {
        for (int s = 0; s < Sequences; ++s)
            for (size_t d = 0; d < program.Size(); ++d)
                socket.Send(program.Address(d), port, MemoryCommand(uint8_t(s)));
        ASSERT_TRUE(WaitForDatagrams(program, (round + 1) * Sequences));
        for (size_t d = 0; d < program.Size(); ++d)
            answered[program.Address(d)].resize(size_t((round + 1) * Sequences));
        for (const auto& [from, reply] : socket.Queued())
            answered[from][size_t(round * Sequences + PacketHeader::Decode(reply.data()).sequence)] = true;
    }
    const auto count = [](const std::vector<bool>& v) { return std::count(v.begin(), v.end(), true); };
    EXPECT_GT(count(answered["127.0.0.2"]), 0);
    EXPECT_LT(count(answered["127.0.0.2"]), Rounds * Sequences);
    EXPECT_EQ(answered["127.0.0.4"], answered["127.0.0.2"]) << "the same seed, the same losses";
    EXPECT_NE(answered["127.0.0.3"], answered["127.0.0.2"]) << "seed 8 loses others";
    EXPECT_EQ(count(answered["127.0.0.5"]), Rounds * Sequences) << "its own drop-request";
    EXPECT_EQ(answered.size(), 4u);

    ASSERT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_TRUE(Has(program.Out(), "device 127.0.0.5\ndatagrams 64: "));
    EXPECT_EQ(program.CountedViolations(), 0u);
}

// The in-process fixture's devices as the program's: their own addresses,
// flash files and seeds; each reached by a link of its own in turn, and one
// restarted on its flash.
TEST(SimulatedDevices, EachHasItsOwnAddressFlashAndSeed)
{
    DeviceOptions first = TestDeviceOptions(TestPorts::DeviceGroup.At(3));
    first.seed = 40;
    const auto devices = SimulatedDevices(3, first);
    ASSERT_EQ(devices.size(), 3u);
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(i);
        SimulatedDevice& device = *devices[i];
        EXPECT_EQ(device.Options().address, "127.0.0." + std::to_string(2 + i));
        EXPECT_EQ(device.Options().seed, 40 + i);
        ASSERT_TRUE(device.Connect());
        const int channel = device.Options().flashChannel;
        ASSERT_TRUE(device.Engine().ErasePage(channel, SomePage));
        ASSERT_TRUE(device.Engine().ProgramPage(channel, SomePage, Pattern(i).data()));
        device.CloseLink();
    }
    EXPECT_NE(devices[0]->Options().imageFile, devices[1]->Options().imageFile);
    ASSERT_TRUE(devices[1]->Restart());
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]->Flash(SomePage, 512), Pattern(i)) << i;
        EXPECT_EQ(devices[i]->Simulator().Violations(), 0u) << i;
    }
}

} // namespace
