#include "link/UdpCommandLink.h"

#include "link/DeviceSocket.h"
#include "platform/Tick.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace
{
// Sleeps `ms` milliseconds on the monotonic clock; n <= 0 returns at once.
// An absolute deadline: a signal that interrupts the sleep does not stretch it.
void SleepMs(int ms)
{
    if (ms <= 0)
        return;
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    const long nanos = due.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
    due.tv_sec += ms / 1000 + nanos / 1000000000L;
    due.tv_nsec = nanos % 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}
} // namespace

UdpCommandLink::UdpCommandLink(const std::string& address, int port, Opening opening)
    : UdpCommandLink(std::make_unique<DeviceSocket>(address, port), opening)
{
}

UdpCommandLink::UdpCommandLink(std::unique_ptr<DeviceChannel> channel, Opening opening)
    : socket_(std::move(channel)), lastAnswer_(TickCount())
{
    if (opening == Opening::SelectsTarget)
        SelectTarget();
}

UdpCommandLink::~UdpCommandLink() = default;

bool UdpCommandLink::IsOpen() const
{
    return socket_->IsOpen();
}

void UdpCommandLink::Pause(int ms)
{
    SleepMs(ms);
}

int UdpCommandLink::SelectTarget()
{
    // Acknowledged, never settled by the status query (see the class).
    const uint8_t payload[2] = {TargetBoardId, TargetBoardValue};
    const int result = SendWrite(CMD_TARGET_REGS, nullptr, payload, sizeof payload, false);
    if (result == 1)
        targetInDoubt_ = false;
    return result;
}

void UdpCommandLink::ForgetDevice()
{
    echo_ = SequenceEcho::Unknown;
    echoes_ = 0;
    misses_ = 0;
    replyMode_ = 0;
    lastRead_ = {};
    lastReadRepeated_ = false;
}

int UdpCommandLink::SendMemWrite()
{
    // Parameter block [1, 0, value lo, value hi, 0...] with value 0.
    const uint8_t params[ParamBlockSize] = {1, 0, 0, 0};
    const uint8_t payload[1] = {0};
    return WriteCommand(CMD_MEM_WRITE, params, payload, sizeof payload);
}

void UdpCommandLink::AdvanceSequence()
{
    ++sequence_;
    if (sequence_ > SequenceMask)
        sequence_ = 0;
}

int UdpCommandLink::FailWrite()
{
    ++counters_.writeFailures;
    return 0;
}

int UdpCommandLink::FailRead()
{
    ++counters_.readFailures;
    return 0;
}

// A device that has echoed the number is trusted to do so: a reply with
// another one answers some earlier request.
bool UdpCommandLink::SequenceMatches(const uint8_t* reply) const
{
    return echo_ != SequenceEcho::Seen || (reply[1] & SequenceMask) == sequence_;
}

void UdpCommandLink::NoteEcho(const uint8_t* reply)
{
    if (echo_ != SequenceEcho::Unknown)
        return;
    if ((reply[1] & SequenceMask) == sequence_) {
        misses_ = 0;
        if (++echoes_ >= EchoesToTrust)
            echo_ = SequenceEcho::Seen;
    } else {
        echoes_ = 0;
        if (++misses_ >= EchoesToTrust)
            echo_ = SequenceEcho::Absent;
    }
}

// A datagram that answers nothing waited for. One that looks like the last
// read's reply once more means that reply came twice.
void UdpCommandLink::Dropped(const uint8_t* datagram, int length)
{
    ++counters_.staleDatagrams;
    if (length > 0 && static_cast<size_t>(length) == lastRead_.length && datagram[0] == lastRead_.command &&
        (echo_ != SequenceEcho::Seen || (datagram[1] & SequenceMask) == lastRead_.sequence))
        lastReadRepeated_ = true;
}

// Reads and drops everything already queued: none of it can answer a request
// not yet sent. The socket's queue is finite; the bound only guards against a
// socket that keeps failing.
void UdpCommandLink::DropQueued()
{
    uint8_t datagram[PacketBufferSize];
    for (int i = 0; i < MaxQueuedDrops; ++i) {
        const int n = socket_->TakeQueued(datagram, sizeof datagram);
        if (n == 0)
            return;
        Dropped(datagram, n);
    }
}

// Waits one receive window for a datagram that `match` accepts, dropping the
// others: its length, or 0 when the window passed without one.
template <typename Match> int UdpCommandLink::ReceiveMatching(uint8_t* reply, Match match)
{
    const uint32_t start = TickCount();
    uint32_t limit = DeviceSocket::ReceiveLimitMs;
    for (;;) {
        const int n = socket_->Receive(reply, PacketBufferSize, limit);
        if (n == 0)
            return 0;
        if (n > 0 && match(reply, n))
            return n;
        Dropped(reply, n);
        const uint32_t elapsed = TicksSince(start);
        if (elapsed >= DeviceSocket::ReceiveLimitMs)
            return 0;
        limit = DeviceSocket::ReceiveLimitMs - elapsed;
    }
}

int UdpCommandLink::WriteCommand(int command, const uint8_t* params, const uint8_t* payload, unsigned length)
{
    if (targetInDoubt_ && !Unusable() && SelectTarget() != 1) {
        lastWriteMissed_ = true; // not sent: it could reach a chip with no target
        return FailWrite();
    }
    return SendWrite(command, params, payload, length);
}

int UdpCommandLink::WriteAsItIs(int command, const uint8_t* params, const uint8_t* payload, unsigned length)
{
    return SendWrite(command, params, payload, length);
}

