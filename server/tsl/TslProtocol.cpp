/*
 * Decodes display messages of the 3.1, 4.0 and 5.0 protocols into a TslDecoded, which gathers
 * texts and counts over many calls. 3.1 and 4.0 share one routine once the 4.0 checks have passed;
 * a 5.0 packet is walked message by message and yields either its whole content or a single drop
 * count. Texts come out as UTF-8 without trailing spaces, whichever encoding they arrived in. The
 * header checks judge a message from its first bytes, and the remaining functions convert option
 * words and names.
 */
#include "server/tsl/TslProtocol.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <numeric>

namespace
{
constexpr uint8_t Tsl31AddressMark = 0x80; // byte 0 of a 3.1 or 4.0 message: 0x80 + address
// Addresses run from 0 to 126, so 0xFF does not begin an 8-bit message.
constexpr uint8_t Tsl31LastAddressByte = 0x80 + 126;
constexpr size_t Tsl31TextBytes = 16;
constexpr uint8_t Tsl31CommandData = 0x40; // bit 6 of the control byte: not a text
constexpr size_t Tsl40ChecksumAt = 18;
constexpr size_t Tsl40VbcAt = 19;
constexpr uint8_t Tsl40VbcReserved = 0x80; // bit 7 of VBC: 0 in every 4.0 message
constexpr uint8_t Tsl40XdataCount = 0x0F;  // bits 3-0 of VBC
constexpr uint8_t Tsl40ChecksumMask = 0x7F;

constexpr uint8_t FlagUtf16 = 0x01;
constexpr uint8_t FlagScreenControl = 0x02;
constexpr uint8_t FlagsReserved = 0xFC;
constexpr uint16_t ControlDataFollows = 0x8000;

constexpr char32_t NotACharacter = U'\uFFFD';

// Low byte first: 0x34 0x12 gives 0x1234. The caller must have made sure that both bytes exist.
uint16_t Le16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void TrimTrailingSpaces(std::u32string& text)
{
    const size_t end = text.find_last_not_of(U' ');
    // A text of nothing but spaces has no last other character and is erased from 0, leaving it
    // empty.
    text.erase(end == std::u32string::npos ? 0 : end + 1);
}

// An 8-bit text: to its first NUL; UTF-8 when it is UTF-8, else ISO-8859-1.
std::string EightBitText(std::span<const uint8_t> bytes)
{
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    const std::string raw(bytes.begin(), end);
    std::u32string text;
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x7F; })) {
        text.assign(raw.begin(), raw.end());
    } else {
        text = DecodeUtf8(raw);
        // Bytes that do not survive decoding and encoding unchanged were not valid UTF-8. A lone
        // 0xE9 is such a case and takes the single-byte path.
        if (EncodeUtf8(text) != raw) // not UTF-8: each byte is its own character
            text = DecodeUtf8(FromAnsi(raw));
    }
    TrimTrailingSpaces(text);
    return EncodeUtf8(text);
}

std::string Utf16Text(std::span<const uint8_t> bytes)
{
    std::u32string text;
    const size_t units = bytes.size() / 2;
    bool ended = false;
    auto isLow = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    for (size_t i = 0; i < units && !ended; ++i) {
        const char32_t unit = Le16(bytes, 2 * i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (unit == 0) {
            // A zero unit ends the text; whatever follows it, an odd last byte included, is
            // padding and adds nothing.
            ended = true;
        } else if (high && i + 1 < units && isLow(Le16(bytes, 2 * i + 2))) {
            // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i then skips the low half, which would otherwise be taken
            // for an unpaired one.
            text += 0x10000 + ((unit - 0xD800) << 10) + (Le16(bytes, 2 * i + 2) - 0xDC00u);
            ++i;
        } else if (high || isLow(unit)) {
            text += NotACharacter;
        } else {
            text += unit;
        }
    }
    // An odd byte left over is half a unit and shows as one replacement character.
    if (!ended && bytes.size() % 2 != 0)
        text += NotACharacter;
    TrimTrailingSpaces(text);
    return EncodeUtf8(text);
}

void TakeEightBit(std::span<const uint8_t> message, TslVersion version, TslDecoded& out)
{
    // Counted before the control byte is looked at, so a command message is both a packet taken
    // and an ignored one.
    ++out.packets;
    if (message[1] & Tsl31CommandData) {
        ++out.ignored;
        return;
    }
    // Byte 0 must already have passed IsEightBitHeader: a smaller byte would wrap, 0x7F becoming
    // index 65535.
    out.messages.push_back({static_cast<uint16_t>(message[0] - Tsl31AddressMark),
                            EightBitText(message.subspan(2, Tsl31TextBytes)), version, TslEveryScreen});
}

} // namespace

