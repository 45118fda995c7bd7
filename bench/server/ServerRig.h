#pragma once
// panelmark-server measured from outside, on loopback: the simulated
// devices on 127.0.0.2, .3, ... with the datasheet's typical busy times
// (in-process, or the program panelmark-device with each flash in an image
// file, the program or one of its devices to be stopped and started again),
// the server as the real process (a configuration directory of its own, HTTP
// on a free port of 127.0.0.1), and the clients of its interfaces.
#include "device/DeviceSimulator.h"
#include "server/EventStream.h"
#include "support/ChildProcess.h"
#include "support/DeviceProgram.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

using nlohmann::json;
using BenchClock = std::chrono::steady_clock;

// Milliseconds between two moments.
double MsBetween(BenchClock::time_point from, BenchClock::time_point to);

// A line of a table, printf-style.
std::string Format(const char* format, auto... values)
{
    char line[240];
    std::snprintf(line, sizeof line, format, values...);
    return line;
}

// --- What a program reports -------------------------------------------------

// A promise the project makes was broken: the benchmark ends with the reason,
// and the program's exit code is 1.
void Broken(benchmark::State& state, const std::string& why);
bool AnyBroken();
// A readable table of one benchmark, printed after all of them have run;
// lines under a title already added go under it (a benchmark's runs, one
// line each).
void AddTable(const std::string& title, const std::vector<std::string>& lines);
void PrintTables();

// p50, p90, p95, p99 and the largest of a set of durations (milliseconds).
struct Spread {
    size_t count = 0;
    double p50 = 0, p90 = 0, p95 = 0, p99 = 0, min = 0, max = 0;
};
Spread SpreadOf(std::vector<double> ms);

// --- The server's counters ----------------------------------------------------

// The writes of /metrics by mode and outcome: panelmark_writes_total{mode=
// "changed",outcome="ok"} 12 gives {"changed ok": 12}.
std::map<std::string, double> WriteCounts(const std::string& metrics);
// The value of the metric `name` (with its labels, as the text writes
// them), or -1 when it is not there.
double MetricValue(const std::string& metrics, const std::string& name);

// --- Clients ----------------------------------------------------------------

struct Answer {
    int status = 0; // 0: no answer (the connection failed)
    std::string body;
    json Json() const { return json::parse(body, nullptr, false); }
};

// One HTTP client with the token, on one kept connection (opened again when
// the server closes it), or a new connection for every request.
class ApiClient
{
  public:
    ApiClient(int port, std::string token, bool keepAlive = true);
    Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
                const httplib::Headers& extra = {});
    Answer Get(const std::string& path) { return Send("GET", path); }

  private:
    httplib::Client client_;
    std::string token_;
    std::vector<int> slots_;
};

// TSL UMD 5.0 over UDP to the server's input on 127.0.0.1.
class TslSender
{
  public:
    explicit TslSender(int port);
    ~TslSender();
    TslSender(const TslSender&) = delete;
    TslSender& operator=(const TslSender&) = delete;

    // One packet with a display message per (index, text), ASCII texts.
    bool Send(const std::vector<std::pair<uint16_t, std::string>>& displays);

  private:
    int fd_ = -1;
    int port_;
};

// The server's event stream read on a thread of its own, as a page reads it.
// It counts every event and keeps those named `keep` (none when empty), each
// stamped with the moment it arrived.
class EventWatch
{
  public:
    struct Event {
        BenchClock::time_point at;
        std::string name;
        json data;
    };

    EventWatch(int port, const std::string& token, std::string keep = {});
    ~EventWatch();
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    bool WaitOpen(std::chrono::milliseconds limit);
    // The first kept event (from the `from`-th on) that `match` accepts,
    // within `limit`.
    std::optional<Event> WaitFor(size_t from, const std::function<bool(const Event&)>& match,
                                 std::chrono::milliseconds limit);
    size_t Count() const; // every event received
    size_t Kept() const;
    std::vector<Event> Events() const; // the kept ones

  private:
    void Take(const char* data, size_t length);

    httplib::Client client_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    EventStreamParser parser_;
    std::vector<Event> events_;
    std::string keep_;
    size_t count_ = 0;
    bool open_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The first write event (from the `from`-th kept on) of a write after
// `lastWrite` (its id) that has ended, done or failed, within `limit`.
std::optional<EventWatch::Event> WriteEnded(EventWatch& events, size_t from, uint64_t lastWrite,
                                            std::chrono::milliseconds limit);

// --- The server and its device ----------------------------------------------

struct RigOptions {
    int devicePort = 0;
    int autoWriteMs = 0;              // 0: off
    int tslUdp = -1;                  // -1: off
    bool written = false;             // a full write at the start, so the flash holds every label
    std::string synchronous = "full"; // the database's commits: "full" or "normal"
    // The device as the program panelmark-device, its flash in an image file
    // of the rig's directory, so that StopDevice and StartDevice restart it
    // on the same flash; otherwise the simulator runs in-process (Device()).
    bool deviceProgram = false;
    std::vector<std::string> deviceOptions = {}; // the program's further options: faults, their seed
    // The simulated devices, on 127.0.0.2 and the addresses after it at
    // devicePort (in one panelmark-device with --devices N, or in-process),
    // each with its own flash and its faults drawn from a seed of its own.
    // The server is given the first (DeviceAddress(0)).
    int devices = 1;
    // Files of the configuration directory (name, content): server.ini with
    // its [Router NAME] sections, follow.csv.
    std::vector<std::pair<std::string, std::string>> configFiles = {};
    // Each device a switcher of its own, d0, d1, ... ([Device dN] sections
    // of server.ini, every link on the server's one socket); the rig's
    // requests then go to d0's routes (ApiPrefix).
    bool switchers = false;
};

// The flash's pages whose history the wear ledger does not know yet, in the
// sectors the labels are written in (each write rewrites a few of them until
// none is left).
double UnknownPages(ApiClient& client);
// The id of the server's last write (0: none yet).
uint64_t LastWriteId(ApiClient& client);

class ServerRig
{
  public:
    ServerRig() = default;
    ~ServerRig(); // stops
    ServerRig(const ServerRig&) = delete;
    ServerRig& operator=(const ServerRig&) = delete;

