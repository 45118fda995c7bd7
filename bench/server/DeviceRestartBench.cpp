// Seeded trials of device restarts under a working server. The real
// panelmark-server with --auto-write runs against the device program, whose
// flash lives in an image file; honest clients with the token edit labels in
// bursts (auto-writes start in the quiet moments between them, and now and
// then a person asks for a write) while the device, the interface processor
// and its chip, is stopped (SIGKILL, or SIGTERM for its orderly stop) and
// started again on the same image at seeded moments, several times a run.
// Some stops are aimed at a write's middle: a write seen running on the event
// stream, its pages being programmed or verified. The last one cuts the write
// of the last edits, after which nobody edits any more: auto-write must write
// them by itself once the device answers again. Two seeds add the device's
// lost datagrams throughout. (Late and doubled ones are left out: a reply
// that comes 16 exchanges late carries the number of the request the link
// waits for and passes for its answer, as the 4-bit sequence allows; the
// device then counts bit-serial data without an open chip command, with or
// without restarts.)
//
// Judged by the image file, as the other trials judge by the flash:
// - after every write that ended done, each label the server then says is
//   "written" is in the image (name, colour and picture as the server
//   renders it): the server never says the flash holds what it does not;
// - at the end, once no write runs and every label is written, each label
//   answered 2xx holds its last answered text and colour, and the image
//   holds every label;
// - no run of the device reported a violation (a command without a target
//   after a restart, a page past the disturb limit, ...).
// Per seed: the restarts and those in a write's middle, the edits answered,
// the writes done and failed, the lost edits, the violations and the seconds
// from the last restart to the settled flash.
#include "ServerRig.h"
#include "support/TestPorts.h"

#include "labels/image/FlashImage.h"

#include <csignal>
#include <iostream>
#include <map>
#include <random>