const char* TslVersionName(TslVersion version)
{
    switch (version) {
    case TslVersion::V31: return "3.1";
    case TslVersion::V40: return "4.0";
    case TslVersion::V50: return "5.0";
    }
    return "?";
}

std::string TslVersions::Text() const
{
    if (*this == All())
        return "all";
    std::string text;
    for (size_t i = 0; i < TslVersionCount; ++i)
        if (Has(TslVersion(i)))
            text += (text.empty() ? "" : ",") + std::string(TslVersionName(TslVersion(i)));
    return text;
}

bool TslVersions::Parse(std::string_view text, TslVersions& versions, std::string& why)
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    };
    if (trim(text) == "all") {
        versions = All();
        return true;
    }
    TslVersions parsed = None();
    // With <= the empty word after a trailing comma is still examined, so "3.1," is refused.
    // Without a further comma, start ends one past the size and the loop stops.
    for (size_t start = 0; start <= text.size();) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view word = trim(text.substr(start, comma - start));
        bool known = false;
        for (size_t i = 0; i < TslVersionCount; ++i)
            if (word == TslVersionName(TslVersion(i))) {
                parsed = parsed.With(TslVersion(i));
                known = true;
            }
        if (!known) {
            why = "\"" + std::string(word) + "\" is not a version of TSL UMD (3.1, 4.0, 5.0, or all)";
            return false;
        }
        start = comma + 1;
    }
    // Assigned after the last word is known, so a refused list leaves the caller's versions as
    // they were.
    versions = parsed;
    return true;
}

const char* TslFramingName(TslFraming framing)
{
    switch (framing) {
    case TslFraming::Auto: return "auto";
    case TslFraming::On: return "on";
    case TslFraming::Off: return "off";
    }
    return "?";
}

// The word must match exactly, without trimming or change of case; on failure the framing is left
// alone.
bool ParseTslFraming(std::string_view text, TslFraming& framing, std::string& why)
{
    for (const TslFraming f : {TslFraming::Auto, TslFraming::On, TslFraming::Off})
        if (text == TslFramingName(f)) {
            framing = f;
            return true;
        }
    why = "\"" + std::string(text) + "\" is none of auto, on, off";
    return false;
}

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
    case TslDrop::Checksum: return "checksum";
    }
    return "unknown";
}

uint64_t TslDecoded::Drops() const
{
    // The start value sets the type of the sum; a plain 0 would add up in int.
    return std::accumulate(drops.begin(), drops.end(), uint64_t{0});
}

void TslDecoded::Append(TslDecoded&& other)
{
    std::move(other.messages.begin(), other.messages.end(), std::back_inserter(messages));
    packets += other.packets;
    ignored += other.ignored;
    for (size_t i = 0; i < TslDropKinds; ++i)
        drops[i] += other.drops[i];
    // The moved-from messages are still in the other's list, and its counts would be added twice
    // if it were appended again.
    other.Clear();
}

void TslDecoded::Clear()
{
    messages.clear();
    packets = ignored = 0;
    drops.fill(0);
}

