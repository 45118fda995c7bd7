// The label image written through a faulty link: replies late, twice or not
// at all, requests lost. A relay on 127.0.0.3 stands between the link and the
// device simulator on 127.0.0.2 and injects the faults; it also makes the
// device clock the chip afresh for a request sent again, as an interface
// processor does (the simulator alone would answer it from its repeat cache).
// Each write is judged by the flash the device holds, not by what the engine
// reported.
#include "device/DeviceSimulator.h"
#include "flash/KW_RBF.h"
#include "link/ITF_KV.h"
#include "link/Protocol.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Faults {
    double lostRequest = 0; // never reaches the device
    double lostReply = 0;   // never reaches the link
    double lateReply = 0;   // arrives LateMs later
    double twiceReply = 0;  // arrives, and once more TwiceMs later
    static constexpr int LateMs = 300;
    static constexpr int TwiceMs = 200;
};

int BoundSocket(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = ::inet_addr(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("cannot bind ") + address);
    return fd;
}

// Between the link (which talks to 127.0.0.3:port) and the device
// (127.0.0.2:devicePort), on a thread of its own.
class FaultRelay
{
  public:
    FaultRelay(int port, int devicePort, Faults faults, unsigned seed)
        : faults_(faults), random_(seed), linkSide_(BoundSocket("127.0.0.3", port)),
          deviceSide_(BoundSocket("127.0.0.3", 0))
    {
        device_.sin_family = AF_INET;
        device_.sin_port = htons(static_cast<uint16_t>(devicePort));
        device_.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        thread_ = std::thread([this] { Run(); });
    }
    ~FaultRelay()
    {
        stop_ = true;
        thread_.join();
        ::close(linkSide_);
        ::close(deviceSide_);
    }
    void SetFaults(Faults faults)
    {
        std::lock_guard lock(mutex_);
        faults_ = faults;
    }
    uint64_t Injected() const { return injected_; }

  private:
    bool Draw(double probability)
    {
        return probability > 0 && std::uniform_real_distribution<>(0, 1)(random_) < probability;
    }

    void Run()
    {
        uint8_t buffer[PacketBufferSize + 16];
        while (!stop_) {
            SendDue();
            pollfd p[2] = {{linkSide_, POLLIN, 0}, {deviceSide_, POLLIN, 0}};
            if (::poll(p, 2, 2) <= 0)
                continue;
            std::lock_guard lock(mutex_);
            if (p[0].revents & POLLIN) {
                socklen_t length = sizeof link_;
                const ssize_t n =
                    ::recvfrom(linkSide_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&link_), &length);
                if (n >= static_cast<ssize_t>(HeaderSize))
                    FromLink(Bytes(buffer, buffer + n));
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::recv(deviceSide_, buffer, sizeof buffer, 0);
                if (n >= static_cast<ssize_t>(HeaderSize))
                    FromDevice(Bytes(buffer, buffer + n));
            }
        }
    }

    // A request identical to the one before it goes on with another sequence
    // number, so that the device executes it again; its replies get the
    // link's number back.
    void FromLink(Bytes request)
    {
        if (Draw(faults_.lostRequest)) {
            ++injected_;
            return;
        }
        const bool status = request[0] == CMD_STATUS && !(request[1] & WriteFlag);
        if (!status) {
            const uint8_t sequence = request[1] & SequenceMask;
            if (request == lastRequest_) {
                // Never the number the device saw last, nor the link's own.
                auto other = static_cast<uint8_t>((lastForwarded_ + 8) & SequenceMask);
                if (other == sequence)
                    other = static_cast<uint8_t>((other + 1) & SequenceMask);
                request[1] = static_cast<uint8_t>((request[1] & ~SequenceMask) | other);
                renamed_[other] = sequence;
            } else {
                lastRequest_ = request;
                renamed_[sequence].reset();
            }
            lastForwarded_ = request[1] & SequenceMask;
        }
        ::sendto(deviceSide_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&device_),
                 sizeof device_);
    }

    void FromDevice(Bytes reply)
    {
        const bool status = reply[0] == CMD_STATUS && reply.size() == StatusReplySize;
        uint8_t& sequence = status ? reply[4] : reply[1];
        if (const auto original = renamed_[sequence & SequenceMask])
            sequence = static_cast<uint8_t>((sequence & ~SequenceMask) | *original);
        const auto now = Clock::now();
        if (Draw(faults_.lostReply)) {
            ++injected_;
        } else if (Draw(faults_.lateReply)) {
            ++injected_;
            due_.emplace(now + std::chrono::milliseconds(Faults::LateMs), reply);
        } else {
            if (Draw(faults_.twiceReply)) {
                ++injected_;
                due_.emplace(now + std::chrono::milliseconds(Faults::TwiceMs), reply);
            }
            ToLink(reply);
        }
    }

    void ToLink(const Bytes& reply)
    {
        ::sendto(linkSide_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&link_), sizeof link_);
    }

    void SendDue()
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        while (!due_.empty() && due_.begin()->first <= now) {
            ToLink(due_.begin()->second);
            due_.erase(due_.begin());
        }
    }

    std::mutex mutex_;
    Faults faults_;
    std::mt19937 random_;
    int linkSide_, deviceSide_;
    sockaddr_in device_{}, link_{};
    Bytes lastRequest_;
    uint8_t lastForwarded_ = 0;
    std::optional<uint8_t> renamed_[16];
    std::multimap<Clock::time_point, Bytes> due_;
    std::atomic<uint64_t> injected_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The label image's erase blocks and pages, as a label write uses them.
