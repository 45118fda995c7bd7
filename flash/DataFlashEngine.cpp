#include "flash/DataFlashEngine.h"

#include "link/CommandLink.h"
#include "link/Protocol.h"
#include "platform/Tick.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr int IdWireBytes = 16;
constexpr int StatusWireBytes = 8;

// Bit-serial receives use command 150 on channels 15 and 16, 129 elsewhere.
int ReceiveCommand(int channel)
{
    return channel == 15 || channel == 16 ? CMD_SERIAL_DATA_B : CMD_SERIAL_DATA;
}

// Wire bytes carry one bit each, most significant first.
uint32_t CollectMsbFirst(const uint8_t* wire, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        if (wire[i] & 1)
            value |= 1u << (count - 1 - i);
    return value;
}

// The chip's ready bit in its status register.
constexpr uint8_t STATUS_READY = 0x80;

// The commands that leave the chip busy once deselected.
bool MakesBusy(uint8_t opcode)
{
    return opcode == OP_BLOCK_ERASE || opcode == OP_PAGE_ERASE || opcode == OP_BUFFER1_PROGRAM ||
           opcode == OP_AUTO_REWRITE_BUFFER1 || opcode == OP_AUTO_REWRITE_BUFFER2;
}

// The pause between two status reads once `typicalMs` has passed: a tenth
// of it, rounded up to whole milliseconds.
int ReadyPauseMs(uint32_t typicalMs)
{
    const int tenth = (static_cast<int>(typicalMs) + ReadyPollsPerTypical - 1) / ReadyPollsPerTypical;
    return std::max(ShortestReadyPauseMs, tenth);
}
} // namespace

DataFlashEngine::DataFlashEngine(CommandLink& link) : payload(new uint8_t[RegisterPayloadSize]()), link_(link) {}

DataFlashEngine::~DataFlashEngine()
{
    delete[] payload;
}

// A descriptor goes as every write goes; a release as it is, whatever the
// target: it must come before a selection, never after one.
bool DataFlashEngine::SendPayload(bool release)
{
    std::memcpy(payload + DescriptorOffset, descriptor, DescriptorSize);
    const auto size = static_cast<unsigned>(payloadSize);
    return (release ? link_.WriteAsItIs(CMD_TARGET_REGS, nullptr, payload, size)
                    : link_.WriteCommand(CMD_TARGET_REGS, nullptr, payload, size)) == 1;
}

bool DataFlashEngine::Ready(uint8_t status, bool idleWillDo) const
{
    return readyStatus == 0 || idleWillDo ? (status & STATUS_READY) != 0 : status == readyStatus;
}

bool DataFlashEngine::ReadyFor(int channel, uint8_t opcode)
{
    if (link_.TargetInDoubt()) {
        if (!EndOpenCommand() || link_.SelectTarget() != 1)
            return false;
    }
    return opcode == OP_READ_STATUS || !busyPending_ || WaitIdle(channel);
}

bool DataFlashEngine::EndOpenCommand()
{
    return !commandOpen_ || ReleaseBus();
}

bool DataFlashEngine::WaitIdle(int channel)
{
    if (!busyPending_)
        return true;
    return WaitReady(channel, 0, ReadyPauseMs(typical_.blockEraseMs), true);
}

bool DataFlashEngine::SendDescriptor(int channel, uint8_t opcode, uint8_t length, int32_t address, uint8_t flag)
{
    if (!ReadyFor(channel, opcode))
        return false;
    lastFlag = flag;
    std::memset(payload, 0, static_cast<size_t>(payloadSize));
    payload[0] = link_.TargetId();
    payload[1] = link_.TargetValue();
    std::memset(descriptor, 0, sizeof descriptor);
    const auto a = static_cast<uint32_t>(address);
    descriptor[D_START] = DESCRIPTOR_START;
    descriptor[D_CHANNEL] = static_cast<uint8_t>(channel + 1);
    descriptor[D_LENGTH] = length;
    descriptor[D_OPCODE] = opcode;
    descriptor[D_ADDR_HI] = static_cast<uint8_t>(a >> 16);
    descriptor[D_ADDR_MID] = static_cast<uint8_t>(a >> 8);
    descriptor[D_ADDR_LO] = static_cast<uint8_t>(a);
    descriptor[D_FLAG] = flag;
    descriptor[D_END] = DESCRIPTOR_END;
    // Open, and for these busy, once it may have arrived: unacknowledged too,
    // unless the device said it never did.
    const bool wasOpen = commandOpen_, wasBusy = busyPending_;
    commandOpen_ = true;
    busyPending_ = busyPending_ || MakesBusy(opcode);
    if (SendPayload(false))
        return true;
    if (link_.LastWriteMissed()) {
        commandOpen_ = wasOpen;
        busyPending_ = wasBusy;
    }
    return false;
}

