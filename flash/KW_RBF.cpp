/*
 * Drives a page-organised serial flash through an adapter, one register payload per command. An
 * operation sends a descriptor with opcode and address, moves any data as one bit per wire byte,
 * then releases the bus. Erases and programs end by polling the status until it equals the value
 * stored by IdentifyChip, so identification has to come first. The payload and descriptor buffers
 * and the last flag are shared by all operations, so calls on one object must not overlap.
 */
#include "flash/KW_RBF.h"

#include "link/ITF_KV.h"
#include "platform/Tick.h"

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
    // The first wire byte lands in the highest bit: with a count of 8, low bits 0,0,0,0,0,1,0,1
    // give 5. Other bits of a wire byte are ignored.
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        if (wire[i] & 1)
            value |= 1u << (count - 1 - i);
    return value;
}
} // namespace

// The pointer is into the RecognisedChips table, not a copy; null means the id is not listed.
const ChipInfo* FindChip(uint16_t id)
{
    for (const auto& chip : RecognisedChips)
        if (chip.id == id)
            return &chip;
    return nullptr;
}

KW_RBF::KW_RBF() : payload(new uint8_t[RegisterPayloadSize]()) {}

KW_RBF::~KW_RBF()
{
    delete[] payload;
}

bool KW_RBF::SendPayload()
{
    // The descriptor is built apart from the payload and copied in last, so clearing the payload
    // beforehand cannot lose it.
    std::memcpy(payload + DescriptorOffset, descriptor, DescriptorSize);
    return ITF_Instance->WriteCommand(CMD_TARGET_REGS, nullptr, payload, static_cast<unsigned>(payloadSize)) == 1;
}

bool KW_RBF::SendDescriptor(int channel, uint8_t opcode, uint8_t length, int32_t address, uint8_t flag)
{
    // Remembered for ReleaseBus, which must repeat the flag of the descriptor it ends.
    lastFlag = flag;
    std::memset(payload, 0, static_cast<size_t>(payloadSize));
    payload[0] = ITF_Instance->TargetId;
    payload[1] = ITF_Instance->TargetValue;
    std::memset(descriptor, 0, sizeof descriptor);
    const auto a = static_cast<uint32_t>(address);
    descriptor[D_START] = DESCRIPTOR_START;
    // Channels count from 0 in the callers and from 1 on the wire.
    descriptor[D_CHANNEL] = static_cast<uint8_t>(channel + 1);
    descriptor[D_LENGTH] = length;
    descriptor[D_OPCODE] = opcode;
    // Address 0x012345 goes out as 0x01, 0x23, 0x45; bits above 24 are dropped.
    descriptor[D_ADDR_HI] = static_cast<uint8_t>(a >> 16);
    descriptor[D_ADDR_MID] = static_cast<uint8_t>(a >> 8);
    descriptor[D_ADDR_LO] = static_cast<uint8_t>(a);
    descriptor[D_FLAG] = flag;
    descriptor[D_END] = DESCRIPTOR_END;
    return SendPayload();
}

bool KW_RBF::ReleaseBus()
{
    std::memset(payload, 0, static_cast<size_t>(payloadSize));
    payload[0] = ITF_Instance->TargetId;
    payload[1] = ITF_Instance->TargetValue;
    std::memset(descriptor, 0, sizeof descriptor);
    // Everything else in the descriptor stays zero, start and end marks included.
    descriptor[D_FLAG] = static_cast<uint8_t>(lastFlag);
    return SendPayload();
}

uint16_t KW_RBF::IdentifyChip(int channel)
{
    // Cleared first, so a failed read returns 0 and not the previous chip's id.
    chipId = 0;
    SendDescriptor(channel, OP_READ_ID, 1, 0, 0);
    uint8_t wire[IdWireBytes];
    if (ITF_Instance->ReadCommand(ReceiveCommand(channel), wire, IdWireBytes))
        chipId = static_cast<uint16_t>(CollectMsbFirst(wire, IdWireBytes));
    ReleaseBus();
    readyStatus = 0;
    if (const ChipInfo* chip = FindChip(chipId)) {
        readyStatus = chip->readyStatus;
        blockCount = chip->blockCount;
    }
    return chipId;
}

