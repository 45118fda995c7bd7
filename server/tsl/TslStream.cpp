/*
 * Cuts a byte stream into packets and hands complete ones to the decoders, counting what it drops
 * in TslDecoded. Feed gathers bytes in raw_, where ParseRaw works from the front: Decide settles
 * the mode, then Bare50 or EightBit take packets one by one. In Wrapped50 mode bytes bypass raw_
 * and go singly through FeedWrapped, which undoes the doubling and fills packet_. The mode,
 * garbageCounted_ and an unfinished packet last from one Feed to the next, until Finish accounts
 * for the remainder and resets the decoder.
 */
#include "server/tsl/TslStream.h"

#include <algorithm>

namespace
{
constexpr uint8_t Dle = 0xFE;   // doubled inside a packet
constexpr uint8_t Stx = 0x02;   // after a single DLE: a packet starts
constexpr size_t HeadBytes = 4; // PBC, VER, FLAGS: enough to judge a 5.0 header

uint16_t Le16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The first HeadBytes of a wrapped packet whose DLE/STX is at rest[0..1],
// unstuffed; fewer when the stream has not brought them yet.
std::vector<uint8_t> WrappedHead(std::span<const uint8_t> rest)
{
    std::vector<uint8_t> head;
    for (size_t i = 2; i < rest.size() && head.size() < HeadBytes; ++i) {
        if (rest[i] == Dle) {
            if (i + 1 >= rest.size() || rest[i + 1] != Dle)
                break; // a lone DLE: not a packet's byte
            ++i;
        }
        head.push_back(rest[i]);
    }
    return head;
}
} // namespace

TslStreamDecoder::TslStreamDecoder(TslFormat format) : format_(format)
{
    if (format_.framing == TslFraming::On)
        mode_ = Carries::Wrapped50;
}

size_t TslStreamDecoder::Buffered() const
{
    return mode_ == Carries::Wrapped50 ? packet_.size() : raw_.size();
}

void TslStreamDecoder::Feed(std::span<const uint8_t> bytes, TslDecoded& out)
{
    while (!bytes.empty()) {
        // Tested on every pass, since ParseRaw may find the stream to be wrapped in the middle of
        // a long read.
        if (mode_ == Carries::Wrapped50)
            return FeedWrapped(bytes, out);
        // A packet's worth at a time, so that the buffer stays bounded.
        const size_t n = std::min(bytes.size(), TslMaxPacketBytes);
        raw_.insert(raw_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        ParseRaw(false, out);
    }
}

void TslStreamDecoder::Finish(TslDecoded& out)
{
    if (mode_ == Carries::Wrapped50) {
        // A packet cut off here also covers a pending 0xFE inside it; outside a packet, a last
        // unpaired 0xFE is a stray byte not yet judged.
        if (inPacket_)
            Drop(TslDrop::Truncated, out);
        else if (escape_)
            Stray(out);
    } else {
        ParseRaw(true, out);
    }
    *this = TslStreamDecoder(format_);
}

void TslStreamDecoder::ParseRaw(bool atEnd, TslDecoded& out)
{
    size_t at = 0;
    while (at < raw_.size()) {
        const auto rest = std::span<const uint8_t>(raw_).subspan(at);
        Step step = Step::NeedMore;
        size_t used = 0;
        if (mode_ == Carries::Unknown) {
            step = Decide(rest, atEnd);
            if (mode_ == Carries::Wrapped50) {
                // rest looks into raw_, which the next line clears, so the bytes are copied first.
                // The copy still begins with DLE/STX, which FeedWrapped needs to open the packet.
                const std::vector<uint8_t> remaining(rest.begin(), rest.end());
                raw_.clear();
                return FeedWrapped(remaining, out);
            }
            if (step == Step::Taken)
                continue; // the mode is known: parse the same bytes as it
        } else if (mode_ == Carries::Bare50) {
            step = Bare50(rest, used, out);
        } else {
            step = EightBit(rest, atEnd, used, out);
        }
        if (step == Step::NeedMore) {
            if (atEnd) { // the stream ended inside a packet, or before one could be told
                if (mode_ == Carries::Unknown)
                    Stray(out);
                else
                    out.Count(TslDrop::Truncated);
                at = raw_.size();
            }
            break;
        }
        // One byte is passed over and the next tried as a start; garbageCounted_ stays set until a
        // step is Taken, so the run counts once.
        if (step == Step::Garbage) {
            Stray(out);
            ++at;
            continue;
        }
        garbageCounted_ = false;
        at += used;
    }
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(at));
}

