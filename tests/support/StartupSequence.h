#pragma once
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The start-up's sequence as the system defines it, datagram by datagram,
// built from its steps and not from the program's code: the link's target
// selection and a second one, the chip's identification on flash channel 15,
// the read-back of the 16 name pages from 0x4000 and the 8 colour pages from
// 0x8000 (four chunks of 1024 bits each), and memory command 131. The
// numbers run 1, 2, ..., 15, 0, 1, ... from the first datagram on.
//
//     EXPECT_EQ(device.RecordedPackets(), StartupSequence::Datagrams());
namespace StartupSequence
{
using Datagram = std::vector<uint8_t>;

// Datagram after datagram, each with the next number.
class Builder
{
  public:
    // A write packet: the command, the write flag and the number, its whole
    // length (12 + payload), the parameter block (the caller's bytes 0-3,
    // then ~1 and 1, the target's id), the payload.
    Builder& Write(uint8_t command, std::vector<uint8_t> params, const std::vector<uint8_t>& payload)
    {
        params.resize(8, 0);
        params[4] = 0xFE;
        params[5] = 0x01;
        const size_t length = 12 + payload.size();
        Datagram d = {command, uint8_t(0x80 | Next()), uint8_t(length & 0xFF), uint8_t(length >> 8)};
        d.insert(d.end(), params.begin(), params.end());
        d.insert(d.end(), payload.begin(), payload.end());
        datagrams_.push_back(std::move(d));
        return *this;
    }
    // Board 0 selected: id 1, value 0.
    Builder& Selection() { return Write(128, {}, {1, 0}); }
    // The 51-byte register block: the target (1, 0), then at 32 the
    // descriptor: 0x5A, channel 15 + 1, the command's length, the opcode, the
    // address (24 bits, most significant first), the flag, 0xA5.
    Builder& Descriptor(uint8_t opcode, uint8_t length, uint32_t address, uint8_t flag)
    {
        std::vector<uint8_t> block(51, 0);
        block[0] = 1;
        const uint8_t descriptor[] = {
            0x5A, 16, length, opcode, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), flag, 0xA5};
        std::copy(std::begin(descriptor), std::end(descriptor), block.begin() + 32);
        return Write(128, {}, block);
    }
    // The register block with nothing but the target and the flag.
    Builder& Release(uint8_t flag)
    {
        std::vector<uint8_t> block(51, 0);
        block[0] = 1;
        block[39] = flag;
        return Write(128, {}, block);
    }
    // A read of `bits` bit-serial bytes with command 150: the reply's length
    // is the header, 8 bytes, 5 of padding (reply mode 0) and the bits.
    Builder& Read(unsigned bits)
    {
        const unsigned length = 4 + 8 + 5 + bits;
        datagrams_.push_back({150, Next(), uint8_t(length & 0xFF), uint8_t(length >> 8)});
        return *this;
    }
    // Identification (0x9F, 16 bits) and status (0xD7, 8 bits).
    Builder& Identify() { return Descriptor(0x9F, 1, 0, 0).Read(16).Release(0); }
    Builder& StatusRead() { return Descriptor(0xD7, 1, 0, 1).Read(8).Release(1); }
    // A page read: four chunks of the main memory page read (0xD2, with its
    // four don't-care bytes), 128 bytes each.
    Builder& PageRead(uint32_t address)
    {
        for (uint32_t chunk = 0; chunk < 4; ++chunk)
            Descriptor(0xD2, 8, address + 128 * chunk, 0).Read(1024).Release(0);
        return *this;
    }
    // The names, then the colours.
    Builder& ReadBack()
    {
        for (uint32_t k = 0; k < 16; ++k)
            PageRead(0x4000 + 512 * k);
        for (uint32_t k = 0; k < 8; ++k)
            PageRead(0x8000 + 512 * k);
        return *this;
    }
    // Memory command 131: parameter block 1, 0, value 0; one payload byte 0.
    Builder& MemoryCommand() { return Write(131, {1, 0, 0, 0}, {0}); }

    const std::vector<Datagram>& Datagrams() const { return datagrams_; }

  private:
    uint8_t Next()
    {
        number_ = uint8_t((number_ + 1) & 0x0F);
        return number_;
    }

    uint8_t number_ = 0;
    std::vector<Datagram> datagrams_;
};

// The start-up: 2 + 3 + 24 x 12 + 1 = 294 datagrams.
inline std::vector<Datagram> Datagrams()
{
    return Builder().Selection().Selection().Identify().ReadBack().MemoryCommand().Datagrams();
}

// A recording of datagrams, one a line in hexadecimal (as tests/data keeps
// them); empty when the file cannot be read.
inline std::vector<Datagram> ReadRecording(const std::string& path)
{
    std::vector<Datagram> datagrams;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        Datagram d;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            d.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        datagrams.push_back(std::move(d));
    }
    return datagrams;
}

// Where two sequences first differ, for a failure's message: "datagram 5 of
// 294: 80 85 ... against 80 85 ...", or empty when they are equal.
inline std::string FirstDifference(const std::vector<Datagram>& got, const std::vector<Datagram>& expected)
{
    const auto hex = [](const Datagram& d) {
        std::string out;
        for (uint8_t b : d) {
            static constexpr char Digits[] = "0123456789abcdef";
            out += {Digits[b >> 4], Digits[b & 15], ' '};
        }
        return out;
    };
    for (size_t i = 0; i < got.size() || i < expected.size(); ++i) {
        if (i < got.size() && i < expected.size() && got[i] == expected[i])
            continue;
        return "datagram " + std::to_string(i + 1) + " of " + std::to_string(got.size()) + " (" +
               std::to_string(expected.size()) + " expected): " + (i < got.size() ? hex(got[i]) : "none") +
               " against " + (i < expected.size() ? hex(expected[i]) : "none");
    }
    return "";
}
} // namespace StartupSequence
