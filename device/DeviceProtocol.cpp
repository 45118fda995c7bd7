#include "device/DeviceProtocol.h"

#include <algorithm>
#include <cstdio>

namespace
{

// Register block of command 128: the descriptor that opens a chip command.
constexpr size_t RegisterBlockSize = 51;
// The payload size alone tells the two forms of command 128 apart: 2 bytes select a target, 51 are
// a register block, and HandleWrite rejects other sizes.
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
static_assert(RegAddress == RegOpcode + 1);

// A write acknowledgement is the bare header.
constexpr unsigned AckLength = HeaderSize;
// Only the stored texts stop here, which bounds their memory in a long run; the counters in Record
// keep rising.
constexpr size_t ViolationLogLimit = 100;

std::string HexBytes(const uint8_t* data, size_t size, size_t limit = 16)
{
    std::string out;
    // Room for a space, two hex digits and the terminator.
    char b[4];
    for (size_t i = 0; i < size && i < limit; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", data[i]);
        out += b;
    }
    if (size > limit)
        out += " ...";
    return out;
}

// Reads up to offset 40, so the caller must have checked for a full register block. A block
// without both marks is taken as a release.
bool OpensCommand(const uint8_t* block)
{
    return block[RegStartMark] == StartMark && block[RegEndMark] == EndMark;
}

// What a write of `n` payload bytes carries, for the log.
std::string WriteText(uint8_t command, const uint8_t* payload, size_t n)
{
    // Both callers pass command 128 only with one of its two valid sizes, so what is not a
    // selection here is a full register block.
    if (command == CMD_TARGET_REGS) {
        if (n == TargetSelectionSize)
            return "target " + std::to_string(payload[0]) + " value " + std::to_string(payload[1]);
        return OpensCommand(payload) ? "descriptor" : "release";
    }
    if (command == CMD_SERIAL_DATA)
        return std::to_string(n) + " data bits";
    return std::to_string(n) + " payload bytes";
}

// One reply, moved in (a braced list would copy it).
std::vector<DeviceProtocol::Datagram> Only(DeviceProtocol::Datagram&& reply)
{
    std::vector<DeviceProtocol::Datagram> replies;
    replies.push_back(std::move(reply));
    return replies;
}

} // namespace

// settings_ is declared before chip_ and so is initialized first. chip_ has to read
// settings_.chip, because the parameter has been moved from by then.
DeviceProtocol::DeviceProtocol(ProtocolSettings settings)
    : settings_(std::move(settings)), chip_(settings_.chip), lostCommandArrivals_(settings_.lostCommands.size(), 0)
{
    chip_.SetViolationHandler([this](Violation v, const std::string& what) { Record(v, what); });
}

void DeviceProtocol::SetLog(LogFn log)
{
    log_ = std::move(log);
    if (log_)
        chip_.SetLog([this](const std::string& line) { Log(line); });
    else
        chip_.SetLog(nullptr);
}

void DeviceProtocol::Record(Violation v, const std::string& what)
{
    ++counters_.violations;
    ++counters_.violationsByKind[static_cast<size_t>(v)];
    if (violationLog_.size() < ViolationLogLimit)
        violationLog_.push_back(std::string(ViolationName(v)) + ": " + what);
    if (violationLogFn_)
        violationLogFn_(std::string(ViolationName(v)) + ": " + what);
}

// Callers return right after this, so a malformed datagram changes neither the last sequence
// number nor the repeat cache.
void DeviceProtocol::Malformed(const uint8_t* data, size_t size, const char* why)
{
    ++counters_.malformed;
    if (Logging())
        Log("rx " + std::to_string(size) + " bytes [" + HexBytes(data, size) + "]: ignored, " + why);
}

void DeviceProtocol::EndChipCommand()
{
    chip_.Deselect();
    openChannel_ = -1;
}

