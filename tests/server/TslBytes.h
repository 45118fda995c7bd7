#pragma once
// Builders of the display protocol's bytes for the tests.
#include "platform/CodePage.h"
#include "server/tsl/TslDatagram.h"
#include "server/tsl/TslProtocol.h"
#include "server/tsl/TslStream.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes Cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

inline Bytes Ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes Utf16(const std::u16string& text)
{
    Bytes out;
    for (char16_t u : text) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

// One 3.1 message: the text is padded with spaces (or cut) to 16 bytes.
inline Bytes Msg31(int address, uint8_t control, const std::string& text)
{
    // Addresses 0 to 127 give 0x80 to 0xFF, so the first byte has its top bit set; 128 would wrap
    // to 0x00 in the cast.
    Bytes m{static_cast<uint8_t>(0x80 + address), control};
    for (size_t i = 0; i < 16; ++i)
        m.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
    return m;
}

// One 4.0 message: the 3.1 message, its checksum (or `checksum`), VBC 0x02
// and the two displays' colours.
inline Bytes Msg40(int address, uint8_t control, const std::string& text, uint8_t left = 0, uint8_t right = 0,
                   int checksum = -1)
{
    Bytes m = Msg31(address, control, text);
    unsigned sum = 0;
    for (uint8_t b : m)
        sum += b;
    m.push_back(static_cast<uint8_t>(checksum < 0 ? (0u - sum) & 0x7F : unsigned(checksum)));
    m.insert(m.end(), {0x02, left, right});
    return m;
}

// One 5.0 display message; `length` overrides the LENGTH field.
inline Bytes Dmsg(uint16_t index, uint16_t control, const Bytes& text, int length = -1)
{
    // A negative `length` means the real size in bytes. Dmsg(7, 0, Ascii("Hi")) gives 07 00 00 00
    // 02 00 48 69.
    const auto n = static_cast<uint16_t>(length < 0 ? text.size() : static_cast<size_t>(length));
    return Join(
        {{static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(control & 0xFF),
          static_cast<uint8_t>(control >> 8), static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)},
         text});
}

// One 5.0 packet around its display messages; `pbc` overrides the count.
inline Bytes Packet50(uint8_t flags, const std::vector<Bytes>& messages, int pbc = -1, uint8_t version = 0,
                      uint16_t screen = 0)
{
    Bytes body{version, flags, static_cast<uint8_t>(screen & 0xFF), static_cast<uint8_t>(screen >> 8)};
    for (const Bytes& m : messages)
        body.insert(body.end(), m.begin(), m.end());
    // The count covers what follows it, not its own two bytes: a packet without messages counts
    // its 4 header bytes and starts 04 00.
    const auto count = static_cast<uint16_t>(pbc < 0 ? body.size() : static_cast<size_t>(pbc));
    return Join({{static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)}, body});
}

// A packet as a stream carries it: DLE/STX, then every 0xFE doubled.
inline Bytes Framed(const Bytes& packet)
{
    Bytes out{0xFE, 0x02};
    for (uint8_t b : packet) {
        out.push_back(b);
        if (b == 0xFE)
            out.push_back(0xFE);
    }
    return out;
}

inline TslMessage V50(uint16_t index, const std::string& text, uint16_t screen = 0)
{
    return {index, text, TslVersion::V50, screen};
}

inline TslMessage V31(uint16_t index, const std::string& text)
{
    // A 3.1 message has no screen field, so the expected value is the one that stands for every
    // screen.
    return {index, text, TslVersion::V31, TslEveryScreen};
}

inline TslMessage V40(uint16_t index, const std::string& text)
{
    return {index, text, TslVersion::V40, TslEveryScreen};
}

// The bytes of a hex dump: "85 31 43".
inline Bytes HexBytes(const std::string& dump)
{
    Bytes out;
    for (size_t at = 0; at + 1 < dump.size();) {
        if (dump[at] == ' ' || dump[at] == '\n') {
            ++at;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(dump.substr(at, 2), nullptr, 16)));
        at += 2;
    }
    return out;
}

inline TslFormat Format(TslFraming framing, TslVersions versions = TslVersions::All())
{
    return {framing, versions};
}

// The drops a decoding counted, by reason (those of none left out).
using Drops = std::map<TslDrop, uint64_t>;

inline Drops DropsOf(const TslDecoded& d)
{
    Drops drops;
    for (size_t i = 0; i < TslDropKinds; ++i)
        if (d.drops[i])
            drops[static_cast<TslDrop>(i)] = d.drops[i];
    return drops;
}

inline void PrintTo(const TslMessage& m, std::ostream* os)
{
    *os << TslVersionName(m.version) << " #" << m.index << " screen " << m.screen << " \"" << m.text << "\"";
}

inline void PrintTo(TslDrop reason, std::ostream* os)
{
    *os << TslDropName(reason);
}