bool DataFlashEngine::ReleaseBus()
{
    std::memset(payload, 0, static_cast<size_t>(payloadSize));
    payload[0] = link_.TargetId();
    payload[1] = link_.TargetValue();
    std::memset(descriptor, 0, sizeof descriptor);
    descriptor[D_FLAG] = static_cast<uint8_t>(lastFlag);
    const bool released = SendPayload(true);
    if (released)
        commandOpen_ = false;
    return released;
}

template <typename Once> bool DataFlashEngine::Retried(Once once)
{
    for (int attempt = 1;; ++attempt) {
        const Attempt result = once();
        if (result != Attempt::Again)
            return result == Attempt::Clean;
        if (attempt >= MaxChipReadAttempts)
            return false;
        ++RestartedOperations;
    }
}

// One identification or status read: descriptor, `count` bits, release. A
// descriptor the device did not take leaves no command to read from, and a
// receive that failed brings no bits: either fails the read at once, with no
// new attempt (unlike a chunk of a page read, which is redone). Only a request
// sent twice or a reply that came twice starts it again.
DataFlashEngine::Attempt DataFlashEngine::ReceiveRegister(int channel, uint8_t opcode, uint8_t flag, uint8_t* wire,
                                                          int count)
{
    if (!SendDescriptor(channel, opcode, 1, 0, flag))
        return Attempt::Failed;
    const bool received = link_.ReadCommand(ReceiveCommand(channel), wire, count) == 1;
    ReleaseBus();
    if (!received)
        return Attempt::Failed;
    // The release has drained what came late: a second reply shows by now.
    return link_.LastReadRepeated() ? Attempt::Again : Attempt::Clean;
}

uint16_t DataFlashEngine::IdentifyChip(int channel)
{
    chipId = 0;
    uint8_t wire[IdWireBytes];
    if (Retried([&] { return ReceiveRegister(channel, OP_READ_ID, 0, wire, IdWireBytes); }))
        chipId = static_cast<uint16_t>(CollectMsbFirst(wire, IdWireBytes));
    readyStatus = 0;
    if (const ChipInfo* chip = FindChip(chipId)) {
        readyStatus = chip->readyStatus;
        blockCount = chip->blockCount;
    }
    return chipId;
}

bool DataFlashEngine::ReadStatus(int channel, uint8_t& status)
{
    uint8_t wire[StatusWireBytes];
    if (!Retried([&] { return ReceiveRegister(channel, OP_READ_STATUS, 1, wire, StatusWireBytes); }))
        return false;
    status = static_cast<uint8_t>(CollectMsbFirst(wire, StatusWireBytes) & STATUS_MASK);
    return true;
}

uint8_t DataFlashEngine::ReadStatus(int channel)
{
    uint8_t status = 0;
    ReadStatus(channel, status);
    return status;
}

bool DataFlashEngine::WaitReady(int channel, uint32_t firstMs, int pauseMs, bool idleWillDo)
{
    const uint32_t start = TickCount();
    link_.Pause(static_cast<int>(firstMs));
    uint8_t status = 0;
    while (TicksSince(start) < ReadyLimitMs) {
        if (ReadStatus(channel, status) && Ready(status, idleWillDo)) {
            busyPending_ = false;
            return true;
        }
        link_.Pause(pauseMs);
    }
    return false;
}

// A block or page erase, a program or an auto page rewrite: the chip works on
// its own from its deselection on, once it has the command.
bool DataFlashEngine::CommandAndWait(int channel, uint8_t opcode, int32_t address, uint32_t typicalMs)
{
    if (!SendDescriptor(channel, opcode, 4, address, 1))
        return false;
    ReleaseBus();
    return WaitReady(channel, typicalMs, ReadyPauseMs(typicalMs), false);
}

bool DataFlashEngine::RefreshDue(int channel, int32_t firstPage, int32_t count)
{
    if (!wear_)
        return true;
    for (int32_t page : wear_->DueBefore(firstPage, count))
        if (!RewriteOnce(channel, page))
            return false;
    return true;
}