namespace
{
using namespace std::chrono_literals;

constexpr int AutoWriteMs = 150;
constexpr int Clients = 4;
constexpr auto EditWindow = 24s;
constexpr int RestartsWhileEditing = 5; // and one more at the end, in the last write's middle
constexpr int LastEdits = 6;            // labels the last edits change, whose write the last stop cuts
// How long a stop aimed at a write's middle waits for one to run.
constexpr auto WriteAwaited = 5s;
// From the last restart until every label is written: beyond it the server is
// taken never to write the pending edits again.
constexpr auto SettleLimit = 90s;
// The three regions, from the start of the flash to the end of the bitmaps.
constexpr size_t LabelRegionsEnd = BitmapRegionStart + 256 * LabelPage::Size;

struct Trial {
    uint64_t seed;
    const char* link;
    std::vector<std::string> faults; // the device's options
};

const Trial Trials[] = {
    {11, "clean", {}},
    {12, "clean", {}},
    {13, "clean", {}},
    {14, "0.2% lost each way", {"--drop-request", "0.002", "--drop-reply", "0.002"}},
    {15, "0.5% lost each way", {"--drop-request", "0.005", "--drop-reply", "0.005"}},
};

struct Value {
    std::string text;
    std::string colour;
};

// One honest client: the labels of its own slots, and what it was answered.
struct ClientLog {
    std::map<int, Value> last; // slot: the last value answered 2xx
    int answered = 0;          // edits answered 2xx
    int writesAsked = 0;
    std::vector<std::string> refusals; // an edit answered otherwise: the server broke a promise
};

// The device's faults for its `run`-th start: the trial's, drawn from a seed of that start's own.
std::vector<std::string> DeviceFaults(const Trial& trial, size_t run)
{
    std::vector<std::string> options = trial.faults;
    if (!options.empty())
        options.insert(options.end(), {"--seed", std::to_string(trial.seed * 100 + run)});
    return options;
}

std::string RandomColour(std::mt19937_64& random)
{
    return Format("#%06X", unsigned(random() & 0xFFFFFF));
}

// Bursts of edits and the quiet moments between them: [begin, end) offsets
// from the trial's start.
std::vector<std::pair<BenchClock::duration, BenchClock::duration>> Bursts(std::mt19937_64& random)
{
    std::vector<std::pair<BenchClock::duration, BenchClock::duration>> bursts;
    for (BenchClock::duration at{}; at < EditWindow;) {
        const auto end =
            std::min<BenchClock::duration>(at + std::chrono::milliseconds(300 + random() % 1200), EditWindow);
        bursts.emplace_back(at, end);
        at = end + std::chrono::milliseconds(250 + random() % 650);
    }
    return bursts;
}

void EditLoop(ServerRig& rig, int index, uint64_t seed, BenchClock::time_point start,
              const std::vector<std::pair<BenchClock::duration, BenchClock::duration>>& bursts, ClientLog& log)
{
    std::mt19937_64 random(seed * 1000 + uint64_t(index));
    std::vector<int> mine;
    for (size_t p = size_t(index); p < rig.Slots().size(); p += Clients)
        mine.push_back(rig.Slots()[p]);
    ApiClient api = rig.Client();
    int n = 0;
    for (const auto& [begin, end] : bursts) {
        // A burst works on a few labels, as an operator renames a few sources.
        std::vector<int> focus;
        for (int k = 0; k < 3; ++k)
            focus.push_back(mine[random() % mine.size()]);
        std::this_thread::sleep_until(start + begin);
        while (BenchClock::now() < start + end) {
            if (index == 0 && random() % 40 == 0) {
                // A person's Write: 202, or 409 while another runs, 503 while the device is away.
                const Answer answer =
                    api.Send("POST", "/api/v1/write", R"({"mode": "changed"})", {{"X-Panelmark-Origin", "web"}});
                ++log.writesAsked;
                if (answer.status != 202 && answer.status != 409 && answer.status != 503)
                    log.refusals.push_back("POST write answered " + std::to_string(answer.status));
            }
            std::map<int, Value> changes;
            for (int k = random() % 10 < 7 ? 1 : 2 + int(random() % 2); k > 0; --k)
                changes[focus[random() % focus.size()]] = {
                    Format("s%llu c%d %d", static_cast<unsigned long long>(seed), index, n++), RandomColour(random)};
            Answer answer;
            if (changes.size() == 1) {
                const auto& [slot, value] = *changes.begin();
                answer = api.Send("PUT", "/api/v1/labels/" + std::to_string(slot),
                                  json{{"text", value.text}, {"colour", value.colour}}.dump());
            } else {
                json entries = json::array();
                for (const auto& [slot, value] : changes)
                    entries.push_back({{"slot", slot}, {"text", value.text}, {"colour", value.colour}});
                answer = api.Send("PATCH", "/api/v1/labels", json{{"labels", entries}}.dump());
            }
            if (answer.status / 100 == 2) {
                log.answered += int(changes.size());
                for (const auto& [slot, value] : changes)
                    log.last[slot] = value;
            } else {
                log.refusals.push_back("an edit answered " + std::to_string(answer.status) + " " + answer.body);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 30));
        }
    }
}

// What a write event says: its id and state.
uint64_t WriteId(const EventWatch::Event& e)
{
    return e.data.is_object() ? e.data.value("id", uint64_t{0}) : 0;
}
std::string WriteState(const EventWatch::Event& e)
{
    return e.data.is_object() ? e.data.value("state", "") : "";
}

// A write running, its pages being programmed or verified.
bool WriteInItsMiddle(const EventWatch::Event& e)
{
    const std::string phase = e.data.is_object() ? e.data.value("phase", "") : "";
    return WriteState(e) == "running" && (phase == "program" || phase == "verify");
}

// Each time a write has ended done: every label the server then says is
// written must be in the image. Inconclusive (and skipped) when another
// write began meanwhile.
class DoneAudit
{
  public:
    DoneAudit(ServerRig& rig, EventWatch& watch) : rig_(rig), watch_(watch), thread_([this] { Run(); }) {}
    ~DoneAudit()
    {
        stop_ = true;
        thread_.join();
    }
    DoneAudit(const DoneAudit&) = delete;
    DoneAudit& operator=(const DoneAudit&) = delete;

    int Audits() const { return audits_; }
    std::vector<std::string> Findings() const
    {
        std::lock_guard lock(mutex_);
        return findings_;
    }