bool IsEightBitHeader(uint8_t byte)
{
    return byte >= Tsl31AddressMark && byte <= Tsl31LastAddressByte;
}

// The length follows from VBC: 0x02 means the head and two bytes of XDATA. Zero means that bit 7
// is set and this is no 4.0 message, so callers must test for it before using the length.
size_t Tsl40MessageBytes(uint8_t vbc)
{
    return (vbc & Tsl40VbcReserved) ? 0 : Tsl40HeadBytes + (vbc & Tsl40XdataCount);
}

bool IsPlausible50Header(std::span<const uint8_t> head)
{
    // The count leaves out its own two bytes, so 10 stands for a packet of 12. Needs at least four
    // bytes in head.
    const size_t counted = size_t{Le16(head, 0)} + 2;
    return counted >= Tsl50HeaderBytes && counted <= TslMaxPacketBytes && head[2] == 0 &&
           (head[3] & FlagsReserved) == 0;
}

void DecodeTsl31Message(std::span<const uint8_t, Tsl31MessageBytes> message, TslDecoded& out)
{
    TakeEightBit(message, TslVersion::V31, out);
}

void DecodeTsl40Message(std::span<const uint8_t> m, TslDecoded& out)
{
    if (m.size() < Tsl40HeadBytes || Tsl40MessageBytes(m[Tsl40VbcAt]) == 0)
        return out.Count(TslDrop::Version);
    // The checksum is the negated sum of the first Tsl31MessageBytes bytes, modulo 128: a sum of
    // 0xA90 has 0x10 in its low seven bits and needs 0x70. Unsigned arithmetic makes the negation
    // wrap as required.
    const unsigned sum = std::accumulate(m.begin(), m.begin() + Tsl31MessageBytes, 0u);
    if (m[Tsl40ChecksumAt] != ((0u - sum) & Tsl40ChecksumMask))
        return out.Count(TslDrop::Checksum);
    TakeEightBit(m, TslVersion::V40, out);
}

void DecodeTsl50Packet(std::span<const uint8_t> p, TslDecoded& out)
{
    if (p.size() > TslMaxPacketBytes)
        return out.Count(TslDrop::Oversized);
    if (p.size() < 2)
        return out.Count(TslDrop::Truncated);
    const size_t counted = size_t{Le16(p, 0)} + 2;
    // For 12 bytes received, a count of 10 fits, 12 would need 14 and means truncated, and 8
    // leaves two bytes over, which is a count mismatch. Past these checks the header fields can be
    // read.
    if (counted > p.size() || p.size() < Tsl50HeaderBytes)
        return out.Count(TslDrop::Truncated);
    if (counted < p.size())
        return out.Count(TslDrop::CountMismatch);
    if (p[2] != 0)
        return out.Count(TslDrop::Version);
    const uint8_t flags = p[3];
    const uint16_t screen = Le16(p, 4);
    // The packet counts as taken, but its body is not walked as display messages.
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
            return out.Count(TslDrop::CountMismatch);
        }
        const uint16_t index = Le16(p, at);
        const uint16_t control = Le16(p, at + 2);
        const size_t length = Le16(p, at + 4);
        at += Tsl50MessageHeadBytes;
        // Compared with what is left rather than by adding to the position, which never passes the
        // end; the subtraction therefore cannot wrap.
        if (length > p.size() - at) {
            out.messages.resize(firstNew);
            return out.Count(TslDrop::LengthOverrun);
        }
        const auto body = p.subspan(at, length);
        if (control & ControlDataFollows)
            ++ignored;
        else
            out.messages.push_back(
                {index, (flags & FlagUtf16) ? Utf16Text(body) : EightBitText(body), TslVersion::V50, screen});
        at += length;
    }
    // Reached only by a packet whose messages fill it exactly; one with a header and no messages
    // counts too.
    ++out.packets;
    out.ignored += ignored;
}