bool DataFlashEngine::RewriteOnce(int channel, int32_t page)
{
    const bool done = CommandAndWait(channel, OP_AUTO_REWRITE_BUFFER1, page * ChipPageSize, typical_.rewriteMs);
    if (wear_)
        wear_->Count(WearOperation::Rewrite, page, 1, done);
    return done;
}

bool DataFlashEngine::EraseBlock(int channel, int32_t block)
{
    const int32_t first = block * PagesPerChipBlock;
    if (!RefreshDue(channel, first, PagesPerChipBlock))
        return false;
    const bool done = CommandAndWait(channel, OP_BLOCK_ERASE, first * ChipPageSize, typical_.blockEraseMs);
    if (wear_)
        wear_->Count(WearOperation::Erase, first, PagesPerChipBlock, done);
    return done;
}

bool DataFlashEngine::ErasePage(int channel, int32_t address)
{
    const int32_t page = address / ChipPageSize;
    if (!RefreshDue(channel, page, 1))
        return false;
    const bool done = CommandAndWait(channel, OP_PAGE_ERASE, address, typical_.pageEraseMs);
    if (wear_)
        wear_->Count(WearOperation::Erase, page, 1, done);
    return done;
}

bool DataFlashEngine::RewritePage(int channel, int32_t address)
{
    const int32_t page = address / ChipPageSize;
    return RefreshDue(channel, page, 1) && RewriteOnce(channel, page);
}

bool DataFlashEngine::ProgramPage(int channel, int32_t address, const uint8_t* data)
{
    // Each data byte travels least significant bit first, one bit per wire byte.
    uint8_t wire[PageWireBytes];
    for (int i = 0; i < ChipPageSize; ++i)
        for (int k = 0; k < 8; ++k)
            wire[8 * i + k] = (data[i] >> k) & 1;

    // Refreshes first: an auto page rewrite goes through buffer 1 too.
    const int32_t page = address / ChipPageSize;
    if (!RefreshDue(channel, page, 1))
        return false;
    for (int c = 0; c < ChunksPerPage; ++c) {
        if (!SendDescriptor(channel, OP_BUFFER1_WRITE, 4, c * ChunkDataBytes, 1))
            return false;
        if (!link_.WriteCommand(CMD_SERIAL_DATA, nullptr, wire + c * ChunkWireBytes, ChunkWireBytes))
            return false;
        ReleaseBus();
    }
    const bool done = CommandAndWait(channel, OP_BUFFER1_PROGRAM, address, typical_.programMs);
    if (wear_)
        wear_->Count(WearOperation::Program, page, 1, done);
    return done;
}

// One chunk of a page read: its descriptor (the page address and the chunk's
// offset), 1024 bits, the release. Each chunk is a chip command of its own,
// so a chunk whose request went out twice, or whose reply came twice, starts
// again from its own descriptor; so does one whose descriptor or receive
// failed (a read changes nothing: it is always safe to redo), unless it was
// not sent for a chip that stays busy. A failed attempt leaves out its
// release: the next descriptor ends the command (or, with the target in
// doubt, the release that comes before the selection).
DataFlashEngine::Attempt DataFlashEngine::ReadChunk(int channel, int32_t address, int chunk, uint8_t* wire)
{
    const auto chunkAddress = static_cast<int32_t>(static_cast<uint32_t>(address) + chunk * ChunkDataBytes);
    if (!SendDescriptor(channel, OP_PAGE_READ, 8, chunkAddress, 0))
        return busyPending_ ? Attempt::Failed : Attempt::Again; // a chip that stays busy is not asked again
    if (!link_.ReadCommand(ReceiveCommand(channel), wire, ChunkWireBytes))
        return Attempt::Again;
    ReleaseBus();
    return link_.LastReadRepeated() ? Attempt::Again : Attempt::Clean;
}

bool DataFlashEngine::ReadPage(int channel, int32_t address, uint8_t* out)
{
    uint8_t wire[PageWireBytes];
    for (int c = 0; c < ChunksPerPage; ++c)
        if (!Retried([&] { return ReadChunk(channel, address, c, wire + c * ChunkWireBytes); }))
            return false;
    std::memset(out, 0, ChipPageSize);
    for (int k = 0; k < ChipPageSize; ++k)
        for (int l = 0; l < 8; ++l)
            if (wire[8 * k + l] & 1)
                out[k] = static_cast<uint8_t>(out[k] | (1u << l));
    return true;
}