  private:
    void Run()
    {
        ApiClient api = rig_.Client();
        size_t from = 0;
        while (!stop_) {
            const auto done = watch_.WaitFor(
                from, [](const EventWatch::Event& e) { return WriteState(e) == "done"; }, 200ms);
            if (!done)
                continue;
            from = watch_.Kept();
            const json before = api.Get("/api/v1/write").Json();
            const json labels = api.Get("/api/v1/labels?bitmap=1").Json();
            const std::vector<uint8_t> image = rig_.Flash(0, LabelRegionsEnd);
            const json after = api.Get("/api/v1/write").Json();
            if (!before.is_object() || !labels.is_object() || !after.is_object() ||
                before.value("state", "") != "done" || after.value("id", 0) != before.value("id", 0) ||
                after.value("state", "") != "done")
                continue;
            ++audits_;
            for (const json& label : labels["labels"])
                if (label.value("state", "") == "written")
                    for (const std::string& differs : rig_.FlashDiffers(label, &image)) {
                        std::lock_guard lock(mutex_);
                        findings_.push_back("after write " + std::to_string(before.value("id", 0)) +
                                            " the server says written, the image differs: " + differs);
                    }
        }
    }

    ServerRig& rig_;
    EventWatch& watch_;
    std::atomic<bool> stop_{false};
    std::atomic<int> audits_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> findings_;
    std::thread thread_;
};

struct Restart {
    double atS = 0;         // from the trial's start
    bool killed = false;    // SIGKILL, else SIGTERM
    uint64_t cutWrite = 0;  // the write running at the stop, 0: none
    double downMs = 0;      // from the stop to the device listening again
    std::string cutOutcome; // how the write it cut ended
};

bool headed = false; // the table's first line is written

