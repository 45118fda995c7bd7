#include "device/DeviceSimulator.h"

#include "platform/WakePipe.h"

#include "device/ImageFile.h"
#include "device/StatusProbe.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// The device writes the image after this long without a change.
constexpr auto SaveQuietPeriod = std::chrono::milliseconds(250);
// How long Start listens for another device when asked to: a running device
// answers in well under a millisecond, a lossy one to one of a few queries.
constexpr auto OtherDeviceWait = std::chrono::milliseconds(250);
// Larger than any datagram, so an oversized one is seen as such.
constexpr size_t ReceiveBufferSize = 65536;
// Datagrams taken from the socket before the loop looks at its timers again.
constexpr int ReceiveBurst = 64;

} // namespace

struct DeviceSimulator::State {
    explicit State(DeviceOptions o)
        : options(std::move(o)), protocol(options),
          faults(options, counters, [this](const std::string& line) { Log(line); })
    {
    }

    // Mostly called with the mutex held, so a log callback must not call back into the simulator's
    // locking methods; it would deadlock.
    void Log(const std::string& line) const
    {
        if (!options.verbose)
            return;
        if (options.log)
            options.log(line);
        else
            std::cout << line << std::endl;
    }

    bool Bind(std::string* error);
    void Loop();
    void Receive(const uint8_t* data, size_t size, const sockaddr_in& from);
    void Send(const std::vector<uint8_t>& bytes, const sockaddr_in& to);
    void NoteChanges();
    // The pages the chip changed, written into the image file at once.
    void WriteThrough();
    bool SaveLocked(std::string* error);
    // The image file opened again for the writes in place (after it was
    // created or replaced by a save).
    void OpenImage();

    // Declaration order matters: protocol and faults are constructed from options, and faults from
    // counters as well, so these must come first.
    DeviceOptions options;
    mutable std::mutex mutex;
    TransportCounters counters;
    DeviceProtocol protocol;
    LinkFaults faults;
    LinkFaults::SendFn send = [this](const std::vector<uint8_t>& bytes, const sockaddr_in& to) { Send(bytes, to); };
    std::vector<std::vector<uint8_t>> recorded;
    bool silent = false;

    bool imageLoaded = false;
    int imageFd = -1; // the image file, for the chip's changes in place
    // seenGeneration is the last change noticed and restarts the quiet period; savedGeneration is
    // what the image file holds. They differ while a change waits to be written.
    uint64_t seenGeneration = 0;
    uint64_t savedGeneration = 0;
    Clock::time_point lastChange{};

    int fd = -1;
    WakePipe wake;
    int port = 0;
    std::atomic<bool> stop{false};
    bool running = false;
    bool startedBefore = false; // a start again takes its address back without asking
    std::thread thread;
    std::vector<uint8_t> receiveBuffer;
};

DeviceSimulator::DeviceSimulator(DeviceOptions options) : s_(std::make_unique<State>(std::move(options)))
{
    if (s_->options.verbose)
        s_->protocol.SetLog([this](const std::string& line) { s_->Log(line); });
    if (s_->options.violationLog)
        s_->protocol.SetViolationLog(s_->options.violationLog);
}

DeviceSimulator::~DeviceSimulator()
{
    Stop();
}

bool DeviceSimulator::Start(std::string* error)
{
    State& s = *s_;
    std::lock_guard lock(s.mutex);
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        return false;
    };
    if (s.running)
        return fail("the device is already running");
    const DeviceOptions& o = s.options;
    if (o.replyMode > 3)
        return fail("reply mode must be 0 to 3");
    if (o.port < 0 || o.port > 65535)
        return fail("port " + std::to_string(o.port) + " is out of range");
    in_addr address{};
    if (::inet_pton(AF_INET, o.address.c_str(), &address) != 1)
        return fail("not an IPv4 address: " + o.address);
    if (o.refuseIfAnswered && !s.startedBefore && o.port != 0 && DeviceAnswers(o.address, o.port, OtherDeviceWait))
        return fail("a device already answers on " + o.address + ":" + std::to_string(o.port));

    if (!s.imageLoaded && !o.imageFile.empty()) {
        std::vector<uint8_t> image;
        bool created = false;
        std::string why;
        DataFlash& chip = s.protocol.Chip();
        if (!LoadImageFile(o.imageFile, chip.Capacity(), image, created, &why))
            return fail(why);
        chip.Load(std::move(image));
        s.seenGeneration = s.savedGeneration = chip.Generation();
        if (created && !SaveImageFile(o.imageFile, chip.Memory(), &why))
            return fail(why);
        s.Log(std::string(created ? "image created: " : "image loaded: ") + o.imageFile);
    }
    s.imageLoaded = true;
    s.OpenImage();

    if (!s.Bind(error))
        return false;
    s.receiveBuffer.assign(ReceiveBufferSize, 0);
    s.protocol.Restart(); // a device started again is a processor that rebooted: no target selected
    s.stop = false;
    s.running = true;
    s.startedBefore = true;
    s.thread = std::thread([&s] { s.Loop(); });
    s.Log("listening on " + o.address + ":" + std::to_string(s.port) + ", chip " + s.protocol.Chip().Type().name +
          ", reply mode " + std::to_string(o.replyMode));
    return true;
}

