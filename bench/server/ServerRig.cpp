/*
 * Runs panelmark-server as a real process against simulated devices on loopback, drives it over
 * HTTP, its event stream and TSL datagrams, and compares the labels it reports with the bytes in
 * the devices' flash. ServerRig::Start brings up the devices, writes the configuration, builds
 * args_ and goes on to Launch, which learns the port and token and ends in Prepare; KillAndRestart
 * enters again at Launch with the same args_. Clients copy the port and token, so after a restart
 * new ones have to be made. EventWatch shares its events between a reader thread and its callers
 * under one mutex. Failures and tables gather in file-level variables until the program reports
 * them.
 */
#include "ServerRig.h"

#include "device/DeviceGroup.h"
#include "labels/image/FlashImage.h"
#include "labels/model/LabelSetFile.h"
#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"
#include "server/TslBytes.h"
#include "support/Base64.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Fractional milliseconds, negative when `to` lies before `from`.
double MsBetween(BenchClock::time_point from, BenchClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// --- Report -------------------------------------------------------------------

namespace
{
// Set by Broken and cleared nowhere, so one broken promise marks the whole run.
bool broken = false;
// A vector rather than a map, so that the tables print in the order their titles were first added.
std::vector<std::pair<std::string, std::vector<std::string>>> tables;
} // namespace

// SkipWithError marks the run as failed but does not leave the caller's function: the benchmark
// still has to return or break out of its loop itself.
void Broken(benchmark::State& state, const std::string& why)
{
    broken = true;
    std::cerr << "BROKEN PROMISE: " << why << std::endl;
    state.SkipWithError(why.c_str());
}

bool AnyBroken()
{
    return broken;
}

void AddTable(const std::string& title, const std::vector<std::string>& lines)
{
    for (auto& [added, held] : tables)
        if (added == title) {
            held.insert(held.end(), lines.begin(), lines.end());
            return;
        }
    tables.emplace_back(title, lines);
}

void PrintTables()
{
    for (const auto& [title, lines] : tables) {
        std::cout << "\n" << title << "\n";
        for (const std::string& line : lines)
            std::cout << "  " << line << "\n";
    }
    std::cout << std::flush;
}

// Takes its own copy, because it sorts. An empty set gives a Spread of zeros, with count 0 to tell
// it from real zeros.
Spread SpreadOf(std::vector<double> ms)
{
    Spread s;
    s.count = ms.size();
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    // Nearest rank: the smallest value with at least p of all at or below it.
    const auto rank = [&](double p) { return ms[size_t(std::max(1.0, std::ceil(p * double(ms.size())))) - 1]; };
    // With 4 values, p50 is rank ceil(2.0) = 2, so ms[1], and p90 is rank ceil(3.6) = 4, so ms[3].
    // In small sets the high percentiles are therefore simply the maximum.
    s.p50 = rank(0.50);
    s.p90 = rank(0.90);
    s.p95 = rank(0.95);
    s.p99 = rank(0.99);
    s.min = ms.front();
    s.max = ms.back();
    return s;
}

// --- The server's counters --------------------------------------------------------

std::map<std::string, double> WriteCounts(const std::string& metrics)
{
    std::map<std::string, double> counts;
    const std::string family = "panelmark_writes_total{device=\"default\",mode=\"";
    // Each match starts one sample line; the search goes on one character later. Only writes of
    // the device labelled "default" are counted.
    for (size_t at = metrics.find(family); at != std::string::npos; at = metrics.find(family, at + 1)) {
        const size_t modeEnd = metrics.find('"', at + family.size());
        // 9 is the length of outcome=" and so leads to the first character of the value.
        const size_t outcome = metrics.find("outcome=\"", modeEnd) + 9;
        const size_t outcomeEnd = metrics.find('"', outcome);
        // The sample's number begins two characters after the closing brace, past the brace and a
        // space; stod stops at the line's end.
        counts[metrics.substr(at + family.size(), modeEnd - at - family.size()) + " " +
               metrics.substr(outcome, outcomeEnd - outcome)] = std::stod(metrics.substr(metrics.find('}', at) + 2));
    }
    return counts;
}

double MetricValue(const std::string& metrics, const std::string& name)
{
    // The newline before and the space after make the match exact: a longer name that merely
    // begins or ends with `name` is not taken. The same two characters are the 2 added below to
    // reach the number.
    const size_t at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + name.size() + 2));
}