void DeviceProtocol::Restart()
{
    EndChipCommand();
    targetSelected_ = false;
    // These three counters mirror the processor's memory and are cleared with it, while the totals
    // go on. lostCommandArrivals_ is kept too, so a restart does not begin the count of `after`
    // and `times` anew.
    counters_.targetId = 0;
    counters_.targetValue = 0;
    counters_.lastSequence = 0;
    // An empty request matches no datagram, as Handle lets none through that is shorter than a
    // header. The first request after a restart is therefore executed even if it equals the last
    // one before.
    lastRequest_.clear();
    lastReply_.clear();
    lastReplySilenced_ = false;
}

void DeviceProtocol::RefuseWithoutTarget(const std::string& what)
{
    Record(Violation::CommandWithoutTarget, what);
    if (Logging())
        Log("  refused: no target selected");
}

std::vector<DeviceProtocol::Datagram> DeviceProtocol::Handle(const uint8_t* data, size_t size)
{
    // Must come before Decode, which reads a whole header.
    if (size < HeaderSize) {
        Malformed(data, size, "shorter than a header");
        return {};
    }
    if (size > PacketBufferSize) {
        Malformed(data, size, "longer than a packet");
        return {};
    }
    const PacketHeader h = PacketHeader::Decode(data);
    if (h.command == CMD_STATUS && !h.write)
        return HandleStatusQuery(h, data, size);

    const char* malformed = nullptr;
    if (h.write) {
        // Also protects the subtraction of WriteOverhead below, which would wrap around for a
        // shorter packet.
        if (size < WriteOverhead)
            malformed = "write packet shorter than header and parameters";
        else if (h.length != size)
            malformed = "length field disagrees with the datagram";
    } else if (size != HeaderSize) {
        malformed = "read request with a body";
    } else if (h.command != CMD_SERIAL_DATA && h.command != CMD_SERIAL_DATA_B) {
        malformed = "no such read";
    }
    if (malformed) {
        Malformed(data, size, malformed);
        return {};
    }

    // Comes before the cache and the sequence number are touched: a status query still reports the
    // earlier request, and the command sent again is not mistaken for a repeat.
    if (h.write && LoseCommand(h, data + WriteOverhead, size - WriteOverhead))
        return {};

    // The whole datagram is compared, sequence number included, so the same command under a new
    // number is executed. Only the latest request is remembered: after A, B, A the second A runs
    // again.
    if (settings_.repeatCache && lastRequest_.size() == size && std::equal(data, data + size, lastRequest_.begin())) {
        // The same request right after itself: its reply went missing.
        ++counters_.repeated;
        counters_.lastSequence = h.sequence;
        if (Logging())
            Log("rx " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) +
                ": repeated, answered again");
        // A reply that was held back stays held back when the request is repeated; otherwise
        // sending it again would undo the fault.
        if (lastReplySilenced_ || lastReply_.empty()) {
            ++counters_.silencedReplies;
            return {};
        }
        return Only(Datagram(lastReply_));
    }

    Datagram reply;
    bool silenced = false;
    if (h.write) {
        if (!HandleWrite(h, data, size, reply)) {
            Malformed(data, size, "payload size unknown to this command");
            return {};
        }
    } else if (!HandleRead(h, reply, silenced)) {
        // Nothing sensible to send; the request still counts as received.
        silenced = true;
    }
    // Set for silenced reads as well, so a status query can tell a host that its request arrived
    // although no reply came.
    counters_.lastSequence = h.sequence;
    if (settings_.repeatCache) {
        // The reply is copied here because it is moved out below.
        lastRequest_.assign(data, data + size);
        lastReply_ = reply;
        lastReplySilenced_ = silenced;
    }
    if (silenced) {
        ++counters_.silencedReplies;
        return {};
    }
    return Only(std::move(reply));
}

std::vector<DeviceProtocol::Datagram> DeviceProtocol::HandleStatusQuery(const PacketHeader& h, const uint8_t* data,
                                                                        size_t size)
{
    if (size != HeaderSize) {
        Malformed(data, size, "status query with a body");
        return {};
    }
    ++counters_.statusQueries;
    const unsigned length = h.length;
    // The requester chooses the reply length; it must hold the status fields and still fit into a
    // packet.
    if (length < StatusReplySize || length > PacketBufferSize) {
        Record(Violation::UnbuildableReply, "status query for " + std::to_string(length) + " bytes");
        return {};
    }
    Datagram reply(length, 0);
    PacketHeader r;
    r.command = CMD_STATUS;
    r.length = length;
    r.Encode(reply.data());
    reply[HeaderSize] = counters_.lastSequence;
    if (Logging())
        Log("rx status query: last sequence " + std::to_string(counters_.lastSequence));
    ++counters_.statusReplies;
    return Only(std::move(reply));
}

