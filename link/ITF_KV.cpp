/*
 * Exchanges numbered commands with the device over UDP, one at a time, and resends them when no
 * good reply comes. The constructor publishes the link through a global pointer, by which the
 * memory command reaches it. A write that gets no reply asks the device which sequence number it
 * took last before it is sent again; a read is simply repeated until its time is up. The mode bits
 * of a write's reply help decide where later reads find their data.
 */
#include "link/ITF_KV.h"

#include "flash/KW_RBF.h"
#include "link/Delay.h"
#include "link/TUDPSocket.h"
#include "platform/Tick.h"

#include <cstring>

ITF_KV* ITF_Instance = nullptr;

KV_RBF::KV_RBF() { Record[0] = ITF_Instance ? ITF_Instance->TargetId : 1; }

int KV_MEM::SendMemCommand(int command, const uint8_t* payload, uint16_t value, unsigned length)
{
    // The value goes low byte first: 0x1234 gives 0x34, 0x12. WriteCommand puts the target bytes
    // into its own copy of this block.
    uint8_t params[ParamBlockSize] = {1, 0, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    const int result = ITF_Instance ? ITF_Instance->WriteCommand(command, params, payload, length) : 0;
    if (command == CMD_MEM_WRITE_WAIT)
        DelayMs(MemWriteWaitPauseMs);
    return result;
}

void SendMemWrite()
{
    if (!ITF_Instance)
        return;
    const uint8_t payload[1] = {0};
    ITF_Instance->Mem->SendMemCommand(CMD_MEM_WRITE, payload, 0, 1);
}

namespace {
struct BoardRow {
    int row;
    const char* name;
    int id;
    int value;
};
// Rows not named here read "Unknown", id 0, value 0.
constexpr BoardRow NamedBoards[] = {
    {0, "IN_Board 1", 21, 3},  {1, "IN_Board 2", 23, 2},  {2, "IN_Board 3", 25, 1},  {3, "IN_Board 4", 22, 3},
    {4, "IN_Board 5", 24, 2},  {5, "IN_Board 6", 26, 1},  {6, "CPU", 1, 0},          {7, "OUT_Board 1", 41, 3},
    {8, "OUT_Board 2", 42, 2}, {9, "OUT_Board 3", 43, 1}, {10, "OUT_Board 4", 44, 3}, {11, "OUT_Board 5", 45, 2},
    {12, "OUT_Board 6", 46, 1}, {23, "IN 7", 34, 3},      {24, "IN 8", 35, 2},       {25, "IN 9", 36, 1},
};

void SetBoard(BoardEntry& entry, const char* name, int id, int value)
{
    std::memset(entry.Name, 0, sizeof entry.Name);
    // One byte is held back, so a long name is cut and still ends in a zero.
    std::strncpy(entry.Name, name, sizeof entry.Name - 1);
    entry.Id = id;
    entry.Value = value;
}
} // namespace

ITF_KV::ITF_KV(const std::string& address, int port)
{
    // The order matters: the helpers read the global pointer, and SelectTarget needs the open
    // socket, the filled board table and, when replies fail, the calibrated delay.
    ITF_Instance = this;
    CalibrateDelay();
    OpenLink(address, port);
    Rbf = new KV_RBF;
    FlashEngine = new KW_RBF;
    Flash = new KV_FLASH;
    Mem = new KV_MEM;
    ExchangeFailed = 1;
    FillBoardTable();
    SelectTarget(0);
}

ITF_KV::~ITF_KV()
{
    delete Mem;
    delete Rbf;
    delete FlashEngine;
    delete Flash;
    CloseLink();
    // Nothing may reach a destroyed link through the global pointer.
    if (ITF_Instance == this)
        ITF_Instance = nullptr;
}

void ITF_KV::OpenLink(const std::string& address, int port)
{
    Socket = new TUDPSocket(address, port);
    if (Socket->Handle == -1)
        NoLink = 1;
}

void ITF_KV::CloseLink()
{
    delete Socket;
    Socket = nullptr;
}

void ITF_KV::FillBoardTable()
{
    for (auto& entry : Boards)
        SetBoard(entry, "Unknown", 0, 0);
    for (const auto& row : NamedBoards)
        SetBoard(Boards[row.row], row.name, row.id, row.value);
}

int ITF_KV::FindBoard(int id) const
{
    for (int i = 0; i < BoardCount; ++i)
        if (Boards[i].Id == id)
            return i;
    return -1;
}

int ITF_KV::SelectTarget(uint8_t board)
{
    // Board 20 becomes id 21, found in row 0 with value 3; an id without a row gets value 0. Both
    // are stored before the write, so they stay in force even if it fails.
    TargetId = static_cast<uint8_t>(board + 1);
    const int row = FindBoard(TargetId);
    TargetValue = row >= 0 ? static_cast<uint8_t>(Boards[row].Value & 0xFF) : 0;
    const uint8_t payload[2] = {TargetId, TargetValue};
    return WriteCommand(CMD_TARGET_REGS, nullptr, payload, sizeof payload);
}

void ITF_KV::AdvanceSequence()
{
    ++Sequence;
    if (Sequence > SequenceMask)
        Sequence = 0;
}

int ITF_KV::FailWrite()
{
    ExchangeFailed = 1;
    ++WriteFailures;
    return 0;
}

int ITF_KV::FailRead()
{
    ExchangeFailed = 1;
    ++ReadFailures;
    return 0;
}

int ITF_KV::WriteCommand(int command, const uint8_t* params, const uint8_t* payload, unsigned length)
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
    // Written after the caller's block, which would otherwise overwrite them. Id 21 (0x15) has the
    // complement 0xEA.
    packet[HeaderSize + ParamTargetComplement] = static_cast<uint8_t>(~TargetId);
    packet[HeaderSize + ParamTargetId] = TargetId;

    ExchangeFailed = 0;
    // A payload that does not fit the packet buffer is refused, never cut.
    if (total > PacketBufferSize || (length != 0 && !payload))
        return FailWrite();
    if (payload && length != 0)
        std::memcpy(packet + WriteOverhead, payload, length);

    // Each sending carries the same sequence number, so the status query can recognise any of
    // them. An answer with another number leads to a new sending, up to MaxSendings; no status
    // answer at all ends the write at once.
    for (int attempt = 0;;) {
        if (NoLink)
            return FailWrite();
        Socket->Send(packet, static_cast<int>(header.length));
        uint8_t reply[PacketBufferSize] = {};
        const int n = Socket->Receive(reply, sizeof reply);
        if (n >= static_cast<int>(HeaderSize) && reply[0] == static_cast<uint8_t>(command)) {
            // ReadCommand uses this mode to find its data. A write confirmed only by the status
            // query leaves the old mode in place.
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

// Returns 1 when the device names the current sequence number, 0 when it names another or there is
// no link, and -1 when no valid status reply came in time.
int ITF_KV::QueryLastSequence()
{
    if (NoLink)
        return 0;
    static constexpr uint8_t query[HeaderSize] = {CMD_STATUS, 0, StatusReplySize, 0};
    const uint32_t start = TickCount();
    while (TicksSince(start) < StatusLimitMs) {
        Socket->Send(query, sizeof query);
        uint8_t reply[PacketBufferSize];
        const int n = Socket->Receive(reply, sizeof reply);
        if (n == static_cast<int>(StatusReplySize) && reply[0] == CMD_STATUS) {
            if (reply[4] == Sequence) {
                ++RecoveredWrites;
                return 1;
            }
            return 0;
        }
        DelayMs(PollPauseMs);
    }
    return -1;
}

int ITF_KV::ReadCommand(int command, uint8_t* out, int length)
{
    // Nothing to read: this returns before a sequence number is used or a failure counted.
    if (!out || length == 0)
        return 0;
    AdvanceSequence();
    const size_t dataOffset = ReplyDataOffset(command, ReplyMode, Reply136Extra);
    const size_t expected = dataOffset + static_cast<size_t>(length);

    PacketHeader header;
    header.command = static_cast<uint8_t>(command);
    header.sequence = Sequence;
    // A read announces the length of the whole reply it expects, not that of the request.
    header.length = static_cast<unsigned>(expected) & LengthMask;
    uint8_t request[HeaderSize];
    header.Encode(request);

    ExchangeFailed = 0;
    // A reply that would not fit the receive buffer is refused.
    if (length < 0 || expected > PacketBufferSize)
        return FailRead();
    const uint32_t start = TickCount();
    for (;;) {
        if (NoLink)
            return FailRead();
        Socket->Send(request, sizeof request);
        uint8_t reply[PacketBufferSize];
        const int n = Socket->Receive(reply, sizeof reply);
        // The size must match exactly, because the data is copied from a fixed offset for its full
        // length.
        if (n == static_cast<int>(expected) && reply[0] == static_cast<uint8_t>(command)) {
            std::memcpy(out, reply + dataOffset, static_cast<size_t>(length));
            return 1;
        }
        DelayMs(PollPauseMs);
        // Checked after the try, so with a link the request goes out at least once.
        if (TicksSince(start) >= ReadLimitMs)
            return FailRead();
    }
}