bool DeviceSimulator::State::Bind(std::string* error)
{
    // The message is built before close, which may overwrite errno. Resetting fd makes a later
    // Start begin cleanly, also when only the pipe failed.
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return false;
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(options.port));
    ::inet_pton(AF_INET, options.address.c_str(), &local.sin_addr);

    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail("cannot create a socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // One MiB, so that a burst of packets can wait in the kernel while the loop is busy, for
    // instance saving the image. The system may grant less.
    const int bufferBytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return fail("cannot bind to " + options.address + ":" + std::to_string(options.port));
    // Reads back the bound address, since with port 0 only the system knows the number; Port()
    // returns this value.
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    port = ntohs(local.sin_port);

    if (!wake.Open())
        return fail("cannot create a pipe");
    return true;
}

void DeviceSimulator::Stop()
{
    State& s = *s_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        s.stop = true;
    }
    s.wake.Wake();
    s.thread.join();

    std::lock_guard lock(s.mutex);
    s.running = false;
    ::close(s.fd);
    s.fd = -1;
    s.wake.Close();
    s.faults.Clear();
    s.protocol.EndChipCommand();
    s.NoteChanges();
    std::string error;
    if (!s.SaveLocked(&error))
        std::cerr << "panelmark-device: " << error << std::endl;
    if (s.imageFd >= 0)
        ::close(s.imageFd);
    s.imageFd = -1;
}

void DeviceSimulator::State::Loop()
{
    const DataFlash& chip = protocol.Chip();
    // Runs before each poll: adds the socket and shortens the wait to the next event, either a
    // held reply falling due or the end of the quiet period.
    auto prepare = [&](std::vector<pollfd>& fds, PollTimeout& timeout) {
        fds.push_back({fd, POLLIN, 0});
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        if (faults.Holding())
            timeout.Until(faults.NextDue(), now);
        if (!options.imageFile.empty() && chip.Generation() != savedGeneration)
            timeout.Until(lastChange + SaveQuietPeriod, now);
    };
    auto handle = [&](const std::vector<pollfd>& fds) {
        std::lock_guard lock(mutex);
        // The socket is expected at index 1, so it has to remain the first descriptor that prepare
        // adds.
        if (fds[1].revents & POLLIN) {
            for (int i = 0; i < ReceiveBurst; ++i) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                // MSG_TRUNC reports the real size of an oversized datagram.
                const ssize_t n = ::recvfrom(fd, receiveBuffer.data(), receiveBuffer.size(), MSG_TRUNC,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                // The socket does not block, so a negative result normally means that the queue is
                // empty. An empty datagram gives 0 and is still passed on, to be counted as
                // malformed.
                if (n < 0)
                    break;
                // With MSG_TRUNC the returned size can exceed the buffer, so it is capped before
                // it serves as a length.
                Receive(receiveBuffer.data(), std::min(static_cast<size_t>(n), receiveBuffer.size()), from);
            }
        }
        const auto now = Clock::now();
        // Runs after receiving, so a reply that is already due goes out in the same round.
        faults.SendDue(now, send);
        NoteChanges();
        // Each new change moves lastChange, so a programming run with pauses under 250 ms is saved
        // once at its end and not page by page.
        if (!options.imageFile.empty() && chip.Generation() != savedGeneration && now - lastChange >= SaveQuietPeriod) {
            std::string error;
            if (!SaveLocked(&error))
                Log("image not saved: " + error);
        }
    };
    RunPollLoop(wake, stop, prepare, handle);
}

void DeviceSimulator::State::Receive(const uint8_t* data, size_t size, const sockaddr_in& from)
{
    ++counters.datagrams;
    const LinkFaults::Draws draws = faults.Draw();
    if (options.recordPackets)
        recorded.emplace_back(data, data + size);
    if (silent)
        return;
    if (faults.LoseRequest(draws)) {
        Log("rx " + std::to_string(size) + " bytes: dropped on the way in");
        return;
    }
    std::vector<DeviceProtocol::Datagram> replies = protocol.Handle(data, size);
    // What the chip did is in the file before the device answers: a device
    // killed after its answer keeps it.
    WriteThrough();
    for (std::vector<uint8_t>& reply : replies)
        faults.Reply(std::move(reply), from, draws, send);
}