bool DeviceProtocol::HandleWrite(const PacketHeader& h, const uint8_t* data, size_t size, Datagram& reply)
{
    const uint8_t* payload = data + WriteOverhead;
    const size_t n = size - WriteOverhead;
    if (h.command == CMD_TARGET_REGS) {
        if (n == TargetSelectionSize) {
            // The open command keeps the chip selected: a processor that
            // selects a target meanwhile leaves the chip in the middle of it.
            if (openChannel_ >= 0) {
                const uint8_t opcode = chip_.Opcode();
                Record(Violation::SelectionWhileSelected,
                       "target " + std::to_string(payload[0]) + " while the command on channel " +
                           std::to_string(openChannel_) + " is open" +
                           (openChannel_ == settings_.flashChannel && chip_.Selected()
                                ? " (opcode 0x" + HexBytes(&opcode, 1) + ")"
                                : ""));
            }
            counters_.targetId = payload[0];
            counters_.targetValue = payload[1];
            ++counters_.targetSelections;
            targetSelected_ = true;
        } else if (n != RegisterBlockSize) {
            return false;
        }
    }
    ++counters_.writes;
    if (Logging())
        Log("rx write " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) + ": " +
            WriteText(h.command, payload, n));

    if (h.command == CMD_TARGET_REGS && n == RegisterBlockSize) {
        if (targetSelected_)
            HandleRegisterBlock(payload);
        else if (OpensCommand(payload))
            RefuseWithoutTarget("descriptor (command 128)");
        else if (Logging())
            Log("  release without a target: nothing is open to end"); // the chip is deselected since the start
    } else if (h.command == CMD_SERIAL_DATA && n > 0) {
        if (!targetSelected_)
            RefuseWithoutTarget(std::to_string(n) + " bits written (command 129)");
        else if (openChannel_ < 0)
            Record(Violation::SerialDataWithoutCommand, std::to_string(n) + " bits written");
        else if (openChannel_ == settings_.flashChannel)
            chip_.ClockIn(payload, n);
    }

    PacketHeader ack;
    ack.command = h.command;
    ack.sequence = h.sequence;
    ack.replyMode = static_cast<uint8_t>(settings_.replyMode);
    ack.length = AckLength;
    reply.assign(AckLength, 0);
    ack.Encode(reply.data());
    ++counters_.acks;
    return true;
}

bool DeviceProtocol::LoseCommand(const PacketHeader& h, const uint8_t* payload, size_t size)
{
    if (settings_.lostCommands.empty() || h.command != CMD_TARGET_REGS || size != RegisterBlockSize ||
        !OpensCommand(payload))
        return false;
    // The bytes 01 08 00 give 0x010800.
    const uint32_t address = uint32_t(payload[RegAddress]) << 16 | uint32_t(payload[RegAddress + 1]) << 8 |
                             uint32_t(payload[RegAddress + 2]);
    for (size_t i = 0; i < settings_.lostCommands.size(); ++i) {
        const ProtocolSettings::LostCommand& lost = settings_.lostCommands[i];
        if (lost.opcode != payload[RegOpcode] || lost.address != address)
            continue;
        // Each matching entry counts the arrival until one of them loses the command; entries
        // after that one do not see it.
        const unsigned arrival = ++lostCommandArrivals_[i];
        // With after = 1 and times = 2, arrivals 2 and 3 are lost and 1 and 4 get through. The
        // first test is needed because arrival == after gives a difference of 0, which would pass
        // the second.
        if (arrival > lost.after && arrival - lost.after <= lost.times) {
            ++counters_.lostCommands;
            if (Logging())
                Log("rx write " + std::to_string(h.command) + " seq " + std::to_string(h.sequence) + ": " +
                    WriteText(h.command, payload, size) + ": lost on the way");
            return true;
        }
    }
    return false;
}