// --- Clients ------------------------------------------------------------------

ApiClient::ApiClient(int port, std::string token, bool keepAlive) : client_("127.0.0.1", port), token_(std::move(token))
{
    client_.set_keep_alive(keepAlive);
    // As browsers and curl do: without it the request's body waits for the
    // acknowledgement of its headers (Nagle against delayed ACK, ~40 ms).
    client_.set_tcp_nodelay(true);
    // Seconds and microseconds. A request that gets no bytes for a minute ends as an Answer with
    // status 0.
    client_.set_read_timeout(60, 0);
}

Answer ApiClient::Send(const std::string& method, const std::string& path, const std::string& body,
                       const httplib::Headers& extra)
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = extra;
    // Headers is a multimap: emplace adds the token beside the headers in `extra` and replaces
    // none of them.
    request.headers.emplace("Authorization", "Bearer " + token_);
    if (!body.empty()) {
        request.body = body;
        request.headers.emplace("Content-Type", "application/json");
    }
    Answer answer;
    // A failed connection leaves the Answer at its defaults, status 0 and an empty body. Json()
    // then gives a discarded value, for which is_object() is false; the polling loops below rely
    // on that to try again.
    const httplib::Result result = client_.send(request);
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
    }
    return answer;
}

// SOCK_CLOEXEC keeps the socket out of programs this process starts later. If it cannot be opened,
// fd_ is -1 and Send returns false.
TslSender::TslSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(port) {}

TslSender::~TslSender()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool TslSender::Send(const std::vector<std::pair<uint16_t, std::string>>& displays)
{
    std::vector<Bytes> messages;
    for (const auto& [index, text] : displays)
        messages.push_back(Dmsg(index, 0, Ascii(text)));
    const Bytes packet = Packet50(0, messages);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // True means that the system took the whole packet as one datagram; UDP does not tell whether
    // the server received it.
    return fd_ >= 0 && ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                sizeof to) == ssize_t(packet.size());
}

EventWatch::EventWatch(int port, const std::string& token, std::string keep)
    : client_("127.0.0.1", port), keep_(std::move(keep))
{
    client_.set_read_timeout(120, 0);
    // Started in the body, when every member exists, since the thread uses the client, the parser
    // and the mutex at once.
    thread_ = std::thread([this, token] {
        const httplib::Headers headers{{"Authorization", "Bearer " + token}};
        client_.Get("/api/v1/events", headers, [this](const char* data, size_t length) {
            Take(data, length);
            // Returning false makes httplib abandon the request, which otherwise lasts as long as
            // the stream.
            return !stop_;
        });
    });
}

EventWatch::~EventWatch()
{
    // The flag is looked at only when data arrives, so client_.stop() follows to end a read that
    // is still waiting. The join has to come before the members the thread uses are destroyed.
    stop_ = true;
    client_.stop();
    thread_.join();
}

void EventWatch::Take(const char* data, size_t length)
{
    // Taken before the lock, so that waiting for a reader of events_ does not count as latency.
    // All events that arrive in one chunk share this moment.
    const auto at = BenchClock::now();
    std::lock_guard lock(mutex_);
    // The first bytes of the body open the stream, even if they do not complete an event yet.
    open_ = true;
    for (EventStreamParser::Frame& frame : parser_.Take(data, length)) {
        ++count_;
        if (frame.name == keep_)
            events_.push_back(
                {at, std::move(frame.name), frame.data.empty() ? json() : json::parse(frame.data, nullptr, false)});
    }
    arrived_.notify_all();
}

bool EventWatch::WaitOpen(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return open_; });
}

// `from` is an index into the kept events, so it comes from Kept(), not from Count(). Events
// already there are looked at before any waiting. `match` runs with mutex_ held and must not call
// this EventWatch's own methods, which would lock it again; the event found is returned as a copy.
std::optional<EventWatch::Event> EventWatch::WaitFor(size_t from, const std::function<bool(const Event&)>& match,
                                                     std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    arrived_.wait_for(lock, limit, [&] {
        for (size_t i = from; i < events_.size(); ++i)
            if (match(events_[i])) {
                found = events_[i];
                return true;
            }
        return false;
    });
    return found;
}

size_t EventWatch::Count() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

