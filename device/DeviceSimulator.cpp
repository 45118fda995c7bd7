#include "device/DeviceSimulator.h"

#include "device/ImageFile.h"
#include "link/Protocol.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Register block of command 128: the descriptor that opens a chip command.
constexpr size_t RegisterBlockSize = 51;
constexpr size_t TargetSelectionSize = 2;
constexpr size_t RegStartMark = 32;
constexpr size_t RegChannel = 33; // channel + 1
constexpr size_t RegCommandLength = 34;
constexpr size_t RegOpcode = 35;
constexpr size_t RegAddress = 36; // three bytes, msb first
constexpr size_t RegEndMark = 40;
constexpr uint8_t StartMark = 0x5A;
constexpr uint8_t EndMark = 0xA5;
constexpr size_t MaxCommandBytes = 8; // opcode, address, four don't-care bytes

// A write acknowledgement is the bare header.
constexpr unsigned AckLength = HeaderSize;
// The device writes the image after this long without a change.
constexpr auto SaveQuietPeriod = std::chrono::milliseconds(250);
constexpr size_t ViolationLogLimit = 100;
// Larger than any datagram, so an oversized one is seen as such.
constexpr size_t ReceiveBufferSize = 65536;

struct PendingReply {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

// One uniform number in [0, 1) from the top 53 bits, the same on every library.
double Uniform(std::mt19937_64& rng)
{
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

std::string HexBytes(const uint8_t* data, size_t size, size_t limit = 16)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < size && i < limit; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", data[i]);
        out += b;
    }
    if (size > limit)
        out += " ...";
    return out;
}

ChipSettings ChipSettingsOf(const DeviceOptions& o)
{
    ChipSettings c;
    c.chip = o.chip;
    c.unknownId[0] = o.unknownId[0];
    c.unknownId[1] = o.unknownId[1];
    c.pageMode528 = o.pageMode528;
    c.densityOverride = o.densityOverride;
    c.extraStatusBits = o.extraStatusBits;
    c.eraseBusyMs = o.eraseBusyMs;
    c.programBusyMs = o.programBusyMs;
    c.stuckEraseBlocks = o.stuckEraseBlocks;
    c.stuckProgramPages = o.stuckProgramPages;
    return c;
}

} // namespace

struct DeviceSimulator::State {
    explicit State(DeviceOptions o) : options(std::move(o)), chip(ChipSettingsOf(options)), rng(options.seed) {}

    void Log(const std::string& line) const
    {
        if (!options.verbose)
            return;
        if (options.log)
            options.log(line);
        else
            std::cout << line << std::endl;
    }

    void Record(Violation v, const std::string& what)
    {
        ++stats.violations;
        ++stats.violationsByKind[static_cast<size_t>(v)];
        if (violationLog.size() < ViolationLogLimit)
            violationLog.push_back(std::string(ViolationName(v)) + ": " + what);
    }

    void Loop();
    void Handle(const uint8_t* data, size_t size, const sockaddr_in& from);
    bool HandleWrite(const PacketHeader& h, const uint8_t* data, size_t size, std::vector<uint8_t>& reply);
    bool HandleRead(const PacketHeader& h, std::vector<uint8_t>& reply, bool& silenced);
    void HandleRegisterBlock(const uint8_t* payload);
    void Reply(std::vector<uint8_t> bytes, const sockaddr_in& to, double dropDraw, double delayDraw);
    void Send(const std::vector<uint8_t>& bytes, const sockaddr_in& to);
    void NoteChanges();
    bool SaveLocked(std::string* error);

    DeviceOptions options;
    mutable std::mutex mutex;
    DataFlash chip;
    std::mt19937_64 rng;
    DeviceStats stats;
    std::vector<std::string> violationLog;
    std::vector<std::vector<uint8_t>> recorded;
    bool silent = false;

    int openChannel = -1; // channel of the open chip command, -1 when none is open

    // The last write or read request and what it was answered, for a
    // request that comes again because its reply went missing.
    std::vector<uint8_t> lastRequest;
    std::vector<uint8_t> lastReply;
    bool lastReplySilenced = false;

    std::vector<PendingReply> pending; // ordered by due time