void DeviceProtocol::HandleRegisterBlock(const uint8_t* payload)
{
    // Any new block, opening or release, first ends the command on the flash channel. This is
    // where a pending erase or program starts, so it must precede Select.
    if (openChannel_ == settings_.flashChannel)
        chip_.Deselect();
    if (!OpensCommand(payload)) {
        openChannel_ = -1;
        return;
    }
    // A channel byte of 16 means channel 15. A byte of 0 gives -1, the value for no open command.
    openChannel_ = payload[RegChannel] - 1;
    size_t count = payload[RegCommandLength];
    if (count > MaxCommandBytes) {
        if (Logging())
            Log("  command length " + std::to_string(count) + " cut to " + std::to_string(MaxCommandBytes));
        count = MaxCommandBytes;
    }
    // Opcode and address come from the block; the don't-care bytes are zero.
    uint8_t command[MaxCommandBytes]{};
    // Opcode and address lie in four consecutive bytes, which the static_assert above guards. Only
    // the first `count` of them reach the chip.
    for (size_t i = 0; i < 4; ++i)
        command[i] = payload[RegOpcode + i];
    ++counters_.chipCommands;
    // openChannel_ stays set for a channel without a chip, so serial data that follows is no
    // violation; reads from it return zero bits.
    if (openChannel_ != settings_.flashChannel) {
        if (Logging())
            Log("  command " + HexBytes(command, count) + " on channel " + std::to_string(openChannel_) +
                ": nothing there");
        return;
    }
    chip_.Select(command, count);
}

bool DeviceProtocol::HandleRead(const PacketHeader& h, Datagram& reply, bool& silenced)
{
    ++counters_.reads;
    const size_t offset = ReplyDataOffset(h.command, settings_.replyMode);
    const size_t length = h.length;
    const auto request = [&h] { return "rx read " + std::to_string(h.command) + " seq " + std::to_string(h.sequence); };
    // The requested length covers the whole reply, header and any padding included. Below the data
    // offset the subtraction that follows would wrap around.
    if (length < offset || length > PacketBufferSize) {
        Record(Violation::UnbuildableReply, "read " + std::to_string(h.command) + " for " + std::to_string(length) +
                                                " bytes, data start at " + std::to_string(offset));
        if (Logging())
            Log(request() + ": cannot answer " + std::to_string(length) + " bytes");
        return false;
    }
    // Each data bit takes one byte of the reply: if the data starts at byte 10, a request for 18
    // bytes clocks out 8 bits.
    const size_t bits = length - offset;
    if (Logging())
        Log(request() + ": " + std::to_string(bits) + " data bits");
    reply.assign(length, 0);
    PacketHeader r;
    r.command = h.command;
    r.sequence = h.sequence;
    r.replyMode = static_cast<uint8_t>(settings_.replyMode);
    r.length = static_cast<unsigned>(length);
    r.Encode(reply.data());
    if (bits == 0)
        return true;
    if (!targetSelected_) {
        // Answered with zero bits: no chip drives the line.
        RefuseWithoutTarget(std::to_string(bits) + " bits read (command " + std::to_string(h.command) + ")");
    } else if (openChannel_ < 0) {
        Record(Violation::SerialDataWithoutCommand, std::to_string(bits) + " bits read");
    } else if (openChannel_ == settings_.flashChannel) {
        if (chip_.Selected() && chip_.Opcode() == AT45_PAGE_READ && !settings_.silentReadPages.empty()) {
            // The mask wraps the address into the chip and relies on a capacity that is a power of
            // two. Rounding down then gives the page start: with 256-byte pages, 0x1234 becomes
            // 0x1200.
            const uint32_t address = chip_.Address() & (chip_.Capacity() - 1);
            if (settings_.silentReadPages.count(address - address % AT45_PAGE_SIZE)) {
                // ClockOut below still runs, so the chip moves on just as if the reply had been
                // sent and then lost.
                silenced = true;
                Log("  page read reply held back");
            }
        }
        chip_.ClockOut(reply.data() + offset, bits);
    }
    ++counters_.readReplies;
    return true;
}