uint8_t KW_RBF::ReadStatus(int channel)
{
    uint32_t status = 0;
    SendDescriptor(channel, OP_READ_STATUS, 1, 0, 1);
    uint8_t wire[StatusWireBytes];
    if (ITF_Instance->ReadCommand(ReceiveCommand(channel), wire, StatusWireBytes))
        status = CollectMsbFirst(wire, StatusWireBytes);
    ReleaseBus();
    return static_cast<uint8_t>(status & STATUS_MASK);
}

bool KW_RBF::WaitReady(int channel)
{
    const uint32_t start = TickCount();
    // Each pass is a full status exchange; the time limit is tested only between passes.
    while (TicksSince(start) < ReadyLimitMs)
        if (ReadStatus(channel) == readyStatus)
            return true;
    return false;
}

bool KW_RBF::EraseBlock(int channel, int32_t block)
{
    // Multiplied as unsigned, since a large block number could overflow a signed product.
    SendDescriptor(channel, OP_BLOCK_ERASE, 4, static_cast<int32_t>(static_cast<uint32_t>(block) * ChipBlockSize), 1);
    ReleaseBus();
    return WaitReady(channel);
}

bool KW_RBF::ErasePage(int channel, int32_t address)
{
    if (!SendDescriptor(channel, OP_PAGE_ERASE, 4, address, 1))
        return false;
    ReleaseBus();
    return WaitReady(channel);
}

bool KW_RBF::ProgramPage(int channel, int32_t address, const uint8_t* data)
{
    // Each data byte travels least significant bit first, one bit per wire byte.
    uint8_t wire[PageWireBytes];
    // Byte 0x05 becomes 1,0,1,0,0,0,0,0, the reverse of the order used for id and status.
    for (int i = 0; i < ChipPageSize; ++i)
        for (int k = 0; k < 8; ++k)
            wire[8 * i + k] = (data[i] >> k) & 1;

    // The chunks fill the chip's buffer at offsets from 0; the page address appears only in the
    // program command after the loop, so a failed chunk returns before programming starts.
    for (int c = 0; c < ChunksPerPage; ++c) {
        if (!SendDescriptor(channel, OP_BUFFER1_WRITE, 4, c * ChunkDataBytes, 1))
            return false;
        if (!ITF_Instance->WriteCommand(CMD_SERIAL_DATA, nullptr, wire + c * ChunkWireBytes, ChunkWireBytes))
            return false;
        ReleaseBus();
    }
    if (!SendDescriptor(channel, OP_BUFFER1_PROGRAM, 4, address, 1))
        return false;
    ReleaseBus();
    return WaitReady(channel);
}

bool KW_RBF::ReadPage(int channel, int32_t address, uint8_t* out)
{
    uint8_t wire[PageWireBytes];
    for (int c = 0; c < ChunksPerPage; ++c) {
        // Unlike buffer writes, every chunk is read from its own flash address.
        const auto chunkAddress = static_cast<int32_t>(static_cast<uint32_t>(address) + c * ChunkDataBytes);
        if (!SendDescriptor(channel, OP_PAGE_READ, 8, chunkAddress, 0))
            return false;
        if (!ITF_Instance->ReadCommand(ReceiveCommand(channel), wire + c * ChunkWireBytes, ChunkWireBytes))
            return false;
        ReleaseBus();
    }
    // Cleared because the loop only sets bits. The output is untouched when a chunk fails.
    std::memset(out, 0, ChipPageSize);
    for (int k = 0; k < ChipPageSize; ++k)
        for (int l = 0; l < 8; ++l)
            if (wire[8 * k + l] & 1)
                out[k] = static_cast<uint8_t>(out[k] | (1u << l));
    return true;
}
