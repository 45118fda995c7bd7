// How fast the device answers: the chip model alone, and one read exchange of
// a page chunk over loopback.
#include "device/DataFlash.h"
#include "device/DeviceSimulator.h"
#include "link/Protocol.h"
#include "support/TestPorts.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{

// One page through the chip: erase (its block, or the page alone), buffer
// write, program, read, as wire bits.
void ChipPageCycle(benchmark::State& state, uint8_t eraseOpcode)
{
    ChipSettings s;
    s.eraseBusyMs = 0;
    s.pageEraseBusyMs = 0;
    s.programBusyMs = 0;
    DataFlash chip(s);
    std::vector<uint8_t> bits(4096, 1);
    const uint8_t write[4] = {AT45_BUFFER1_WRITE, 0, 0, 0};
    const uint8_t program[4] = {AT45_BUFFER1_PROGRAM, 0, 0x20, 0};
    const uint8_t erase[4] = {eraseOpcode, 0, 0x20, 0};
    const uint8_t read[8] = {AT45_PAGE_READ, 0, 0x20, 0};
    for (auto _ : state) {
        chip.Select(erase, 4);
        chip.Deselect();
        chip.Select(write, 4);
        chip.ClockIn(bits.data(), bits.size());
        chip.Deselect();
        chip.Select(program, 4);
        chip.Deselect();
        chip.Select(read, 8);
        chip.ClockOut(bits.data(), bits.size());
        chip.Deselect();
        benchmark::DoNotOptimize(bits.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK_CAPTURE(ChipPageCycle, block_erase, AT45_BLOCK_ERASE);
BENCHMARK_CAPTURE(ChipPageCycle, page_erase, AT45_PAGE_ERASE);

// A 1024-bit read request and its 1041-byte reply over loopback.
void ReadExchange(benchmark::State& state)
{
    constexpr int port = TestPorts::BenchDevice.At(0);
    DeviceOptions o;
    o.port = port;
    DeviceSimulator device(o);
    if (!device.Start()) {
        state.SkipWithError("device did not start");
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in peer = local;
    ::inet_pton(AF_INET, "127.0.0.2", &peer.sin_addr);
    auto send = [&](const std::vector<uint8_t>& d) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    };
    std::vector<uint8_t> reply(PacketBufferSize);
    auto receive = [&] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 1000) > 0 && ::recv(fd, reply.data(), reply.size(), 0) > 0;
    };

    // Board 0 selected, as the program's link selects it: nothing reaches the chip before.
    std::vector<uint8_t> selection(WriteOverhead + 2, 0);
    PacketHeader{CMD_TARGET_REGS, 1, 0, true, static_cast<unsigned>(selection.size())}.Encode(selection.data());
    selection[WriteOverhead] = 1;
    send(selection);
    receive();

    // Open a page read that the requests then clock out.
    std::vector<uint8_t> descriptor(WriteOverhead + 51, 0);
    PacketHeader h{CMD_TARGET_REGS, 2, 0, true, static_cast<unsigned>(descriptor.size())};
    h.Encode(descriptor.data());
    uint8_t* r = descriptor.data() + WriteOverhead;
    r[32] = 0x5A;
    r[33] = 16;
    r[34] = 8;
    r[35] = AT45_PAGE_READ;
    r[40] = 0xA5;
    send(descriptor);
    receive();

    uint8_t sequence = 2;
    std::vector<uint8_t> request(HeaderSize);
    for (auto _ : state) {
        sequence = static_cast<uint8_t>((sequence + 1) & SequenceMask);
        PacketHeader q{CMD_SERIAL_DATA_B, sequence, 0, false,
                       static_cast<unsigned>(ReplyDataOffset(CMD_SERIAL_DATA_B, 0) + 1024)};
        q.Encode(request.data());
        send(request);
        if (!receive()) {
            state.SkipWithError("no reply");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(ReadExchange)->UseRealTime();

} // namespace
