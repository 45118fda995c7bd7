#include "server/tsl/TslProtocol.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <numeric>

namespace
{
constexpr uint8_t Tsl31AddressMark = 0x80; // byte 0 of a 3.1 message: 0x80 + address
constexpr uint8_t Tsl31LastAddressByte = 0x80 + 126;
constexpr size_t Tsl31TextBytes = 16;

constexpr uint8_t FlagUtf16 = 0x01;
constexpr uint8_t FlagScreenControl = 0x02;
constexpr uint16_t ControlDataFollows = 0x8000;

constexpr uint8_t Dle = 0xFE; // doubled inside a packet
constexpr uint8_t Stx = 0x02; // after a single DLE: a packet starts

constexpr char32_t NotACharacter = U'?';

uint16_t Le16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void TrimTrailingSpaces(std::u32string& text)
{
    const size_t end = text.find_last_not_of(U' ');
    text.erase(end == std::u32string::npos ? 0 : end + 1);
}

std::string AsciiText(std::span<const uint8_t> bytes)
{
    std::u32string text;
    for (uint8_t b : bytes) {
        if (b == 0)
            break;
        text += b <= 0x7F ? char32_t(b) : NotACharacter;
    }
    TrimTrailingSpaces(text);
    return EncodeUtf8(text);
}

std::string Utf16Text(std::span<const uint8_t> bytes)
{
    std::u32string text;
    const size_t units = bytes.size() / 2;
    bool ended = false;
    for (size_t i = 0; i < units && !ended; ++i) {
        const char32_t unit = Le16(bytes, 2 * i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (unit == 0) {
            ended = true;
        } else if (high && i + 1 < units && Le16(bytes, 2 * i + 2) >= 0xDC00 && Le16(bytes, 2 * i + 2) <= 0xDFFF) {
            text += 0x10000 + ((unit - 0xD800) << 10) + (Le16(bytes, 2 * i + 2) - 0xDC00u);
            ++i;
        } else if (high || low) {
            text += NotACharacter;
        } else {
            text += unit;
        }
    }
    if (!ended && bytes.size() % 2 != 0)
        text += NotACharacter;
    TrimTrailingSpaces(text);
    return EncodeUtf8(text);
}

void Count(TslDrop reason, TslDecoded& out)
{
    ++out.drops[static_cast<size_t>(reason)];
}

bool Has31Shape(std::span<const uint8_t> d)
{
    if (d.empty() || d.size() % Tsl31MessageBytes != 0)
        return false;
    for (size_t at = 0; at < d.size(); at += Tsl31MessageBytes)
        if (d[at] < Tsl31AddressMark || d[at] > Tsl31LastAddressByte)
            return false;
    return true;
}

void Decode31(std::span<const uint8_t> d, TslDecoded& out)
{
    for (size_t at = 0; at < d.size(); at += Tsl31MessageBytes)
        out.messages.push_back({static_cast<uint16_t>(d[at] - Tsl31AddressMark),
                                AsciiText(d.subspan(at + 2, Tsl31TextBytes)), TslVersion::V31, TslEveryScreen});
    ++out.packets;
}

void Append(TslDecoded& from, TslDecoded& to)
{
    std::move(from.messages.begin(), from.messages.end(), std::back_inserter(to.messages));
    to.packets += from.packets;
    to.ignored += from.ignored;
    for (size_t i = 0; i < TslDropKinds; ++i)
        to.drops[i] += from.drops[i];
}
} // namespace

const char* TslDropName(TslDrop reason)
{
    switch (reason) {
    case TslDrop::Oversized: return "oversized";
    case TslDrop::Truncated: return "truncated";
    case TslDrop::CountMismatch: return "count";
    case TslDrop::LengthOverrun: return "length";
    case TslDrop::Framing: return "framing";
    case TslDrop::Garbage: return "garbage";
    case TslDrop::Version: return "version";
    case TslDrop::Unrecognised: return "unrecognised";
    }
    return "unknown";
}

uint64_t TslDecoded::Drops() const
{
    return std::accumulate(drops.begin(), drops.end(), uint64_t{0});
}

void TslDecoded::Clear()
{
    messages.clear();
    packets = ignored = 0;
    drops.fill(0);
}

void DecodeTsl50Packet(std::span<const uint8_t> p, TslDecoded& out)
{
    if (p.size() > TslMaxPacketBytes)
        return Count(TslDrop::Oversized, out);
    if (p.size() < 2)
        return Count(TslDrop::Truncated, out);
    const size_t counted = size_t{Le16(p, 0)} + 2;
    if (counted > p.size() || p.size() < Tsl50HeaderBytes)
        return Count(TslDrop::Truncated, out);
    if (counted < p.size())
        return Count(TslDrop::CountMismatch, out);
    if (p[2] != 0)
        return Count(TslDrop::Version, out);
    const uint8_t flags = p[3];
    const uint16_t screen = Le16(p, 4);
    if (flags & FlagScreenControl) {
        ++out.packets;
        ++out.ignored;
        return;
    }

    // Checked whole before anything comes out.
    const size_t firstNew = out.messages.size();
    uint64_t ignored = 0;
    for (size_t at = Tsl50HeaderBytes; at < p.size();) {
        if (p.size() - at < Tsl50MessageHeadBytes) {
            out.messages.resize(firstNew);
            return Count(TslDrop::CountMismatch, out);
        }
        const uint16_t index = Le16(p, at);
        const uint16_t control = Le16(p, at + 2);
        const size_t length = Le16(p, at + 4);
        at += Tsl50MessageHeadBytes;
        if (length > p.size() - at) {
            out.messages.resize(firstNew);
            return Count(TslDrop::LengthOverrun, out);
        }
        const auto body = p.subspan(at, length);
        if (control & ControlDataFollows)
            ++ignored;
        else
            out.messages.push_back(
                {index, (flags & FlagUtf16) ? Utf16Text(body) : AsciiText(body), TslVersion::V50, screen});
        at += length;
    }
    ++out.packets;
    out.ignored += ignored;
}

// How a datagram is told to be 3.1 or 5.0:
// - 5.0 when its PBC + 2 is its size and its VER (byte 2) is 0;
// - 3.1 when its size is a whole number of 18-byte messages and the first byte
//   of every message is 0x80 + an address (0x80 to 0xFE).
// Byte 2 of a 3.1 datagram is the first character of a text, which is never
// 0 in a text a sender means; and a 5.0 packet would need its PBC's low byte
// and every 18th byte after it in 0x80-0xFE, at a size that is a multiple of
// 18, to look like 3.1. When a datagram fits both, it is 5.0 if it decodes as
// 5.0 without a fault, and 3.1 otherwise.
// A datagram of neither form is dropped: with VER 0 as a 5.0 packet whose
// count is wrong (Truncated, CountMismatch), with a PBC that fits and another
// VER as Version, anything else as Unrecognised.
void DecodeTslDatagram(std::span<const uint8_t> d, TslDecoded& out)
{
    if (d.size() > TslMaxPacketBytes)
        return Count(TslDrop::Oversized, out);
    const bool pbcFits = d.size() >= Tsl50HeaderBytes && size_t{Le16(d, 0)} + 2 == d.size();
    const bool verZero = d.size() >= 3 && d[2] == 0;
    const bool is50 = pbcFits && verZero;
    const bool is31 = Has31Shape(d);
    if (is50 && is31) {
        TslDecoded trial;
        DecodeTsl50Packet(d, trial);
        if (trial.Drops() == 0)
            return Append(trial, out);
        return Decode31(d, out);
    }
    if (is31)
        return Decode31(d, out);
    if (verZero)
        return DecodeTsl50Packet(d, out);
    if (pbcFits)
        return Count(TslDrop::Version, out);
    Count(TslDrop::Unrecognised, out);
}

void TslStreamDecoder::Feed(std::span<const uint8_t> bytes, TslDecoded& out)
{
    for (const uint8_t b : bytes) {
        if (!escape_) {
            if (b == Dle)
                escape_ = true;
            else
                Data(b, out);
            continue;
        }
        escape_ = false;
        if (b == Stx) {
            if (inPacket_)
                Drop(TslDrop::Truncated, out);
            Start();
        } else if (b == Dle) {
            Data(Dle, out);
        } else if (inPacket_) {
            Drop(TslDrop::Framing, out);
        } else {
            Stray(out);
        }
    }
}

void TslStreamDecoder::Finish(TslDecoded& out)
{
    if (inPacket_)
        Drop(TslDrop::Truncated, out);
    else if (escape_)
        Stray(out);
    escape_ = false;
    garbageCounted_ = false;
}

void TslStreamDecoder::Start()
{
    inPacket_ = true;
    garbageCounted_ = false;
    expected_ = 0;
    packet_.clear();
}

void TslStreamDecoder::Data(uint8_t byte, TslDecoded& out)
{
    if (!inPacket_)
        return Stray(out);
    packet_.push_back(byte);
    if (packet_.size() == 2) {
        expected_ = size_t{Le16(packet_, 0)} + 2;
        if (expected_ > TslMaxPacketBytes)
            return Drop(TslDrop::Oversized, out);
    }
    if (packet_.size() >= 2 && packet_.size() == expected_) {
        DecodeTsl50Packet(packet_, out);
        inPacket_ = false;
        packet_.clear();
    }
}

void TslStreamDecoder::Drop(TslDrop reason, TslDecoded& out)
{
    Count(reason, out);
    inPacket_ = false;
    garbageCounted_ = true; // what remains of the packet is not garbage again
    packet_.clear();
}

void TslStreamDecoder::Stray(TslDecoded& out)
{
    if (!garbageCounted_)
        Count(TslDrop::Garbage, out);
    garbageCounted_ = true;
}