    // The device, the configuration (DejaVu Sans 11, the background following
    // the text), the server until it prints its page's address, its 99
    // sources, and the write of `options.written`. False with the reason.
    bool Start(const RigOptions& options, std::string& error);
    // SIGTERM and its end; the device after it. What the server said goes to
    // standard error when it did not end with 0.
    void Stop();
    // SIGKILL, then the server started again on the same directories: its
    // port and token may change (Client and HttpPort give the new ones).
    bool KillAndRestart(std::string& error);
    // The database's bytes on disk, the write-ahead log included.
    int64_t DatabaseBytes() const;

    // The device program (RigOptions::deviceProgram) ended by `signal`
    // (SIGKILL, or SIGTERM for its orderly stop), and started again on the
    // same image files and port with `options` in place of the start's
    // deviceOptions, once every device listens.
    bool StopDevice(int signal, std::string& error);
    bool StartDevice(const std::vector<std::string>& options, std::string& error);
    bool DeviceRunning() const { return deviceProgram_ && deviceProgram_->Running(); }
    // One device stopped (its flash kept) and started again, the others
    // answering on: of the program by its commands, or in-process.
    bool StopOneDevice(size_t device, std::string& error);
    bool StartOneDevice(size_t device, std::string& error);
    // The violations every run of the device program has reported, each
    // as it happened (its kind and details), in the order of the runs.
    std::vector<std::string> DeviceViolations() const;
    // What every run ended by SIGTERM counted in its statistics.
    uint64_t CountedViolations() const;
    const std::string& ImageFile(size_t device = 0) const { return deviceProgram_->ImageFile(device); }
    // What the server (its current run) has written to standard error.
    std::string ServerLog() const { return server_ ? server_->Err() : ""; }

    int HttpPort() const { return httpPort_; }
    // Where the routes of the first device's switcher are: "/api/v1", or
    // "/api/v1/devices/d0" with RigOptions::switchers.
    const std::string& ApiPrefix() const { return prefix_; }
    const std::string& Token() const { return token_; }
    pid_t Pid() const { return server_ ? server_->Pid() : -1; }
    size_t DeviceCount() const { return addresses_.size(); }
    const std::string& DeviceAddress(size_t device) const { return addresses_[device]; }
    int DevicePort() const { return devicePort_; }
    // An in-process device (RigOptions::deviceProgram off).
    DeviceSimulator& Device(size_t device = 0) { return *devices_[device]; }
    // The datagrams a device has received (in the program's current run);
    // -1 when the program does not say.
    int64_t DeviceDatagrams(size_t device);
    ApiClient Client(bool keepAlive = true) const { return ApiClient(httpPort_, token_, keepAlive); }

    // The server's resident set size (VmRSS), KiB; -1 when it cannot be read.
    long RssKiB() const;
    // The 99 sources' slots in slot order (display i of TSL feeds the i-th).
    const std::vector<int>& Slots() const { return slots_; }
    // Once no write runs or waits and every label is "written": the labels
    // then (GET /api/v1/labels), or null after `limit`.
    json Settled(std::chrono::milliseconds limit);

    // The flash as a device holds it: the in-process simulator's, or the
    // device program's image file (current while it runs). Flash is the
    // first device's, the one the server drives.
    std::vector<uint8_t> DeviceFlash(size_t device, uint32_t address, size_t length) const;
    std::vector<uint8_t> Flash(uint32_t address, size_t length) const { return DeviceFlash(0, address, length); }
    std::vector<uint8_t> BitmapPage(int slot, size_t device = 0) const;
    // Where the flash differs from a label of GET /api/v1/labels: its name
    // record, colour record or bitmap page. Empty when it holds the label.
    // `flash`, when given, is the whole flash to judge instead of Flash().
    std::vector<std::string> FlashDiffers(const json& label, const std::vector<uint8_t>* flash = nullptr) const;

  private:
    bool Launch(const RigOptions& options, std::string& error);
    bool Prepare(const RigOptions& options, std::string& error);
    bool FullWrite(std::string& why);

    std::vector<std::unique_ptr<DeviceSimulator>> devices_;
    std::unique_ptr<DeviceProgram> deviceProgram_;
    std::vector<std::string> addresses_;
    int devicePort_ = 0;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> server_;
    std::vector<std::string> args_;
    int launches_ = 0;
    int httpPort_ = -1;
    std::string token_;
    std::vector<int> slots_;
    std::string prefix_ = "/api/v1";
};