int UdpCommandLink::SendWrite(int command, const uint8_t* params, const uint8_t* payload, unsigned length,
                              bool settledByStatus)
{
    lastWriteMissed_ = false;
    AdvanceSequence();
    uint8_t packet[PacketBufferSize] = {};
    const size_t total = WriteOverhead + length;

    PacketHeader header;
    header.command = static_cast<uint8_t>(command);
    header.sequence = sequence_;
    header.write = true;
    header.length = static_cast<unsigned>(total) & LengthMask;
    header.Encode(packet);
    if (params)
        std::memcpy(packet + HeaderSize, params, ParamBlockSize);
    packet[HeaderSize + ParamTargetComplement] = static_cast<uint8_t>(~TargetBoardId);
    packet[HeaderSize + ParamTargetId] = TargetBoardId;

    // A payload that does not fit the packet buffer is refused, never cut.
    if (total > PacketBufferSize || (length != 0 && !payload)) {
        lastWriteMissed_ = true;
        return FailWrite();
    }
    if (payload && length != 0)
        std::memcpy(packet + WriteOverhead, payload, length);

    const auto acknowledges = [&](const uint8_t* reply, int n) {
        return n >= static_cast<int>(HeaderSize) && reply[0] == static_cast<uint8_t>(command) && SequenceMatches(reply);
    };
    for (int attempt = 0;;) {
        if (Unusable()) {
            lastWriteMissed_ = attempt == 0; // not sent at all
            return FailWrite();
        }
        if (attempt == 0)
            DropQueued();
        socket_->Send(packet, static_cast<int>(header.length));
        uint8_t reply[PacketBufferSize] = {};
        if (ReceiveMatching(reply, acknowledges) > 0) {
            lastAnswer_ = TickCount();
            NoteEcho(reply);
            replyMode_ = (reply[1] & ReplyModeMask) >> ReplyModeShift;
            return 1;
        }
        // The status query settles it (or, `settledByStatus` false, says the
        // device is there to send it again); a device silent to it too may be
        // one that restarts, and has no target.
        uint8_t last = 0;
        if (Unusable())
            return FailWrite();
        const bool answered = AskLastSequence(last);
        if (answered && last == sequence_ && settledByStatus) {
            ++counters_.recoveredWrites;
            return 1;
        }
        if (!answered || ++attempt >= MaxSendings) {
            targetInDoubt_ = true;
            lastWriteMissed_ = answered && last != sequence_;
            return FailWrite();
        }
    }
}

bool UdpCommandLink::AskLastSequence(uint8_t& last)
{
    DropQueued();
    socket_->Send(StatusQuery, sizeof StatusQuery);
    uint8_t reply[PacketBufferSize];
    if (ReceiveMatching(reply, IsStatusReply) <= 0)
        return false;
    lastAnswer_ = TickCount();
    last = reply[4];
    return true;
}

int UdpCommandLink::QueryLastSequence()
{
    if (Unusable())
        return 0;
    const uint32_t start = TickCount();
    while (TicksSince(start) < StatusLimitMs) {
        uint8_t last = 0;
        if (AskLastSequence(last)) {
            if (last != sequence_)
                return 0;
            ++counters_.recoveredWrites;
            return 1;
        }
        Pause(PollPauseMs);
    }
    return -1;
}

int UdpCommandLink::ReadCommand(int command, uint8_t* out, int length)
{
    if (!out || length == 0)
        return 0;
    if (targetInDoubt_ && !Unusable() && SelectTarget() != 1)
        return FailRead(); // not sent: it could clock a chip with no target
    return SendRead(command, out, length);
}

int UdpCommandLink::SendRead(int command, uint8_t* out, int length)
{
    AdvanceSequence();
    const size_t dataOffset = ReplyDataOffset(command, replyMode_);
    const size_t expected = dataOffset + static_cast<size_t>(length);

    PacketHeader header;
    header.command = static_cast<uint8_t>(command);
    header.sequence = sequence_;
    header.length = static_cast<unsigned>(expected) & LengthMask;
    uint8_t request[HeaderSize];
    header.Encode(request);

    // A reply that would not fit the receive buffer is refused.
    if (length < 0 || expected > PacketBufferSize)
        return FailRead();
    const uint32_t start = TickCount();
    const auto answers = [&](const uint8_t* reply, int n) {
        return n == static_cast<int>(expected) && reply[0] == static_cast<uint8_t>(command) && SequenceMatches(reply);
    };
    for (int sendings = 0;;) {
        if (Unusable())
            return FailRead();
        if (sendings == 0) {
            DropQueued();
            lastRead_ = {header.command, expected, sequence_};
            lastReadRepeated_ = false;
        } else {
            ++counters_.resentReads;
            lastReadRepeated_ = true;
        }
        socket_->Send(request, sizeof request);
        ++sendings;
        uint8_t reply[PacketBufferSize];
        if (ReceiveMatching(reply, answers) > 0) {
            lastAnswer_ = TickCount();
            NoteEcho(reply);
            std::memcpy(out, reply + dataOffset, static_cast<size_t>(length));
            return 1;
        }
        // Sent again only to a device that answers a status query: one
        // silent to it too may be one that restarts, and has no target.
        Pause(PollPauseMs);
        uint8_t last = 0;
        if (Unusable())
            return FailRead();
        if (TicksSince(start) >= ReadLimitMs || !AskLastSequence(last)) {
            targetInDoubt_ = true;
            return FailRead();
        }
    }
}