size_t EventWatch::Kept() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<EventWatch::Event> EventWatch::Events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

// --- The server and its device --------------------------------------------------

ServerRig::~ServerRig()
{
    Stop();
}

// The devices come first because the server reads their flash as soon as it runs. A failure
// returns at once and leaves what has started to Stop, which the destructor calls. Meant for one
// call per rig: addresses_ and devices_ are appended to and never cleared.
bool ServerRig::Start(const RigOptions& options, std::string& error)
{
    dir_ = std::make_unique<TempDir>();
    devicePort_ = options.devicePort;
    if (options.deviceProgram) {
        // The chip with the datasheet's typical busy times (the program's defaults).
        DeviceProgramOptions program{PANELMARK_DEVICE_PROGRAM, options.devicePort, options.devices};
        program.fastChip = false;
        program.args = options.deviceOptions;
        deviceProgram_ = std::make_unique<DeviceProgram>(dir_->Path(), std::move(program));
        if (!StartDevice(options.deviceOptions, error))
            return false;
        for (size_t i = 0; i < deviceProgram_->Size(); ++i)
            addresses_.push_back(deviceProgram_->Address(i));
    } else {
        DeviceOptions first; // the chip with the datasheet's typical busy times
        first.address = "127.0.0.2";
        first.port = options.devicePort;
        std::vector<DeviceOptions> devices;
        if (!ConsecutiveDevices(first, options.devices, devices, error))
            return false;
        for (const DeviceOptions& device : devices) {
            // Held in devices_ before it is started, so that Stop reaches it even when Start
            // fails.
            devices_.push_back(std::make_unique<DeviceSimulator>(device));
            addresses_.push_back(device.address);
            if (!devices_.back()->Start(&error))
                return false;
        }
    }

    const std::string config = dir_->File("config");
    std::filesystem::create_directories(config);
    {
        // Held for this block only: the settings have to land in the server's configuration
        // directory, and before the server starts and reads them.
        ScopedProfileDirectory profile(config);
        const LabelStyle style{"DejaVu Sans", 11, false, 0, false, 256};
        if (!SaveStoredSettings(StoredOf(style, FontRasteriser::ListFaces()), &error))
            return false;
    }

    for (const auto& [name, content] : options.configFiles)
        TempDir::WriteFile(config + "/" + name, content);

    // This server.ini is written after configFiles and over any file of that name among them. The
    // stream closes with the block, so the content is on disk before the server is launched.
    if (options.switchers) {
        std::ofstream ini(config + "/server.ini");
        for (size_t i = 0; i < addresses_.size(); ++i)
            ini << "[Device d" << i << "]\nAddr = " << addresses_[i] << "\nPort = " << options.devicePort << "\n\n";
        prefix_ = "/api/v1/devices/d0";
    }
    // Listening on port 0 lets the system choose a free port, which Launch then reads from the
    // server's output.
    std::vector<std::string> args{PANELMARK_SERVER_PROGRAM,
                                  "--device",
                                  addresses_.front(),
                                  "--port",
                                  std::to_string(options.devicePort),
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--config-dir",
                                  config,
                                  "--state-dir",
                                  config,
                                  "--synchronous",
                                  options.synchronous};
    // Removes "--device" and its address by position, the second and third entries, so these two
    // have to stay right behind the program's name. "--port" remains.
    if (options.switchers)
        args.erase(args.begin() + 1, args.begin() + 3); // the devices are server.ini's
    if (options.autoWriteMs > 0)
        args.insert(args.end(), {"--auto-write", std::to_string(options.autoWriteMs)});
    if (options.tslUdp > 0)
        args.insert(args.end(), {"--tsl-udp", std::to_string(options.tslUdp)});
    // Kept for KillAndRestart, which launches with exactly these arguments.
    args_ = std::move(args);
    return Launch(options, error);
}