    bool imageLoaded = false;
    uint64_t seenGeneration = 0;
    uint64_t savedGeneration = 0;
    Clock::time_point lastChange{};

    int fd = -1;
    int wake[2]{-1, -1};
    int port = 0;
    std::atomic<bool> stop{false};
    bool running = false;
    std::thread thread;
    std::vector<uint8_t> receiveBuffer;
};

DeviceSimulator::DeviceSimulator(DeviceOptions options) : s_(std::make_unique<State>(std::move(options)))
{
    if (s_->options.verbose)
        s_->chip.SetLog([this](const std::string& line) { s_->Log(line); });
    s_->chip.SetViolationHandler([this](Violation v, const std::string& what) { s_->Record(v, what); });
}

DeviceSimulator::~DeviceSimulator()
{
    Stop();
}

bool DeviceSimulator::Start(std::string* error)
{
    State& s = *s_;
    std::lock_guard lock(s.mutex);
    if (s.running) {
        if (error)
            *error = "the device is already running";
        return false;
    }
    auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        if (s.fd >= 0)
            ::close(s.fd);
        s.fd = -1;
        return false;
    };
    if (s.options.replyMode > 3)
        return fail("reply mode must be 0 to 3");

    if (!s.imageLoaded && !s.options.imageFile.empty()) {
        std::vector<uint8_t> image;
        bool created = false;
        std::string why;
        if (!LoadImageFile(s.options.imageFile, s.chip.Capacity(), image, created, &why))
            return fail(why);
        s.chip.Load(std::move(image));
        s.seenGeneration = s.savedGeneration = s.chip.Generation();
        if (created && !SaveImageFile(s.options.imageFile, s.chip.Memory(), &why))
            return fail(why);
        s.Log(std::string(created ? "image created: " : "image loaded: ") + s.options.imageFile);
    }
    s.imageLoaded = true;

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(s.options.port));
    if (s.options.port < 0 || s.options.port > 65535)
        return fail("port " + std::to_string(s.options.port) + " is out of range");
    if (::inet_pton(AF_INET, s.options.address.c_str(), &local.sin_addr) != 1)
        return fail("not an IPv4 address: " + s.options.address);

    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0)
        return fail(std::string("cannot create a socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int bufferBytes = 1 << 20;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return fail("cannot bind to " + s.options.address + ":" + std::to_string(s.options.port) + ": " +
                    std::strerror(errno));
    socklen_t len = sizeof local;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len);
    s.port = ntohs(local.sin_port);

    if (s.wake[0] < 0 && ::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));

    s.receiveBuffer.assign(ReceiveBufferSize, 0);
    s.stop = false;
    s.running = true;
    s.thread = std::thread([&s] { s.Loop(); });
    s.Log("listening on " + s.options.address + ":" + std::to_string(s.port) + ", chip " + s.chip.Type().name +
          ", reply mode " + std::to_string(s.options.replyMode));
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
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wake[1], &byte, 1);
    s.thread.join();

    std::lock_guard lock(s.mutex);
    s.running = false;
    ::close(s.fd);
    s.fd = -1;
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    s.wake[0] = s.wake[1] = -1;
    s.pending.clear();
    s.chip.Deselect();
    s.openChannel = -1;
    s.NoteChanges();
    std::string error;
    if (!s.SaveLocked(&error))
        std::cerr << "panelmark-device: " << error << std::endl;
}

void DeviceSimulator::State::Loop()
{
    while (!stop) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex);
            const auto now = Clock::now();
            auto consider = [&](Clock::time_point when) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
                const int t = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
                timeout = timeout < 0 ? t : std::min(timeout, t);
            };
            if (!pending.empty())
                consider(pending.front().due);
            if (!options.imageFile.empty() && chip.Generation() != savedGeneration)
                consider(lastChange + SaveQuietPeriod);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (stop)
            break;

        std::lock_guard lock(mutex);
        if (fds[0].revents & POLLIN) {
            // Take what is queued, a bounded number at a time.
            for (int i = 0; i < 64; ++i) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(fd, receiveBuffer.data(), receiveBuffer.size(), MSG_TRUNC,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0)
                    break;
                // MSG_TRUNC reports the real size of an oversized datagram.
                Handle(receiveBuffer.data(), static_cast<size_t>(n), from);
            }
        }
        const auto now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            Send(pending.front().bytes, pending.front().to);
            pending.erase(pending.begin());
        }
        NoteChanges();
        if (!options.imageFile.empty() && chip.Generation() != savedGeneration && now - lastChange >= SaveQuietPeriod) {
            std::string error;
            if (!SaveLocked(&error))
                Log("image not saved: " + error);
        }
    }
}

