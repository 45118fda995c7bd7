#include "link/UdpCommandLink.h"

#include "link/Delay.h"
#include "link/DeviceSocket.h"
#include "platform/Tick.h"

#include <cstring>

UdpCommandLink* ITF_Instance = nullptr;

int KV_MEM::SendMemCommand(int command, const uint8_t* payload, uint16_t value, unsigned length)
{
    uint8_t params[ParamBlockSize] = {1, 0, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    const int result = link_.WriteCommand(command, params, payload, length);
    if (command == CMD_MEM_WRITE_WAIT)
        link_.Pause(MemWriteWaitPauseMs);
    return result;
}

namespace
{
struct BoardRow {
    int row;
    const char* name;
    int id;
    int value;
};
// Rows not named here read "Unknown", id 0, value 0.
constexpr BoardRow NamedBoards[] = {
    {0, "IN_Board 1", 21, 3},   {1, "IN_Board 2", 23, 2},  {2, "IN_Board 3", 25, 1},   {3, "IN_Board 4", 22, 3},
    {4, "IN_Board 5", 24, 2},   {5, "IN_Board 6", 26, 1},  {6, "CPU", 1, 0},           {7, "OUT_Board 1", 41, 3},
    {8, "OUT_Board 2", 42, 2},  {9, "OUT_Board 3", 43, 1}, {10, "OUT_Board 4", 44, 3}, {11, "OUT_Board 5", 45, 2},
    {12, "OUT_Board 6", 46, 1}, {23, "IN 7", 34, 3},       {24, "IN 8", 35, 2},        {25, "IN 9", 36, 1},
};

void SetBoard(BoardEntry& entry, const char* name, int id, int value)
{
    std::memset(entry.Name, 0, sizeof entry.Name);
    std::strncpy(entry.Name, name, sizeof entry.Name - 1);
    entry.Id = id;
    entry.Value = value;
}
} // namespace

UdpCommandLink::UdpCommandLink(const std::string& address, int port, LinkTiming timing) : Timing(timing)
{
    ITF_Instance = this;
    if (Timing == LinkTiming::Calibrated)
        CalibrateDelay();
    OpenLink(address, port);
    Rbf = new KV_RBF(targetId_);
    Flash = new KV_FLASH;
    Mem = new KV_MEM(*this);
    ExchangeFailed = 1;
    FillBoardTable();
    SelectTarget(0);
}

UdpCommandLink::~UdpCommandLink()
{
    delete Mem;
    delete Rbf;
    delete Flash;
    CloseLink();
    // Nothing may reach a destroyed link through the global pointer.
    if (ITF_Instance == this)
        ITF_Instance = nullptr;
}

void UdpCommandLink::OpenLink(const std::string& address, int port)
{
    Socket = new DeviceSocket(address, port);
    if (Socket->Handle == -1)
        NoLink = 1;
}

void UdpCommandLink::CloseLink()
{
    delete Socket;
    Socket = nullptr;
}

void UdpCommandLink::Pause(int ms)
{
    if (Timing == LinkTiming::Calibrated)
        DelayMs(ms);
    else
        SleepMs(ms);
}

void UdpCommandLink::FillBoardTable()
{
    for (auto& entry : Boards)
        SetBoard(entry, "Unknown", 0, 0);
    for (const auto& row : NamedBoards)
        SetBoard(Boards[row.row], row.name, row.id, row.value);
}

int UdpCommandLink::FindBoard(int id) const
{
    for (int i = 0; i < BoardCount; ++i)
        if (Boards[i].Id == id)
            return i;
    return -1;
}

int UdpCommandLink::SelectTarget(uint8_t board)
{
    targetId_ = static_cast<uint8_t>(board + 1);
    const int row = FindBoard(targetId_);
    targetValue_ = row >= 0 ? static_cast<uint8_t>(Boards[row].Value & 0xFF) : 0;
    const uint8_t payload[2] = {targetId_, targetValue_};
    return WriteCommand(CMD_TARGET_REGS, nullptr, payload, sizeof payload);
}

void UdpCommandLink::ForgetDevice()
{
    echo_ = SequenceEcho::Unknown;
    echoes_ = 0;
    ReplyMode = 0;
    lastRead_ = {};
    lastReadRepeated_ = false;
}

int UdpCommandLink::SendMemWrite()
{
    const uint8_t payload[1] = {0};
    return Mem->SendMemCommand(CMD_MEM_WRITE, payload, 0, 1);
}

void UdpCommandLink::AdvanceSequence()
{
    ++Sequence;
    if (Sequence > SequenceMask)
        Sequence = 0;
}

int UdpCommandLink::FailWrite()
{
    ExchangeFailed = 1;
    ++WriteFailures;
    return 0;
}

int UdpCommandLink::FailRead()
{
    ExchangeFailed = 1;
    ++ReadFailures;
    return 0;
}

// A device that has echoed the number is trusted to do so: a reply with
// another one answers some earlier request.
bool UdpCommandLink::SequenceMatches(const uint8_t* reply) const
{
    return echo_ != SequenceEcho::Seen || (reply[1] & SequenceMask) == Sequence;
}

void UdpCommandLink::NoteEcho(const uint8_t* reply)
{
    if (echo_ != SequenceEcho::Unknown)
        return;
    if ((reply[1] & SequenceMask) != Sequence)
        echo_ = SequenceEcho::Absent;
    else if (++echoes_ >= EchoesToTrust)
        echo_ = SequenceEcho::Seen;
}

// A datagram that answers nothing waited for. One that looks like the last
// read's reply once more means that reply came twice.
void UdpCommandLink::Dropped(const uint8_t* datagram, int length)
{
    ++DroppedDatagrams;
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
        const int n = Socket->TakeQueued(datagram, sizeof datagram);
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
        const int n = Socket->Receive(reply, PacketBufferSize, limit);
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
    AdvanceSequence();
    uint8_t packet[PacketBufferSize] = {};
    const size_t total = WriteOverhead + length;

    PacketHeader header;
    header.command = static_cast<uint8_t>(command);
    header.sequence = Sequence;
    header.write = true;
    header.length = static_cast<unsigned>(total) & LengthMask;
    header.Encode(packet);
    if (params)
        std::memcpy(packet + HeaderSize, params, ParamBlockSize);
    packet[HeaderSize + ParamTargetComplement] = static_cast<uint8_t>(~targetId_);
    packet[HeaderSize + ParamTargetId] = targetId_;

    ExchangeFailed = 0;
    // A payload that does not fit the packet buffer is refused, never cut.
    if (total > PacketBufferSize || (length != 0 && !payload))
        return FailWrite();
    if (payload && length != 0)
        std::memcpy(packet + WriteOverhead, payload, length);

    const auto acknowledges = [&](const uint8_t* reply, int n) {
        return n >= static_cast<int>(HeaderSize) && reply[0] == static_cast<uint8_t>(command) && SequenceMatches(reply);
    };
    for (int attempt = 0;;) {
        if (Unusable())
            return FailWrite();
        if (attempt == 0)
            DropQueued();
        Socket->Send(packet, static_cast<int>(header.length));
        uint8_t reply[PacketBufferSize] = {};
        if (ReceiveMatching(reply, acknowledges) > 0) {
            NoteEcho(reply);
            ReplyMode = (reply[1] & ReplyModeMask) >> ReplyModeShift;
            return 1;
        }
        const int confirmed = QueryLastSequence();
        if (confirmed == 1)
            return 1;
        if (confirmed == -1 || ++attempt >= MaxSendings)
            return FailWrite();
    }
}

int UdpCommandLink::QueryLastSequence()
{
    if (Unusable())
        return 0;
    const uint32_t start = TickCount();
    while (TicksSince(start) < StatusLimitMs) {
        DropQueued();
        Socket->Send(StatusQuery, sizeof StatusQuery);
        uint8_t reply[PacketBufferSize];
        if (ReceiveMatching(reply, IsStatusReply) > 0) {
            if (reply[4] == Sequence) {
                ++RecoveredWrites;
                return 1;
            }
            return 0;
        }
        Pause(PollPauseMs);
    }
    return -1;
}

int UdpCommandLink::ReadCommand(int command, uint8_t* out, int length)
{
    if (!out || length == 0)
        return 0;
    AdvanceSequence();
    const size_t dataOffset = ReplyDataOffset(command, ReplyMode, Reply136Extra);
    const size_t expected = dataOffset + static_cast<size_t>(length);

    PacketHeader header;
    header.command = static_cast<uint8_t>(command);
    header.sequence = Sequence;
    header.length = static_cast<unsigned>(expected) & LengthMask;
    uint8_t request[HeaderSize];
    header.Encode(request);

    ExchangeFailed = 0;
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
            lastRead_ = {header.command, expected, Sequence};
            lastReadRepeated_ = false;
        } else {
            ++ResentReads;
            lastReadRepeated_ = true;
        }
        Socket->Send(request, sizeof request);
        ++sendings;
        uint8_t reply[PacketBufferSize];
        if (ReceiveMatching(reply, answers) > 0) {
            NoteEcho(reply);
            std::memcpy(out, reply + dataOffset, static_cast<size_t>(length));
            return 1;
        }
        Pause(PollPauseMs);
        if (TicksSince(start) >= ReadLimitMs)
            return FailRead();
    }
}
