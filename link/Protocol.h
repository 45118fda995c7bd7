#pragma once
#include <cstddef>
#include <cstdint>

// The command protocol between the program and the switcher's interface
// processor: one UDP datagram per request, one per reply, port 21248 at both
// ends. Shared by the link and by the substitute device.

// Command codes (byte 0 of every packet).
inline constexpr int CMD_TARGET_REGS = 128;    // target selection and the flash register block
inline constexpr int CMD_SERIAL_DATA = 129;    // bit-serial data, one bit per byte
inline constexpr int CMD_MEM_WRITE_WAIT = 130; // memory command, followed by a 4 ms pause
inline constexpr int CMD_MEM_WRITE = 131;      // memory command, sent after every read-back and write
inline constexpr int CMD_132 = 132;
inline constexpr int CMD_133 = 133;
inline constexpr int CMD_136 = 136;
inline constexpr int CMD_SERIAL_DATA_B = 150; // bit-serial data read on flash channels 15 and 16
inline constexpr int CMD_STATUS = 255;        // status query: the last sequence number received

inline constexpr size_t PacketBufferSize = 1500; // every send, reply and status buffer
inline constexpr size_t HeaderSize = 4;
inline constexpr size_t ParamBlockSize = 8;
inline constexpr size_t WriteOverhead = HeaderSize + ParamBlockSize; // 12
inline constexpr size_t StatusReplySize = 5;
inline constexpr unsigned LengthMask = 0x0FFF; // lengths travel modulo 4096

// Byte 1 of the header.
inline constexpr uint8_t SequenceMask = 0x0F;
inline constexpr uint8_t ReplyModeShift = 4;
inline constexpr uint8_t ReplyModeMask = 0x30;
inline constexpr uint8_t WriteFlag = 0x80;

// Parameter block bytes that the link always sets.
inline constexpr size_t ParamTargetComplement = 4; // ~TargetId
inline constexpr size_t ParamTargetId = 5;

// The status query asks for the 5-byte reply: the command, then at byte 4 the
// last sequence number the device received.
inline constexpr uint8_t StatusQuery[HeaderSize] = {CMD_STATUS, 0, StatusReplySize, 0};

// Whether `n` bytes received are a reply to the status query.
inline constexpr bool IsStatusReply(const uint8_t* reply, ptrdiff_t n)
{
    return n == static_cast<ptrdiff_t>(StatusReplySize) && reply[0] == CMD_STATUS;
}

// The 4-byte header of every datagram.
struct PacketHeader {
    uint8_t command = 0;
    uint8_t sequence = 0;  // 0..15
    uint8_t replyMode = 0; // 0..3
    bool write = false;
    unsigned length = 0; // 12 bits

    void Encode(uint8_t* out) const
    {
        out[0] = command;
        out[1] = static_cast<uint8_t>((sequence & SequenceMask) | ((replyMode << ReplyModeShift) & ReplyModeMask) |
                                      (write ? WriteFlag : 0));
        out[2] = static_cast<uint8_t>(length & 0xFF);
        out[3] = static_cast<uint8_t>((length >> 8) & 0x0F);
    }

    static PacketHeader Decode(const uint8_t* in)
    {
        PacketHeader h;
        h.command = in[0];
        h.sequence = in[1] & SequenceMask;
        h.replyMode = static_cast<uint8_t>((in[1] & ReplyModeMask) >> ReplyModeShift);
        h.write = (in[1] & WriteFlag) != 0;
        h.length = (in[2] | (in[3] << 8)) & LengthMask;
        return h;
    }
};

// Bytes a read reply puts between the header and the data: P skipped bytes
// and X padding bytes. The padding applies only in reply mode 0; command 255
// has neither.
inline constexpr size_t ReplySkipBytes(int command)
{
    return command == CMD_STATUS ? 0 : 8;
}

inline constexpr size_t ReplyPadding(int command, unsigned replyMode)
{
    if (command == CMD_STATUS || replyMode != 0)
        return 0;
    switch (command) {
    case CMD_TARGET_REGS: return 2;
    case CMD_SERIAL_DATA:
    case CMD_MEM_WRITE_WAIT:
    case CMD_MEM_WRITE: return 4;
    case CMD_132:
    case CMD_133: return 6;
    case CMD_136: return 7;
    case CMD_SERIAL_DATA_B: return 5;
    default: return 1;
    }
}

// Offset of the data in a read reply.
inline constexpr size_t ReplyDataOffset(int command, unsigned replyMode)
{
    return HeaderSize + ReplySkipBytes(command) + ReplyPadding(command, replyMode);
}