void DeviceSimulator::State::NoteChanges()
{
    if (chip.Generation() != seenGeneration) {
        seenGeneration = chip.Generation();
        lastChange = Clock::now();
    }
}

bool DeviceSimulator::State::SaveLocked(std::string* error)
{
    if (options.imageFile.empty() || chip.Generation() == savedGeneration)
        return true;
    if (!SaveImageFile(options.imageFile, chip.Memory(), error))
        return false;
    savedGeneration = chip.Generation();
    ++stats.imageSaves;
    Log("image saved: " + options.imageFile);
    return true;
}

void DeviceSimulator::State::Send(const std::vector<uint8_t>& bytes, const sockaddr_in& to)
{
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void DeviceSimulator::State::Reply(std::vector<uint8_t> bytes, const sockaddr_in& to, double dropDraw, double delayDraw)
{
    if (dropDraw < options.dropReply) {
        ++stats.droppedReplies;
        Log("  reply dropped");
        return;
    }
    if (options.replyDelayMs > 0 && delayDraw < options.delayReply) {
        ++stats.delayedReplies;
        const auto due = Clock::now() + std::chrono::milliseconds(options.replyDelayMs);
        auto at = pending.end();
        while (at != pending.begin() && (at - 1)->due > due)
            --at;
        pending.insert(at, PendingReply{due, to, std::move(bytes)});
        return;
    }
    Send(bytes, to);
}

void DeviceSimulator::State::Handle(const uint8_t* data, size_t size, const sockaddr_in& from)
{
    ++stats.datagrams;
    // Three draws for every datagram, used or not, so a seed gives the same
    // faults to the same sequence of datagrams.
    const double dropRequestDraw = Uniform(rng);
    const double dropReplyDraw = Uniform(rng);
    const double delayDraw = Uniform(rng);
    const size_t kept = std::min(size, receiveBuffer.size());
    if (options.recordPackets)
        recorded.emplace_back(data, data + kept);
    if (silent)
        return;
    if (dropRequestDraw < options.dropRequest) {
        ++stats.droppedRequests;
        Log("rx " + HexBytes(data, kept, 4) + ": dropped");
        return;
    }
    auto malformed = [&](const char* why) {
        ++stats.malformed;
        Log("rx " + std::to_string(size) + " bytes [" + HexBytes(data, kept) + "]: ignored, " + why);
    };
    if (size < HeaderSize)
        return malformed("shorter than a header");
    if (size > PacketBufferSize)
        return malformed("longer than a packet");
    const PacketHeader h = PacketHeader::Decode(data);

    if (h.command == CMD_STATUS && !h.write) {
        if (size != HeaderSize)
            return malformed("status query with a body");
        ++stats.statusQueries;
        const unsigned length = h.length;
        if (length < StatusReplySize || length > PacketBufferSize) {
            Record(Violation::UnbuildableReply, "status query for " + std::to_string(length) + " bytes");
            return;
        }
        std::vector<uint8_t> reply(length, 0);
        PacketHeader r;
        r.command = CMD_STATUS;
        r.length = length;
        r.Encode(reply.data());
        reply[HeaderSize] = stats.lastSequence;
        Log("rx status query: last sequence " + std::to_string(stats.lastSequence));
        ++stats.statusReplies;
        return Reply(std::move(reply), from, dropReplyDraw, delayDraw);
    }

    if (h.write) {
        if (size < WriteOverhead)
            return malformed("write packet shorter than header and parameters");
        if (h.length != size)
            return malformed("length field disagrees with the datagram");
    } else {
        if (size != HeaderSize)
            return malformed("read request with a body");
        if (h.command != CMD_SERIAL_DATA && h.command != CMD_SERIAL_DATA_B)
            return malformed("no such read");
    }

    if (lastRequest.size() == size && std::equal(data, data + size, lastRequest.begin())) {
        // The same request right after itself: its reply went missing.
        ++stats.repeated;
        stats.lastSequence = h.sequence;
        Log("rx " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) + ": repeated, answered again");
        if (lastReplySilenced || lastReply.empty()) {
            ++stats.silencedReplies;
            return;
        }
        return Reply(lastReply, from, dropReplyDraw, delayDraw);
    }

    std::vector<uint8_t> reply;
    bool silenced = false;
    if (h.write) {
        if (!HandleWrite(h, data, size, reply))
            return malformed("payload size unknown to this command");
    } else if (!HandleRead(h, reply, silenced)) {
        // Nothing sensible to send; the request still counts as received.
        silenced = true;
    }
    stats.lastSequence = h.sequence;
    lastRequest.assign(data, data + size);
    lastReply = reply;
    lastReplySilenced = silenced;
    if (silenced) {
        ++stats.silencedReplies;
        return;
    }
    Reply(std::move(reply), from, dropReplyDraw, delayDraw);
}

