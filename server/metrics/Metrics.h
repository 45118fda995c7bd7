#pragma once
#include "flash/ExchangeCounters.h"
#include "flash/FlashWear.h"
#include "labels/flows/FlowObserver.h"
#include "labels/model/LabelSet.h"
#include "server/http/ConnectionLimits.h"
#include "server/routers/RouterClient.h"
#include "server/tsl/TslListener.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ServerEvent;

// One switcher's device at the moment of the request.
struct SwitcherGauges {
    std::string name;
    bool connected = false;
    bool busy = false;
    ExchangeCounters link;           // as the device worker last copied them
    std::optional<WearFigures> wear; // none: no recognised chip
    std::optional<std::chrono::system_clock::time_point> heldUntil;
};

// What /metrics shows besides the counters kept here: the state of the
// other parts at the moment of the request. Every series of a switcher
// carries its name, device="NAME".
struct MetricsGauges {
    std::vector<SwitcherGauges> switchers;
    std::optional<TslCounters> tsl; // none: no TSL input
    uint64_t tslRepeats = 0;
    std::vector<TslInputStatus> tslInputs; // each input's state (also for /healthz and the device)
    std::vector<RouterReport> routers;     // each router's state (also for /healthz and the device)
    size_t eventStreams = 0;
    std::optional<int64_t> databaseBytes; // none: no database
    int64_t databaseRowsChanged = 0;
    ConnectionCounters http;
};

// The server's counters, in the Prometheus text format. Any thread.
class Metrics
{
  public:
    // Upper bounds of the write duration histogram, in seconds.
    static constexpr std::array<double, 9> DurationBuckets{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

    void CountEdits(const std::string& switcher, EditOrigin origin, int labels);
    void CountWrite(const std::string& switcher, WriteMode mode, bool ok, double seconds, int pagesProgrammed);
    // What an event counts: a label changed, a write ended (done or failed).
    // A subscriber of the event hub.
    void Count(const ServerEvent& event);
    std::string Render(const MetricsGauges& gauges) const;

  private:
    static void RenderWear(std::string& out, const std::vector<SwitcherGauges>& switchers);
    static void RenderTslInputs(std::string& out, const std::vector<TslInputStatus>& inputs);
    static void RenderRouters(std::string& out, const std::vector<RouterReport>& routers);

    struct Writes {
        std::array<uint64_t, 2> outcomes{}; // failed, ok
        std::array<uint64_t, DurationBuckets.size()> buckets{};
        uint64_t count = 0;
        double seconds = 0;
    };
    // One switcher's counts.
    struct Counts {
        std::array<uint64_t, EditOriginCount> edits{}; // by EditOrigin
        std::array<Writes, 2> writes{};                // by WriteMode
        uint64_t pagesProgrammed = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Counts> counts_; // by switcher; one removed keeps its counts
};