void DeviceRestarts(benchmark::State& state)
{
    const Trial& trial = Trials[state.range(0)];
    std::mt19937_64 random(trial.seed);
    ServerRig rig;
    std::string error;
    RigOptions options{TestPorts::BenchServer.At(22), AutoWriteMs, -1};
    options.written = true;
    options.deviceProgram = true;
    if (!rig.Start(options, error))
        return Broken(state, error);
    // The full write of the start over a clean link; the trial's faults from here on.
    if (!trial.faults.empty() && (!rig.StopDevice(SIGTERM, error) || !rig.StartDevice(DeviceFaults(trial, 1), error)))
        return Broken(state, error);
    EventWatch watch(rig.HttpPort(), rig.Token(), "write");
    if (!watch.WaitOpen(10s))
        return Broken(state, "the event stream did not open");

    const auto start = BenchClock::now();
    const auto bursts = Bursts(random);
    std::vector<ClientLog> logs(Clients + 1); // the last: the edits before the last stop
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&, c] { EditLoop(rig, c, trial.seed, start, bursts, logs[size_t(c)]); });
    std::vector<std::string> findings;
    std::optional<DoneAudit> audit;
    audit.emplace(rig, watch);

    // One stop and start: aimed at a write's middle or not, SIGKILL or SIGTERM,
    // down for a seeded while.
    std::vector<Restart> restarts;
    BenchClock::time_point lastUp{};
    const auto restart = [&](bool aim, bool kill, std::chrono::milliseconds down) {
        if (aim && watch.WaitFor(watch.Kept(), WriteInItsMiddle, WriteAwaited))
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 25));
        Restart r;
        r.killed = kill;
        const auto events = watch.Events();
        if (!events.empty() && WriteState(events.back()) == "running")
            r.cutWrite = WriteId(events.back());
        const auto stopped = BenchClock::now();
        r.atS = std::chrono::duration<double>(stopped - start).count();
        if (!rig.StopDevice(kill ? SIGKILL : SIGTERM, error)) {
            findings.push_back("the device's stop: " + error);
            return false;
        }
        std::this_thread::sleep_until(stopped + down);
        if (!rig.StartDevice(DeviceFaults(trial, restarts.size() + 2), error)) {
            findings.push_back("the device's start: " + error);
            return false;
        }
        lastUp = BenchClock::now();
        r.downMs = MsBetween(stopped, lastUp);
        restarts.push_back(r);
        return true;
    };
    const auto downtime = [&] {
        // Mostly shorter than the server's probe of 3 s, sometimes longer.
        return std::chrono::milliseconds(random() % 4 == 0 ? 3500 + random() % 1500 : 100 + random() % 1200);
    };

    bool running = true;
    for (int i = 0; i < RestartsWhileEditing && running; ++i) {
        const auto slot = std::chrono::milliseconds(EditWindow) / RestartsWhileEditing;
        std::this_thread::sleep_until(
            start + slot * i +
            std::chrono::duration_cast<BenchClock::duration>(slot * (0.1 + 0.4 * double(random() % 1000) / 1000)));
        const bool aim = random() % 10 < 6, kill = random() % 10 < 6;
        running = restart(aim, kill, downtime());
    }
    for (std::thread& client : clients)
        client.join();

    // The last edits, then the stop in their write's middle; nobody edits after it.
    if (running) {
        ApiClient api = rig.Client();
        std::vector<int> slots;
        for (size_t p = 0; p < size_t(LastEdits); ++p)
            slots.push_back(rig.Slots()[(p * 17 + trial.seed) % rig.Slots().size()]);
        json entries = json::array();
        std::map<int, Value> changes;
        for (int slot : slots)
            changes[slot] = {Format("s%llu last %d", static_cast<unsigned long long>(trial.seed), slot),
                             RandomColour(random)};
        for (const auto& [slot, value] : changes)
            entries.push_back({{"slot", slot}, {"text", value.text}, {"colour", value.colour}});
        const Answer answer = api.Send("PATCH", "/api/v1/labels", json{{"labels", entries}}.dump());
        ClientLog& log = logs.back();
        if (answer.status / 100 == 2) {
            log.answered += int(changes.size());
            log.last = changes;
        } else {
            log.refusals.push_back("the last edits answered " + std::to_string(answer.status));
        }
        running = restart(true, random() % 2 == 0, std::chrono::milliseconds(100 + random() % 600));
    }

    // The server settles: no write runs, every label is written.
    json labels;
    double settleS = -1;
    if (running) {
        labels = rig.Settled(SettleLimit);
        if (labels.is_null()) {
            const json now = rig.Client().Get("/api/v1/labels").Json();
            std::string pending;
            if (now.is_object())
                for (const json& label : now["labels"])
                    if (label.value("state", "") != "written")
                        pending += " " + label["slot"].dump() + " (" + label.value("state", "") + ")";
            findings.push_back(Format("not settled %.0f s after the last restart; not written:",
                                      std::chrono::duration<double>(SettleLimit).count()) +
                               pending);
        } else {
            settleS = std::chrono::duration<double>(BenchClock::now() - lastUp).count();
        }
    }
    for (const std::string& f : audit->Findings())
        findings.push_back(f);
    const int audits = audit->Audits();
    audit.reset();
    const std::vector<EventWatch::Event> events = watch.Events();
    const json device = rig.Client().Get("/api/v1/device").Json();
    if (running && !rig.StopDevice(SIGTERM, error)) // the image saved, its counts printed
        findings.push_back("the device's last stop: " + error);

    // Every answered edit's last value: in the server's label and in the image.
    std::map<int, Value> answered;
    int editsAnswered = 0, writesAsked = 0;
    for (const ClientLog& log : logs) {
        for (const auto& [slot, value] : log.last)
            answered[slot] = value;
        editsAnswered += log.answered;
        writesAsked += log.writesAsked;
        for (const std::string& refusal : log.refusals)
            findings.push_back(refusal);
    }
    const std::vector<uint8_t> image = rig.Flash(0, LabelRegionsEnd);
    int lost = 0;
    if (labels.is_object())
        for (const json& label : labels["labels"]) {
            const int slot = label["slot"].get<int>();
            const std::vector<std::string> differs = rig.FlashDiffers(label, &image);
            for (const std::string& d : differs)
                findings.push_back("at the end: " + d);
            const auto it = answered.find(slot);
            if (it == answered.end())
                continue;
            const bool held = label["text"] == it->second.text && label["colour"] == it->second.colour;
            if (!held)
                findings.push_back(Format("slot %d holds \"%s\" %s, the last answered was \"%s\" %s", slot,
                                          label["text"].get<std::string>().c_str(),
                                          label["colour"].get<std::string>().c_str(), it->second.text.c_str(),
                                          it->second.colour.c_str()));
            lost += !held || !differs.empty();
        }
    else
        lost = int(answered.size()); // nothing to show they are held

    // The writes by their last state; how each cut one ended.
    std::map<uint64_t, std::string> outcome;
    for (const EventWatch::Event& e : events)
        if (WriteId(e))
            outcome[WriteId(e)] = WriteState(e);
    int done = 0, failed = 0;
    for (const auto& [id, last] : outcome) {
        done += last == "done";
        failed += last == "failed";
    }
    int inTheMiddle = 0, killed = 0;
    for (Restart& r : restarts) {
        inTheMiddle += r.cutWrite != 0;
        killed += r.killed;
        r.cutOutcome = r.cutWrite ? outcome[r.cutWrite] : "";
    }
    const std::vector<std::string> violations = rig.DeviceViolations();
    const uint64_t counted = rig.CountedViolations();
    for (size_t i = 0; i < violations.size() && i < 10; ++i)
        findings.push_back("device violation: " + violations[i]);
    if (counted > violations.size())
        findings.push_back(Format("the device's orderly stops counted %llu violations, it reported %zu",
                                  static_cast<unsigned long long>(counted), violations.size()));
    const std::string serverLog = rig.ServerLog();
    rig.Stop();

    std::cerr << "seed " << trial.seed << " (" << trial.link << "): a person's Write asked " << writesAsked
              << " times; the restarts\n";
    for (const Restart& r : restarts)
        std::cerr << Format("  %6.2f s %-7s down %5.0f ms", r.atS, r.killed ? "SIGKILL" : "SIGTERM", r.downMs)
                  << (r.cutWrite ? " cut write " + std::to_string(r.cutWrite) + " (" + r.cutOutcome + ")" : "") << "\n";
    if (device.is_object())
        std::cerr << "  link at the end: " << device["link"].dump() << "\n";

    std::vector<std::string> lines;
    if (!std::exchange(headed, true))
        lines.push_back("seed | link                 | restarts (SIGKILL) | in a write | edits | writes done | "
                        "failed | lost | violations | settled after the last restart | audits");
    lines.push_back(Format("%4llu | %-20s | %8zu (%d)        | %10d | %5d | %11d | %6d | %4d | %10zu | %s",
                           static_cast<unsigned long long>(trial.seed), trial.link, restarts.size(), killed,
                           inTheMiddle, editsAnswered, done, failed, lost, violations.size(),
                           settleS < 0 ? "never" : Format("%.1f s", settleS).c_str()) +
                    Format(" | %d", audits));
    AddTable("Device restarts under the server: --auto-write 150, 4 clients editing for 24 s, 6 restarts a seed",
             lines);
    state.counters["restarts"] = double(restarts.size());
    state.counters["in_write"] = inTheMiddle;
    state.counters["edits"] = editsAnswered;
    state.counters["writes_done"] = done;
    state.counters["writes_failed"] = failed;
    state.counters["lost"] = lost;
    state.counters["violations"] = double(violations.size());
    state.counters["settle_s"] = settleS;
    if (!findings.empty()) {
        for (size_t i = 0; i < findings.size() && i < 30; ++i)
            std::cerr << "  " << findings[i] << "\n";
        std::cerr << "the server's log:\n" << serverLog;
        Broken(state, Format("seed %llu: %zu findings, the first: ", static_cast<unsigned long long>(trial.seed),
                             findings.size()) +
                          findings.front());
    }
}
} // namespace

static void BM_DeviceRestarts(benchmark::State& state)
{
    for (auto _ : state)
        DeviceRestarts(state);
}
BENCHMARK(BM_DeviceRestarts)
    ->DenseRange(0, int(std::size(Trials)) - 1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
