#include "server/tsl/TslDatagram.h"

#include "server/tsl/TslStream.h"

#include <vector>

namespace
{
constexpr uint8_t Dle = 0xFE;
constexpr uint8_t Stx = 0x02;
constexpr size_t Tsl40VbcAt = Tsl40HeadBytes - 1;

uint16_t Le16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A datagram's run of 3.1 and 4.0 messages, told apart by the byte after the
// 18 of 3.1: the next message's header (bit 7 set) or a 4.0 checksum (bit 7
// clear). False when the run does not cover the datagram exactly with sound
// messages; `out` then holds nothing of it.
bool DecodeEightBitRun(std::span<const uint8_t> d, TslVersions versions, TslDecoded& out)
{
    if (d.empty())
        return false;
    TslDecoded run;
    for (size_t at = 0; at < d.size();) {
        const size_t left = d.size() - at;
        if (!IsEightBitHeader(d[at]) || left < Tsl31MessageBytes)
            return false;
        const bool is31 = left == Tsl31MessageBytes || (d[at + Tsl31MessageBytes] & 0x80) != 0;
        const size_t size = is31                    ? Tsl31MessageBytes
                            : left < Tsl40HeadBytes ? 0
                                                    : Tsl40MessageBytes(d[at + Tsl40VbcAt]);
        if (size == 0 || size > left)
            return false;
        const auto message = d.subspan(at, size);
        const TslVersion version = is31 ? TslVersion::V31 : TslVersion::V40;
        if (!versions.Has(version))
            run.Count(TslDrop::Version);
        else if (is31)
            DecodeTsl31Message(message.first<Tsl31MessageBytes>(), run);
        else
            DecodeTsl40Message(message, run);
        at += size;
    }
    out.Append(std::move(run));
    return true;
}

// A bare datagram of 5.0: its first packet (PBC + 2 bytes), and any whole
// packets after it; bytes after the last that make no packet are counted
// (CountMismatch). A first packet that is dropped drops the datagram.
void DecodeBare50(std::span<const uint8_t> d, TslDecoded& out)
{
    size_t at = 0;
    do {
        const auto rest = d.subspan(at);
        if (rest.size() < Tsl50HeaderBytes || size_t{Le16(rest, 0)} + 2 > rest.size() || (at > 0 && rest[2] != 0))
            return out.Count(at == 0 ? TslDrop::Truncated : TslDrop::CountMismatch);
        const size_t size = size_t{Le16(rest, 0)} + 2;
        const uint64_t before = out.Drops();
        DecodeTsl50Packet(rest.first(size), out);
        if (out.Drops() != before)
            return;
        at += size;
    } while (at < d.size());
}
} // namespace

// What a datagram is, tried in this order, each where the input's framing
// allows it:
//   wrapped 5.0  it starts with DLE/STX: unstuffed, then one packet or
//                several, as on a stream;
//   bare 5.0     its VER (byte 2) is 0, or its PBC + 2 is its size: its
//                first PBC + 2 bytes a packet, then any whole packets after;
//   3.1 and 4.0  a run of messages that covers it exactly, each beginning
//                with 0x80 + an address (0x80 to 0xFE).
// The first form that decodes without a drop, in a version the input takes,
// is the one. When none does, the first form whose shape it has says why it
// was dropped (Version for a form the input does not take); a datagram of no
// shape is Unrecognised, or with framing on, Framing. Byte 2 of a 3.1
// message is the first character of its text, never 0 in a text a sender
// means, and a 3.1 header followed by 0x02 (address 126, tally 2) would need
// a PBC, VER and FLAGS after it to be taken as wrapped 5.0.
void DecodeTslDatagram(std::span<const uint8_t> d, const TslFormat& format, TslDecoded& out)
{
    if (d.size() > TslMaxPacketBytes)
        return out.Count(TslDrop::Oversized);
    struct Form {
        TslDecoded decoded;
        bool taken = false;
    };
    std::vector<Form> forms;
    const bool wrapped = d.size() >= 2 && d[0] == Dle && d[1] == Stx;
    const bool takes50 = format.versions.Has(TslVersion::V50);
    if (wrapped && format.framing != TslFraming::Off) {
        Form& f = forms.emplace_back();
        f.taken = takes50;
        TslStreamDecoder framed({TslFraming::On, TslVersions::Only(TslVersion::V50)});
        framed.Feed(d, f.decoded);
        framed.Finish(f.decoded);
    }
    if (format.framing != TslFraming::On) {
        const bool pbcFits = d.size() >= Tsl50HeaderBytes && size_t{Le16(d, 0)} + 2 == d.size();
        if ((d.size() >= 3 && d[2] == 0) || pbcFits) {
            Form& f = forms.emplace_back();
            f.taken = takes50;
            DecodeBare50(d, f.decoded);
        }
        TslDecoded run;
        if (DecodeEightBitRun(d, format.versions, run)) {
            Form& f = forms.emplace_back();
            f.taken = format.versions.HasEightBit();
            f.decoded = std::move(run);
        }
    }
    for (Form& f : forms)
        if (f.taken && f.decoded.Drops() == 0)
            return out.Append(std::move(f.decoded));
    if (forms.empty())
        return out.Count(format.framing == TslFraming::On && !wrapped ? TslDrop::Framing : TslDrop::Unrecognised);
    if (!forms.front().taken)
        return out.Count(TslDrop::Version);
    out.Append(std::move(forms.front().decoded));
}