TslStreamDecoder::Step TslStreamDecoder::Decide(std::span<const uint8_t> rest, bool atEnd)
{
    const bool takes50 = format_.versions.Has(TslVersion::V50);
    // 0xFE is also 0x80 + 126, so a start that fails the wrapped tests can still be an 8-bit
    // message for display 126 further down.
    if (takes50 && format_.framing != TslFraming::Off && rest[0] == Dle) {
        if (rest.size() < 2 && !atEnd)
            return Step::NeedMore;
        if (rest.size() >= 2 && rest[1] == Stx) {
            const std::vector<uint8_t> head = WrappedHead(rest);
            // Each of the four head bytes may come doubled, so 2 + 2 * 4 = 10 raw bytes are enough
            // for a verdict; a head still short by then was broken off by a lone DLE.
            if (head.size() < HeadBytes && !atEnd && rest.size() < 2 + 2 * HeadBytes)
                return Step::NeedMore;
            if (head.size() == HeadBytes && IsPlausible50Header(head)) {
                mode_ = Carries::Wrapped50;
                return Step::Taken;
            }
        }
    }
    if (takes50) {
        if (rest.size() < HeadBytes && !atEnd)
            return Step::NeedMore;
        if (rest.size() >= HeadBytes && IsPlausible50Header(rest)) {
            mode_ = Carries::Bare50;
            return Step::Taken;
        }
    }
    if (format_.versions.HasEightBit() && IsEightBitHeader(rest[0])) {
        mode_ = Carries::EightBit;
        return Step::Taken;
    }
    return Step::Garbage;
}

TslStreamDecoder::Step TslStreamDecoder::Bare50(std::span<const uint8_t> rest, size_t& used, TslDecoded& out)
{
    if (rest.size() < HeadBytes)
        return Step::NeedMore;
    if (!IsPlausible50Header(rest))
        return Step::Garbage;
    // PBC leaves out its own two bytes: 10 00 reads as 16, so the packet is 18 bytes long.
    const size_t size = size_t{Le16(rest, 0)} + 2;
    if (rest.size() < size)
        return Step::NeedMore;
    DecodeTsl50Packet(rest.first(size), out);
    used = size;
    return Step::Taken;
}

TslStreamDecoder::Step TslStreamDecoder::EightBit(std::span<const uint8_t> rest, bool atEnd, size_t& used,
                                                  TslDecoded& out)
{
    if (!IsEightBitHeader(rest[0]))
        return Step::Garbage;
    if (rest.size() < Tsl31MessageBytes)
        return Step::NeedMore;
    int version = eightBitVersion_;
    // Decided once per stream. With both versions taken, a 19th byte of 0x85 has bit 7 set and is
    // read as the next 3.1 header, while 0x35 is read as a checksum, which is kept to 7 bits.
    if (version < 0) {
        if (!format_.versions.Has(TslVersion::V40))
            version = int(TslVersion::V31);
        else if (!format_.versions.Has(TslVersion::V31))
            version = int(TslVersion::V40);
        else if (rest.size() == Tsl31MessageBytes && !atEnd)
            return Step::NeedMore; // the next byte tells
        else
            version = rest.size() == Tsl31MessageBytes || (rest[Tsl31MessageBytes] & 0x80) ? int(TslVersion::V31)
                                                                                           : int(TslVersion::V40);
        eightBitVersion_ = version;
    }
    if (version == int(TslVersion::V31)) {
        DecodeTsl31Message(rest.first<Tsl31MessageBytes>(), out);
        used = Tsl31MessageBytes;
        return Step::Taken;
    }
    if (rest.size() < Tsl40HeadBytes)
        return Step::NeedMore;
    const size_t size = Tsl40MessageBytes(rest[Tsl40HeadBytes - 1]);
    if (size == 0) { // a VBC of no 4.0 message: its head is dropped
        out.Count(TslDrop::Version);
        used = Tsl40HeadBytes;
        return Step::Taken;
    }
    if (rest.size() < size)
        return Step::NeedMore;
    DecodeTsl40Message(rest.first(size), out);
    used = size;
    return Step::Taken;
}

void TslStreamDecoder::FeedWrapped(std::span<const uint8_t> bytes, TslDecoded& out)
{
    for (const uint8_t b : bytes) {
        // escape_ outlives the call, so a pair split between two reads still joins. FE FE 02 gives
        // the data bytes FE and 02 and no start, because the second FE clears escape_.
        if (!escape_) {
            if (b == Dle)
                escape_ = true;
            else
                Data(b, out);
            continue;
        }
        escape_ = false;
        if (b == Stx) {
            // Drop must come before Start, since it clears inPacket_ and packet_ and sets
            // garbageCounted_.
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
        // A PBC of 2046 gives 2048 and passes; 2047 is dropped here. Refusing at the second byte
        // keeps packet_ within TslMaxPacketBytes.
        if (expected_ > TslMaxPacketBytes)
            return Drop(TslDrop::Oversized, out);
    }
    if (packet_.size() >= 2 && packet_.size() == expected_) {
        DecodeTsl50Packet(packet_, out);
        // Until the next DLE/STX, data bytes are now stray, and as Start cleared garbageCounted_,
        // the first of them is counted.
        inPacket_ = false;
        packet_.clear();
    }
}

void TslStreamDecoder::Drop(TslDrop reason, TslDecoded& out)
{
    out.Count(reason);
    inPacket_ = false;
    garbageCounted_ = true; // what remains of the packet is not garbage again
    packet_.clear();
}

void TslStreamDecoder::Stray(TslDecoded& out)
{
    if (!garbageCounted_)
        out.Count(TslDrop::Garbage);
    garbageCounted_ = true;
}