constexpr int EraseBlocks[] = {4,  5,  8,  32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
                               47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
struct Region {
    uint32_t start;
    int pages;
    bool readBack;
};
constexpr Region Regions[] = {{0x20000, 256, false}, {0x4000, 16, true}, {0x8000, 8, true}};

struct Tally {
    uint64_t reportedOk = 0, okOverWrongFlash = 0, okOverWrongRead = 0, failed = 0;
};

// Writes a random image through the relay and judges it by the device's flash.
void WriteImage(DeviceSimulator& device, KW_RBF& engine, unsigned seed, Tally& tally)
{
    std::mt19937 random(seed);
    std::map<uint32_t, Bytes> pages;
    for (const Region& region : Regions)
        for (int k = 0; k < region.pages; ++k) {
            Bytes page(ChipPageSize);
            for (auto& b : page)
                b = static_cast<uint8_t>(random());
            pages[region.start + static_cast<uint32_t>(ChipPageSize * k)] = page;
        }

    bool ok = true, readRight = true;
    for (int block : EraseBlocks)
        ok = ok && engine.EraseBlock(FlashChannel, block);
    for (const auto& [address, page] : pages)
        ok = ok && engine.ProgramPage(FlashChannel, static_cast<int32_t>(address), page.data());
    for (const Region& region : Regions)
        for (int k = 0; ok && region.readBack && k < region.pages; ++k) {
            const uint32_t address = region.start + static_cast<uint32_t>(ChipPageSize * k);
            Bytes out(ChipPageSize);
            ok = engine.ReadPage(FlashChannel, static_cast<int32_t>(address), out.data());
            readRight = readRight && (!ok || out == device.ReadFlash(address, ChipPageSize));
        }

    bool flashRight = true;
    for (const auto& [address, page] : pages)
        flashRight = flashRight && device.ReadFlash(address, ChipPageSize) == page;
    if (!ok) {
        ++tally.failed;
        return;
    }
    ++tally.reportedOk;
    tally.okOverWrongFlash += !flashRight;
    tally.okOverWrongRead += !readRight;
}

void LossyWrites(benchmark::State& state, int port, Faults faults)
{
    DeviceOptions options; // the datasheet's typical busy times
    options.port = port + 1;
    DeviceSimulator device(options);
    if (!device.Start()) {
        state.SkipWithError("device simulator did not start");
        return;
    }
    FaultRelay relay(port, port + 1, Faults{}, 7);
    ITF_KV link("127.0.0.3", port, LinkTiming::Clock);
    KW_RBF engine(link);
    if (engine.IdentifyChip(FlashChannel) != 0x1F27) {
        state.SkipWithError("chip not identified");
        return;
    }
    relay.SetFaults(faults);

    Tally tally;
    unsigned seed = 1;
    for (auto _ : state)
        WriteImage(device, engine, seed++, tally);

    const auto count = [](uint64_t n) { return benchmark::Counter(static_cast<double>(n)); };
    state.counters["reported_ok"] = count(tally.reportedOk);
    state.counters["ok_wrong_flash"] = count(tally.okOverWrongFlash);
    state.counters["ok_wrong_read"] = count(tally.okOverWrongRead);
    state.counters["failed"] = count(tally.failed);
    state.counters["faults"] = count(relay.Injected());
    state.counters["dropped"] = count(link.DroppedDatagrams);
    state.counters["resent_reads"] = count(link.ResentReads);
    state.counters["restarts"] = count(engine.RestartedOperations);
    state.counters["recovered"] = count(link.RecoveredWrites);
    state.counters["violations"] = count(device.Violations());
    for (const std::string& line : device.ViolationLog())
        std::fprintf(stderr, "device violation: %s\n", line.c_str());
}
} // namespace

BENCHMARK_CAPTURE(LossyWrites, clean, TestPorts::BenchLossy.At(0), Faults{})
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(LossyWrites, late_0_2pct, TestPorts::BenchLossy.At(3), Faults{0, 0, 0.002, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK_CAPTURE(LossyWrites, twice_0_5pct, TestPorts::BenchLossy.At(6), Faults{0, 0, 0, 0.005})
    ->Unit(benchmark::kSecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK_CAPTURE(LossyWrites, lost_1pct_each_way, TestPorts::BenchLossy.At(9), Faults{0.01, 0.01, 0, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(6)
    ->UseRealTime();