bool DeviceSimulator::State::HandleWrite(const PacketHeader& h, const uint8_t* data, size_t size,
                                         std::vector<uint8_t>& reply)
{
    const uint8_t* payload = data + WriteOverhead;
    const size_t n = size - WriteOverhead;
    std::string what;
    if (h.command == CMD_TARGET_REGS) {
        if (n == TargetSelectionSize) {
            stats.targetId = payload[0];
            stats.targetValue = payload[1];
            ++stats.targetSelections;
            what = "target " + std::to_string(payload[0]) + " value " + std::to_string(payload[1]);
        } else if (n == RegisterBlockSize) {
            what = payload[RegStartMark] == StartMark && payload[RegEndMark] == EndMark ? "descriptor" : "release";
        } else {
            return false;
        }
    } else if (h.command == CMD_SERIAL_DATA) {
        what = std::to_string(n) + " data bits";
    } else {
        what = std::to_string(n) + " payload bytes";
    }
    ++stats.writes;
    Log("rx write " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) + ": " + what);

    if (h.command == CMD_TARGET_REGS && n == RegisterBlockSize) {
        HandleRegisterBlock(payload);
    } else if (h.command == CMD_SERIAL_DATA && n > 0) {
        if (openChannel < 0)
            Record(Violation::SerialDataWithoutCommand, std::to_string(n) + " bits written");
        else if (openChannel == options.flashChannel)
            chip.ClockIn(payload, n);
    }

    PacketHeader ack;
    ack.command = h.command;
    ack.sequence = h.sequence;
    ack.replyMode = static_cast<uint8_t>(options.replyMode);
    ack.length = AckLength;
    reply.assign(AckLength, 0);
    ack.Encode(reply.data());
    ++stats.acks;
    return true;
}

void DeviceSimulator::State::HandleRegisterBlock(const uint8_t* payload)
{
    const bool opens = payload[RegStartMark] == StartMark && payload[RegEndMark] == EndMark;
    if (openChannel == options.flashChannel)
        chip.Deselect();
    if (!opens) {
        openChannel = -1;
        return;
    }
    openChannel = payload[RegChannel] - 1;
    size_t count = payload[RegCommandLength];
    if (count > MaxCommandBytes) {
        Log("  command length " + std::to_string(count) + " cut to " + std::to_string(MaxCommandBytes));
        count = MaxCommandBytes;
    }
    // Opcode and address come from the block; the don't-care bytes are zero.
    uint8_t command[MaxCommandBytes]{};
    for (size_t i = 0; i < 4; ++i)
        command[i] = payload[RegOpcode + i];
    ++stats.chipCommands;
    if (openChannel != options.flashChannel) {
        Log("  command " + HexBytes(command, count) + " on channel " + std::to_string(openChannel) + ": nothing there");
        return;
    }
    chip.Select(command, count);
}