void DeviceSimulator::State::Send(const std::vector<uint8_t>& bytes, const sockaddr_in& to)
{
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void DeviceSimulator::State::WriteThrough()
{
    const std::vector<uint32_t> pages = protocol.Chip().TakeChangedPages();
    std::string error;
    if (imageFd >= 0 && !pages.empty() && !WriteImagePages(imageFd, protocol.Chip().Memory(), pages, &error))
        Log("image not written: " + error);
}

void DeviceSimulator::State::OpenImage()
{
    if (imageFd >= 0)
        ::close(imageFd);
    imageFd = -1;
    std::string error;
    if (!options.imageFile.empty() && (imageFd = OpenImageForUpdate(options.imageFile, &error)) < 0)
        Log(error);
}

void DeviceSimulator::State::NoteChanges()
{
    WriteThrough();
    const uint64_t generation = protocol.Chip().Generation();
    if (generation != seenGeneration) {
        seenGeneration = generation;
        lastChange = Clock::now();
    }
}

bool DeviceSimulator::State::SaveLocked(std::string* error)
{
    const DataFlash& chip = protocol.Chip();
    if (options.imageFile.empty() || chip.Generation() == savedGeneration)
        return true;
    if (!SaveImageFile(options.imageFile, chip.Memory(), error))
        return false;
    OpenImage(); // the file that replaced it
    savedGeneration = chip.Generation();
    ++counters.imageSaves;
    Log("image saved: " + options.imageFile);
    return true;
}

bool DeviceSimulator::Running() const
{
    std::lock_guard lock(s_->mutex);
    return s_->running;
}

int DeviceSimulator::Port() const
{
    std::lock_guard lock(s_->mutex);
    return s_->port;
}

uint64_t DeviceSimulator::Violations() const
{
    std::lock_guard lock(s_->mutex);
    return s_->protocol.Counters().violations;
}

std::vector<std::string> DeviceSimulator::ViolationLog() const
{
    std::lock_guard lock(s_->mutex);
    return s_->protocol.ViolationLog();
}

DeviceStats DeviceSimulator::Stats() const
{
    std::lock_guard lock(s_->mutex);
    DeviceStats stats;
    // Each cast picks one base part of DeviceStats, so the three assignments fill separate groups
    // of counters. All are copied under one lock and belong to the same moment.
    static_cast<ProtocolCounters&>(stats) = s_->protocol.Counters();
    static_cast<TransportCounters&>(stats) = s_->counters;
    static_cast<ChipCounters&>(stats) = s_->protocol.Chip().Counters();
    return stats;
}

uint32_t DeviceSimulator::Capacity() const
{
    std::lock_guard lock(s_->mutex);
    return s_->protocol.Chip().Capacity();
}

std::vector<uint8_t> DeviceSimulator::ReadFlash(uint32_t address, size_t length) const
{
    std::lock_guard lock(s_->mutex);
    return s_->protocol.Chip().Read(address, length);
}

void DeviceSimulator::WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(s_->mutex);
    s_->protocol.Chip().Write(address, bytes);
    // Starts the quiet period for this change, as the loop does for changes that come in by
    // packet.
    s_->NoteChanges();
}

void DeviceSimulator::FillFlash(uint8_t value)
{
    // Takes no lock itself, because the overload it calls does and a second lock would deadlock.
    FillFlash([value](uint32_t) { return value; });
}

void DeviceSimulator::FillFlash(const std::function<uint8_t(uint32_t address)>& valueAt)
{
    std::lock_guard lock(s_->mutex);
    // valueAt runs with the mutex held and must not call the simulator's own methods.
    s_->protocol.Chip().Fill(valueAt);
    s_->NoteChanges();
}

std::vector<std::vector<uint8_t>> DeviceSimulator::RecordedPackets() const
{
    std::lock_guard lock(s_->mutex);
    return s_->recorded;
}

void DeviceSimulator::ClearRecordedPackets()
{
    std::lock_guard lock(s_->mutex);
    s_->recorded.clear();
}

void DeviceSimulator::SetSilent(bool silent)
{
    std::lock_guard lock(s_->mutex);
    // Affects only datagrams received from now on; replies the faults already hold are still sent
    // when due.
    s_->silent = silent;
}

bool DeviceSimulator::SaveImage(std::string* error)
{
    std::lock_guard lock(s_->mutex);
    return s_->SaveLocked(error);
}
