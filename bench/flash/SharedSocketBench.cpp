// Busy links through one shared socket against a link with a socket of its
// own: 1, 2, 4 and 8 device simulators on loopback (127.0.0.2 and on, chips
// never busy), each link on its own thread exchanging without pause. What it
// gives: the datagrams per second through the socket (requests and replies),
// and the time of one exchange on one link, the sorting's cost beside the
// own socket's.
//
// Two kinds of work: status reads (three small exchanges each, where the
// sorting weighs most) and page reads (eight chunks of three exchanges, a
// reply of 1 KiB in each). The machine's noise moves single runs a lot:
// compare medians of runs interleaved at random,
//
//     shared_socket_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
//                         --benchmark_report_aggregates_only=true
#include "device/DeviceGroup.h"
#include "device/DeviceSimulator.h"
#include "flash/ChipTable.h"
#include "flash/DataFlashEngine.h"
#include "link/SharedDeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "support/TestPorts.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
enum class Work { StatusReads, PageReads };
enum class Socket { Own, Shared };

constexpr int StatusReadsPerRound = 100;
constexpr int PageReadsPerRound = 10;

struct Device {
    std::unique_ptr<DeviceSimulator> simulator;
    std::unique_ptr<UdpCommandLink> link;
    std::unique_ptr<DataFlashEngine> engine;
};

// `count` devices and a link to each, and a thread per link that does one
// round of `work` whenever the bench starts one.
class Rig
{
  public:
    Rig(int port, int count, Socket socket, Work work) : work_(work), start_(count + 1), done_(count + 1)
    {
        DeviceOptions first;
        first.port = port;
        first.chip.eraseBusyMs = 0;
        first.chip.pageEraseBusyMs = 0;
        first.chip.programBusyMs = 0;
        first.chip.rewriteBusyMs = 0;
        std::vector<DeviceOptions> options;
        std::string error;
        if (!ConsecutiveDevices(first, count, options, error))
            throw std::runtime_error(error);
        if (socket == Socket::Shared)
            shared_ = std::make_unique<SharedDeviceSocket>(port);
        for (const DeviceOptions& o : options) {
            Device& device = devices_.emplace_back();
            device.simulator = std::make_unique<DeviceSimulator>(o);
            if (!device.simulator->Start(&error))
                throw std::runtime_error(error);
            device.link = shared_ ? std::make_unique<UdpCommandLink>(shared_->OpenChannel(o.address, port))
                                  : std::make_unique<UdpCommandLink>(o.address, port);
            device.engine = std::make_unique<DataFlashEngine>(*device.link);
            if (device.engine->IdentifyChip(FlashChannel) == 0)
                throw std::runtime_error("no chip answered at " + o.address);
        }
        for (Device& device : devices_)
            threads_.emplace_back([this, &device] { Run(device); });
    }
    ~Rig()
    {
        stop_ = true;
        start_.arrive_and_wait();
        for (std::thread& thread : threads_)
            thread.join();
    }

    // One round on every link at once; false when an exchange failed.
    bool Round()
    {
        start_.arrive_and_wait();
        done_.arrive_and_wait();
        return !failed_;
    }

    uint64_t Requests() const
    {
        uint64_t sum = 0;
        for (const Device& device : devices_)
            sum += device.simulator->Stats().datagrams;
        return sum;
    }
    uint64_t Replies() const
    {
        uint64_t sum = 0;
        for (const Device& device : devices_) {
            const DeviceStats stats = device.simulator->Stats();
            sum += stats.acks + stats.readReplies + stats.statusReplies;
        }
        return sum;
    }
    uint64_t Violations() const
    {
        uint64_t sum = 0;
        for (const Device& device : devices_)
            sum += device.simulator->Violations();
        return sum;
    }
    uint64_t Strangers() const { return shared_ ? shared_->Counters().strangers : 0; }

  private:
    void Run(Device& device)
    {
        uint8_t page[ChipPageSize];
        for (;;) {
            start_.arrive_and_wait();
            if (stop_)
                return;
            bool ok = true;
            if (work_ == Work::StatusReads) {
                uint8_t status = 0;
                for (int i = 0; i < StatusReadsPerRound && ok; ++i)
                    ok = device.engine->ReadStatus(FlashChannel, status);
            } else {
                for (int i = 0; i < PageReadsPerRound && ok; ++i)
                    ok = device.engine->ReadPage(FlashChannel, 0x20000 + ChipPageSize * i, page);
            }
            if (!ok)
                failed_ = true;
            done_.arrive_and_wait();
        }
    }

    Work work_;
    std::unique_ptr<SharedDeviceSocket> shared_;
    std::vector<Device> devices_;
    std::vector<std::thread> threads_;
    std::barrier<> start_;
    std::barrier<> done_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
};

void BusyLinks(benchmark::State& state, Socket socket, Work work, int portIndex)
{
    const int links = static_cast<int>(state.range(0));
    Rig rig(TestPorts::BenchShared.At(portIndex), links, socket, work);
    const uint64_t requests = rig.Requests();
    const uint64_t replies = rig.Replies();
    for (auto _ : state)
        if (!rig.Round()) {
            state.SkipWithError("an exchange failed");
            break;
        }
    if (rig.Violations() != 0 || rig.Strangers() != 0)
        state.SkipWithError("violations or strangers");
    const double sent = static_cast<double>(rig.Requests() - requests);
    const double received = static_cast<double>(rig.Replies() - replies);
    state.counters["datagrams/s"] = benchmark::Counter(sent + received, benchmark::Counter::kIsRate);
    state.counters["exchanges/s"] = benchmark::Counter(sent, benchmark::Counter::kIsRate);
    // Each link did its share of the exchanges in the whole time.
    state.counters["us/exchange"] =
        benchmark::Counter(sent / links / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

// A link of its own: one only, as the replies reach the socket bound last.
void OneLink(benchmark::internal::Benchmark* bench)
{
    bench->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
}
void OneToEightLinks(benchmark::internal::Benchmark* bench)
{
    bench->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
}

BENCHMARK_CAPTURE(BusyLinks, status_own, Socket::Own, Work::StatusReads, 0)->Apply(OneLink);
BENCHMARK_CAPTURE(BusyLinks, status_shared, Socket::Shared, Work::StatusReads, 1)->Apply(OneToEightLinks);
BENCHMARK_CAPTURE(BusyLinks, page_own, Socket::Own, Work::PageReads, 2)->Apply(OneLink);
BENCHMARK_CAPTURE(BusyLinks, page_shared, Socket::Shared, Work::PageReads, 3)->Apply(OneToEightLinks);