bool ServerRig::Launch(const RigOptions& options, std::string& error)
{
    // Prepare appends to slots_. Without this a restart would end with 198 slots and fail its
    // check for 99.
    slots_.clear();
    // Each run's output in files of its own: the address is read from them.
    const std::string run = launches_++ ? "-" + std::to_string(launches_) : "";
    // The first run writes stdout.txt, the second stdout-2.txt. With a shared file, a restart
    // could find the address of the run before it.
    server_ = std::make_unique<ChildProcess>(
        args_, ChildOutput{dir_->File("stdout" + run + ".txt"), dir_->File("stderr" + run + ".txt")});
    if (!server_->Started()) {
        error = std::string("cannot start ") + PANELMARK_SERVER_PROGRAM;
        return false;
    }

    // "panelmark-server: serving http://127.0.0.1:PORT/"; the token is in
    // its file (the server prints it only on a terminal).
    const std::string prefix = "serving http://127.0.0.1:";
    const auto until = BenchClock::now() + 30s;
    // `line` is all the output so far, read anew every 10 ms.
    for (std::string line; BenchClock::now() < until; std::this_thread::sleep_for(10ms)) {
        line = server_->Out();
        const size_t at = line.find(prefix);
        // Waits for the newline, as the output may be read in the middle of the address: a port
        // 40123 seen as 401 would parse just as well.
        if (at != std::string::npos && line.back() == '\n') {
            httpPort_ = std::stoi(line.substr(at + prefix.size()));
            token_ = TempDir::ReadFile(dir_->File("config/server-token")).substr(0, 64);
            return Prepare(options, error);
        }
        // A code of 0 or more means that the process has ended, so there is no use in waiting out
        // the 30 s.
        if (server_->Wait(0ms) >= 0) {
            error = "the server ended at its start: " + server_->Err();
            return false;
        }
    }
    error = "the server did not print its address: " + server_->Err();
    return false;
}

bool ServerRig::KillAndRestart(std::string& error)
{
    server_->Signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus its number, here 137. Any other code
    // means that the server ended by itself before the kill.
    if (server_->Wait(60s) != 128 + SIGKILL) {
        error = "the server did not end with SIGKILL";
        return false;
    }
    // Launch uses the options only for Prepare's write at the start; everything else is in args_.
    // No write is made, so the flash and the database stay as the kill left them.
    RigOptions again;
    again.written = false;
    return Launch(again, error);
}

int64_t ServerRig::DatabaseBytes() const
{
    // A file that is not there, such as the log when none exists, counts as 0 bytes.
    int64_t bytes = 0;
    std::error_code failed;
    for (const char* name : {"config/panelmark.db", "config/panelmark.db-wal"}) {
        const auto size = std::filesystem::file_size(dir_->File(name), failed);
        if (!failed)
            bytes += int64_t(size);
    }
    return bytes;
}

// The server ends first, while its devices still answer. It has 60 s for an orderly end before
// SIGKILL, whose code 137 is reported like any other that is not 0.
void ServerRig::Stop()
{
    if (server_ && server_->Pid() > 0) {
        server_->Signal(SIGTERM);
        int code = server_->Wait(60s);
        if (code < 0) {
            server_->Signal(SIGKILL);
            code = server_->Wait(60s);
        }
        if (code != 0)
            std::cerr << "panelmark-server ended with code " << code << ":\n" << server_->Err() << std::endl;
    }
    for (const std::unique_ptr<DeviceSimulator>& device : devices_)
        device->Stop();
    if (DeviceRunning()) {
        std::string error;
        if (!StopDevice(SIGTERM, error))
            std::cerr << error << std::endl;
    }
}

bool ServerRig::StartDevice(const std::vector<std::string>& options, std::string& error)
{
    return deviceProgram_->Start(options, &error);
}

bool ServerRig::StopDevice(int signal, std::string& error)
{
    if (!DeviceRunning()) {
        error = "the device does not run";
        return false;
    }
    const int code = deviceProgram_->Stop(signal);
    // SIGKILL has to show as 137 and every other signal as an orderly exit with 0, so a program
    // that crashed earlier is not taken for one that was stopped.
    if (code != (signal == SIGKILL ? 128 + SIGKILL : 0)) {
        error = "the device ended with code " + std::to_string(code) + ": " + deviceProgram_->Err();
        return false;
    }
    return true;
}

bool ServerRig::StopOneDevice(size_t device, std::string& error)
{
    if (!deviceProgram_) {
        devices_[device]->Stop();
        return true;
    }
    if (!deviceProgram_->StopDevice(device)) {
        error = "the device program did not stop " + DeviceAddress(device);
        return false;
    }
    return true;
}