bool DeviceSimulator::State::HandleRead(const PacketHeader& h, std::vector<uint8_t>& reply, bool& silenced)
{
    ++stats.reads;
    const size_t offset = ReplyDataOffset(h.command, options.replyMode);
    const size_t length = h.length;
    if (length < offset || length > PacketBufferSize) {
        Record(Violation::UnbuildableReply, "read " + std::to_string(h.command) + " for " + std::to_string(length) +
                                                " bytes, data start at " + std::to_string(offset));
        Log("rx read " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) + ": cannot answer " +
            std::to_string(length) + " bytes");
        return false;
    }
    const size_t bits = length - offset;
    Log("rx read " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) + ": " + std::to_string(bits) +
        " data bits");
    reply.assign(length, 0);
    PacketHeader r;
    r.command = h.command;
    r.sequence = h.sequence;
    r.replyMode = static_cast<uint8_t>(options.replyMode);
    r.length = static_cast<unsigned>(length);
    r.Encode(reply.data());
    if (bits == 0)
        return true;
    if (openChannel < 0) {
        Record(Violation::SerialDataWithoutCommand, std::to_string(bits) + " bits read");
    } else if (openChannel == options.flashChannel) {
        if (chip.Selected() && chip.Opcode() == AT45_PAGE_READ && !options.silentReadPages.empty()) {
            const uint32_t address = chip.Address() & (chip.Capacity() - 1);
            if (options.silentReadPages.count(address - address % AT45_PAGE_SIZE)) {
                silenced = true;
                Log("  page read reply held back");
            }
        }
        chip.ClockOut(reply.data() + offset, bits);
    }
    ++stats.readReplies;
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
    return s_->stats.violations;
}

std::vector<std::string> DeviceSimulator::ViolationLog() const
{
    std::lock_guard lock(s_->mutex);
    return s_->violationLog;
}

DeviceStats DeviceSimulator::Stats() const
{
    std::lock_guard lock(s_->mutex);
    DeviceStats stats = s_->stats;
    const ChipCounters& c = s_->chip.Counters();
    stats.opcodes = c.opcodes;
    stats.erases = c.erases;
    stats.programs = c.programs;
    stats.pageReads = c.pageReads;
    return stats;
}

uint32_t DeviceSimulator::Capacity() const
{
    std::lock_guard lock(s_->mutex);
    return s_->chip.Capacity();
}

std::vector<uint8_t> DeviceSimulator::ReadFlash(uint32_t address, size_t length) const
{
    std::lock_guard lock(s_->mutex);
    return s_->chip.Read(address, length);
}

void DeviceSimulator::WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(s_->mutex);
    s_->chip.Write(address, bytes);
    s_->NoteChanges();
}

void DeviceSimulator::FillFlash(uint8_t value)
{
    FillFlash([value](uint32_t) { return value; });
}

void DeviceSimulator::FillFlash(const std::function<uint8_t(uint32_t address)>& valueAt)
{
    std::lock_guard lock(s_->mutex);
    s_->chip.Fill(valueAt);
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
    s_->silent = silent;
}

bool DeviceSimulator::SaveImage(std::string* error)
{
    std::lock_guard lock(s_->mutex);
    return s_->SaveLocked(error);
}

std::string FormatStats(const DeviceStats& s)
{
    std::ostringstream out;
    out << "datagrams " << s.datagrams << ": writes " << s.writes << ", reads " << s.reads << ", status queries "
        << s.statusQueries << ", malformed " << s.malformed << "\n";
    out << "replies: acks " << s.acks << ", read replies " << s.readReplies << ", status replies " << s.statusReplies
        << ", repeated " << s.repeated << ", silenced " << s.silencedReplies << "\n";
    out << "faults: dropped requests " << s.droppedRequests << ", dropped replies " << s.droppedReplies
        << ", delayed replies " << s.delayedReplies << "\n";
    out << "chip commands " << s.chipCommands << ", by opcode:";
    char b[8];
    for (const auto& [opcode, count] : s.opcodes) {
        std::snprintf(b, sizeof b, "%02X", opcode);
        out << " " << b << " x" << count;
    }
    out << "; erases " << s.erases << ", programs " << s.programs << ", page reads " << s.pageReads << "\n";
    out << "violations " << s.violations;
    for (size_t i = 0; i < ViolationKinds; ++i)
        if (s.violationsByKind[i])
            out << "; " << ViolationName(static_cast<Violation>(i)) << ": " << s.violationsByKind[i];
    out << "\n";
    return out.str();
}
