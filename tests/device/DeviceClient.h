/*
 * Plays the program's part in tests against the device over UDP, one request and one reply at a
 * time. A chip transaction is a descriptor sent to the target registers, then serial data written
 * or read where the command has any, then a release that sends the block without its marks. Call
 * SelectTarget before anything meant for the chip. Write takes the reply mode from each
 * acknowledgement and Read uses it to find where the data starts, so reads depend on the writes
 * before them. Apart from the constructor, which throws, failures come back as false or an empty
 * optional.
 */
#pragma once
#include "device/DataFlash.h"
#include "link/Protocol.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The program's side of the wire, written out by hand: a socket bound to
// 0.0.0.0:<port> as the program binds it, talking to the device on
// 127.0.0.2:<port>, and the chip transactions built from raw packets.
class DeviceClient
{
  public:
    using Bytes = std::vector<uint8_t>;
    // Counted from 0; RegisterBlock sends it plus one, so 15 travels as 16.
    static constexpr int FlashChannel = 15;

    explicit DeviceClient(int port, const char* device = "127.0.0.2")
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        // The device holds the same port on its own address. Linux lets a wildcard bind share that
        // port only if both sockets set this option.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind");
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, device, &peer_.sin_addr);
    }
    ~DeviceClient() { ::close(fd_); }
    // The object owns the descriptor; a copy would close it a second time.
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    // The result of the send is not looked at; a datagram that never left shows up as a missing
    // reply.
    void SendRaw(const Bytes& datagram)
    {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }

    // The next datagram from the device's address and port, or nothing
    // within `waitMs`. With no device bound there, the client's own datagrams
    // come back to it from its own address, and a starting device's check for
    // another device comes from another port; it skips both.
    std::optional<Bytes> Receive(int waitMs = -1)
    {
        // A negative wait means the default from SetReplyWait, while 0 takes only what has already
        // arrived.
        if (waitMs < 0)
            waitMs = replyWaitMs_;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                return std::nullopt;
            Bytes buffer(2048);
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0)
                return std::nullopt;
            // Both sides are in network byte order, so they compare without conversion.
            if (from.sin_addr.s_addr != peer_.sin_addr.s_addr || from.sin_port != peer_.sin_port)
                continue;
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
    }

    // Throws away replies still queued, so that the next request does not take an old one for its
    // own.
    void Drain()
    {
        while (Receive(0)) {
        }
    }

    uint8_t NextSequence() { return sequence_ = static_cast<uint8_t>((sequence_ + 1) & SequenceMask); }
    uint8_t Sequence() const { return sequence_; }

    static Bytes WritePacket(int command, uint8_t sequence, const Bytes& payload)
    {
        Bytes packet(WriteOverhead + payload.size(), 0);
        PacketHeader h;
        h.command = static_cast<uint8_t>(command);
        h.sequence = sequence;
        h.write = true;
        // The length covers the whole packet, overhead included, not just the payload.
        h.length = static_cast<unsigned>(packet.size());
        h.Encode(packet.data());
        packet[ParamTargetComplement] = 0xFE;
        packet[ParamTargetId] = 0x01;
        std::copy(payload.begin(), payload.end(), packet.begin() + WriteOverhead);
        return packet;
    }

    // A read request is a bare header, and its length field gives the size of the reply wanted,
    // not of the request.
    static Bytes ReadRequest(int command, uint8_t sequence, unsigned length)
    {
        Bytes request(HeaderSize, 0);
        PacketHeader h;
        h.command = static_cast<uint8_t>(command);
        h.sequence = sequence;
        h.length = length;
        h.Encode(request.data());
        return request;
    }

    // Board 0 selected as the program's link selects it (target 1, value 0):
    // until then the device passes nothing on to the chip.
    bool SelectTarget() { return Write(CMD_TARGET_REGS, {1, 0}).has_value(); }

    // A write and its acknowledgement.
    std::optional<Bytes> Write(int command, const Bytes& payload)
    {
        // The first datagram from the device counts as the acknowledgement; its sequence number is
        // not compared. One shorter than a header is still returned but leaves the reply mode as
        // it was.
        SendRaw(WritePacket(command, NextSequence(), payload));
        auto ack = Receive();
        if (ack && ack->size() >= HeaderSize)
            replyMode_ = PacketHeader::Decode(ack->data()).replyMode;
        return ack;
    }

    // A read of `bits` data bytes; the data only, or nothing.
    std::optional<Bytes> Read(int command, size_t bits)
    {
        const size_t offset = ReplyDataOffset(command, replyMode_);
        // Every data bit travels as a byte of its own, so 1024 bits ask for 1024 bytes after the
        // offset.
        SendRaw(ReadRequest(command, NextSequence(), static_cast<unsigned>(offset + bits)));
        auto reply = Receive();
        if (!reply || reply->size() != offset + bits || (*reply)[0] != command)
            return std::nullopt;
        return Bytes(reply->begin() + static_cast<std::ptrdiff_t>(offset), reply->end());
    }

    std::optional<Bytes> StatusQuery()
    {
        // Sent as it stands, without PacketHeader, and the sequence number does not move on.
        SendRaw({0xFF, 0x00, 0x05, 0x00});
        return Receive();
    }

    static Bytes RegisterBlock(bool marks, uint8_t opcode, uint8_t length, uint32_t address, uint8_t flag,
                               int channel = FlashChannel)
    {
        // Without marks only the first byte and the flag are filled in. With them the address goes
        // out high byte first: 0x1200 becomes 00, 12, 00.
        Bytes block(51, 0);
        block[0] = 1;
        block[39] = flag;
        if (marks) {
            block[32] = 0x5A;
            block[33] = static_cast<uint8_t>(channel + 1);
            block[34] = length;
            block[35] = opcode;
            block[36] = static_cast<uint8_t>(address >> 16);
            block[37] = static_cast<uint8_t>(address >> 8);
            block[38] = static_cast<uint8_t>(address);
            block[40] = 0xA5;
        }
        return block;
    }

    bool Descriptor(uint8_t opcode, uint8_t length, uint32_t address, uint8_t flag, int channel = FlashChannel)
    {
        // Kept because Release has to repeat the flag of the descriptor it ends.
        lastFlag_ = flag;
        return Write(CMD_TARGET_REGS, RegisterBlock(true, opcode, length, address, flag, channel)).has_value();
    }
    bool Release() { return Write(CMD_TARGET_REGS, RegisterBlock(false, 0, 0, 0, lastFlag_)).has_value(); }

    // Most significant bit first, as identification and status travel.
    static uint32_t MsbFirst(const Bytes& bits)
    {
        uint32_t value = 0;
        // The first bit ends up highest: 0,0,1,1,0,1,0,1 gives 0x35. Beyond 32 bits the earliest
        // ones are shifted out.
        for (uint8_t b : bits)
            value = (value << 1) | (b & 1u);
        return value;
    }

    std::optional<uint32_t> Identify(size_t bits = 16)
    {
        Descriptor(AT45_READ_ID, 1, 0, 0);
        auto data = Read(CMD_SERIAL_DATA_B, bits);
        // Sent before the result is examined, so the transaction is ended even when the read
        // failed.
        Release();
        if (!data)
            return std::nullopt;
        return MsbFirst(*data);
    }

    std::optional<uint8_t> Status()
    {
        Descriptor(AT45_STATUS, 1, 0, 1);
        auto data = Read(CMD_SERIAL_DATA_B, 8);
        Release();
        if (!data)
            return std::nullopt;
        return static_cast<uint8_t>(MsbFirst(*data));
    }

    bool WaitReady(int polls = 200)
    {
        // A lost reply counts as not ready and is simply polled again. The default of 200 polls
        // with pauses of 5 ms gives the chip at least a second.
        for (int i = 0; i < polls; ++i) {
            auto s = Status();
            if (s && (*s & AT45_STATUS_READY))
                return true;
            ::usleep(5000);
        }
        return false;
    }

    bool Erase(uint32_t block)
    {
        // Takes a block number and turns it into an address, whereas ErasePage, Program and
        // ReadPage take the byte address of the page.
        Descriptor(AT45_BLOCK_ERASE, 4, block * AT45_BLOCK_SIZE, 1);
        // The release has to come before WaitReady, which sends status descriptors of its own.
        Release();
        return WaitReady();
    }

    bool ErasePage(uint32_t page)
    {
        Descriptor(AT45_PAGE_ERASE, 4, page, 1);
        Release();
        return WaitReady();
    }

    // Least significant bit of every byte first, as page data travels.
    static Bytes ToBits(const Bytes& data)
    {
        Bytes bits(data.size() * 8);
        // The lowest bit leads: 0x5A becomes 0,1,0,1,1,0,1,0. FromBits reverses this and drops
        // bits left over after the last whole byte.
        for (size_t i = 0; i < bits.size(); ++i)
            bits[i] = (data[i / 8] >> (i % 8)) & 1u;
        return bits;
    }
    static Bytes FromBits(const Bytes& bits)
    {
        Bytes data(bits.size() / 8, 0);
        for (size_t i = 0; i < data.size() * 8; ++i)
            if (bits[i] & 1u)
                data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        return data;
    }

    bool Program(uint32_t page, const Bytes& data)
    {
        const Bytes bits = ToBits(data);
        // Fills the chip's buffer in four parts of 128 bytes, 1024 bits each, so data must hold at
        // least 512 bytes. The last part covers bits 3072 to 4095. Programming only clears bits,
        // so the page must have been erased for data to arrive unchanged.
        for (uint32_t c = 0; c < 4; ++c) {
            if (!Descriptor(AT45_BUFFER1_WRITE, 4, c * 128, 1))
                return false;
            if (!Write(CMD_SERIAL_DATA, Bytes(bits.begin() + c * 1024, bits.begin() + (c + 1) * 1024)))
                return false;
            Release();
        }
        if (!Descriptor(AT45_BUFFER1_PROGRAM, 4, page, 1))
            return false;
        Release();
        return WaitReady();
    }

    std::optional<Bytes> ReadPage(uint32_t page)
    {
        Bytes bits;
        for (uint32_t c = 0; c < 4; ++c) {
            // Length 8 adds four don't-care bytes to the opcode and address; with 4 the chip would
            // swallow the first 32 clocks of data.
            Descriptor(AT45_PAGE_READ, 8, page + c * 128, 0);
            auto chunk = Read(CMD_SERIAL_DATA_B, 1024);
            if (!chunk)
                return std::nullopt;
            bits.insert(bits.end(), chunk->begin(), chunk->end());
            Release();
        }
        return FromBits(bits);
    }

    unsigned ReplyMode() const { return replyMode_; }
    // How long a request waits for its reply.
    void SetReplyWait(int ms) { replyWaitMs_ = ms; }

  private:
    int fd_ = -1;
    sockaddr_in peer_{};
    uint8_t sequence_ = 0;
    uint8_t lastFlag_ = 0;
    unsigned replyMode_ = 0;
    int replyWaitMs_ = 2000;
};