bool ServerRig::StartOneDevice(size_t device, std::string& error)
{
    if (!deviceProgram_)
        return devices_[device]->Start(&error);
    if (!deviceProgram_->StartDevice(device)) {
        error = "the device program did not start " + DeviceAddress(device);
        return false;
    }
    return true;
}

int64_t ServerRig::DeviceDatagrams(size_t device)
{
    return deviceProgram_ ? deviceProgram_->Datagrams(device) : int64_t(devices_[device]->Stats().datagrams);
}

// In-process devices report none here, so an empty list says something only with the device
// program.
std::vector<std::string> ServerRig::DeviceViolations() const
{
    return deviceProgram_ ? deviceProgram_->Violations() : std::vector<std::string>{};
}

uint64_t ServerRig::CountedViolations() const
{
    return deviceProgram_ ? deviceProgram_->CountedViolations() : 0;
}

// Reads a line like "VmRSS:  20480 kB": stol skips the blanks after the 6 characters of the name
// and stops before the unit. A process that has gone has no status file, which gives -1.
long ServerRig::RssKiB() const
{
    std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool ServerRig::Prepare(const RigOptions& options, std::string& error)
{
    // The server serves at once; its first read of the flash ends a moment later.
    const auto until = BenchClock::now() + 120s;
    // `device` starts as null, so the first round waits 20 ms and then asks. No answer, an answer
    // that is not an object and a missing "busy" all count as busy.
    for (json device; !device.is_object() || device.value("busy", true);
         device = Client().Get(prefix_ + "/device").Json()) {
        if (BenchClock::now() > until) {
            error = "the server's first read of the flash did not end within 120 s";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    const json labels = Client().Get(prefix_ + "/labels").Json();
    if (labels.is_object())
        for (const json& label : labels["labels"])
            slots_.push_back(label["slot"].get<int>());
    // Also catches a failed request for the labels, which shows as 0 labels.
    if (slots_.size() != 99) {
        error = "the server lists " + std::to_string(slots_.size()) + " labels, not 99";
        return false;
    }
    if (options.written && !FullWrite(error)) {
        error = "the write at the start failed: " + error;
        return false;
    }
    return true;
}

// On return `why` holds the write's last JSON, even on success; or the reason, when the write was
// refused or did not end in time.
bool ServerRig::FullWrite(std::string& why)
{
    ApiClient client = Client();
    const Answer started = client.Send("POST", prefix_ + "/write", R"({"mode": "full"})");
    if (started.status != 202) {
        why = "POST write answered " + std::to_string(started.status) + " " + started.body;
        return false;
    }
    const uint64_t id = started.Json().value("id", uint64_t{0});
    const auto until = BenchClock::now() + 120s;
    while (BenchClock::now() < until) {
        const json write = client.Get(prefix_ + "/write").Json();
        // The id is compared because the route may still describe another write, whose "done" must
        // not be taken for this one's.
        if (write.is_object() && write.value("id", uint64_t{0}) == id && write.value("state", "") != "running") {
            why = write.dump();
            return write.value("state", "") == "done";
        }
        std::this_thread::sleep_for(20ms);
    }
    why = "the full write did not end within 120 s";
    return false;
}

// Needs an EventWatch that keeps "write" events. With lastWrite 7, an event of write 8 that says
// "running" is passed over, and the next one of write 8 that says "done" or "failed" is returned.
std::optional<EventWatch::Event> WriteEnded(EventWatch& events, size_t from, uint64_t lastWrite,
                                            std::chrono::milliseconds limit)
{
    return events.WaitFor(
        from,
        [&](const EventWatch::Event& e) {
            return e.name == "write" && e.data.value("id", uint64_t{0}) > lastWrite &&
                   e.data.value("state", "") != "running";
        },
        limit);
}

json ServerRig::Settled(std::chrono::milliseconds limit)
{
    ApiClient client = Client();
    const auto until = BenchClock::now() + limit;
    while (BenchClock::now() < until) {
        const json device = client.Get(prefix_ + "/device").Json();
        // Both conditions have to hold in the same round. The bitmaps are asked for so that the
        // labels returned can go straight to FlashDiffers, which needs them.
        const json labels = client.Get(prefix_ + "/labels?bitmap=1").Json();
        if (device.is_object() && !device.value("busy", true) && labels.is_object() &&
            std::all_of(labels["labels"].begin(), labels["labels"].end(),
                        [](const json& l) { return l.value("state", "") == "written"; }))
            return labels;
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

std::vector<uint8_t> ServerRig::DeviceFlash(size_t device, uint32_t address, size_t length) const
{
    return deviceProgram_ ? deviceProgram_->Flash(device, address, length)
                          : devices_[device]->ReadFlash(address, length);
}

std::vector<uint8_t> ServerRig::BitmapPage(int slot, size_t device) const
{
    return DeviceFlash(device, BitmapRegionStart + uint32_t(slot) * LabelPage::Size, LabelPage::Size);
}

// Needs a label that carries its bitmap, as Settled returns them. Each of the three parts is
// checked on its own, so one label can give up to three lines.
std::vector<std::string> ServerRig::FlashDiffers(const json& label, const std::vector<uint8_t>* flash) const
{
    const auto read = [&](uint32_t address, size_t length) {
        if (!flash)
            return Flash(address, length);
        // A range beyond the end of the given flash gives an empty vector, which then compares as
        // different instead of being read past the end.
        return address + length <= flash->size()
                   ? std::vector<uint8_t>(flash->begin() + address, flash->begin() + address + length)
                   : std::vector<uint8_t>{};
    };
    std::vector<std::string> differs;
    const int slot = label["slot"].get<int>();
    const std::string where = "slot " + std::to_string(slot) + ": ";

    // The text a byte per character (ISO-8859-1), then 0.
    const std::string text = label["text"];
    const std::string ansi = ToAnsi(text);
    std::vector<uint8_t> want(ansi.begin(), ansi.end());
    // The comparison stops at the terminator: for "CAM 1" it covers 6 bytes, and what the record
    // holds after them does not matter.
    want.push_back(0);
    want.resize(std::min(want.size(), size_t(NameRecord::Size))); // 32 characters or more: no terminator
    const std::vector<uint8_t> name = read(NameRegionStart + uint32_t(slot) * NameRecord::Size, want.size());
    if (name != want)
        differs.push_back(where + "name record \"" + std::string(name.begin(), std::find(name.begin(), name.end(), 0)) +
                          "\", label \"" + text + "\"");

    // The colour's 24 bits; the top byte is carried as the flash held it
    // (0xFF after an erase).
    const std::vector<uint8_t> colour =
        read(ColourRegionStart + uint32_t(slot) * ColourRecord::Size, ColourRecord::Size);
    // Decode takes a span of fixed size, which must not be made from a vector of another length.
    // Flash that cannot be read also makes this the only line returned.
    if (colour.size() != ColourRecord::Size)
        return {where + "the flash cannot be read"};
    // A stored 0xFF00FF00 is compared as 0x00FF00. A label colour that does not parse counts as a
    // difference.
    const uint32_t stored = ColourRecord::Decode(std::span<const uint8_t, ColourRecord::Size>(colour)) & 0xFFFFFF;
    uint32_t shown = 0;
    if (!ParseColour(label["colour"].get<std::string>(), shown) || stored != shown)
        differs.push_back(where + Format("colour record 0x%06X, label ", unsigned(stored)) +
                          label["colour"].get<std::string>());

    // The page: the bitmap's header as it is, every pixel byte bit-reversed.
    std::vector<uint8_t> page = DecodeBase64(label["bitmap"]);
    for (size_t i = LabelHeader::Size; i < page.size(); ++i)
        page[i] = ReverseBits(page[i]);
    // Compares lengths as well, so a bitmap cut short or an unreadable page is reported too.
    if (page != read(BitmapRegionStart + uint32_t(slot) * LabelPage::Size, LabelPage::Size))
        differs.push_back(where + "bitmap page differs from the label's picture");
    return differs;
}

double UnknownPages(ApiClient& client)
{
    const std::string metrics = client.Get("/metrics").body;
    double pages = 0;
    std::istringstream lines(metrics);
    // The brace in the prefix picks the samples and leaves out the comment lines about the metric.
    // Each value follows the line's last space. The sum is 0 as well when /metrics gave no answer.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("panelmark_flash_sector_unknown_pages{", 0) == 0)
            pages += std::stod(line.substr(line.rfind(' ') + 1));
    return pages;
}

// Read before a write is started, this is the `lastWrite` that WriteEnded takes.
uint64_t LastWriteId(ApiClient& client)
{
    return client.Get("/api/v1/write").Json().value("id", uint64_t{0});
}
