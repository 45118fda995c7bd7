/*
 * Turns the byte stream of an SW-P-08 connection into checked frames and frames into messages, and
 * builds a client's requests the other way. Received bytes go through Feed, which keeps a
 * half-read frame and its escape state between calls and appends events and drop counts to the
 * caller's result. The DATA of a Frame event then goes to DecodeSwp08Message, which keeps no
 * state. Outgoing, a function ending in Data chooses the standard or extended command, and
 * Swp08Frame wraps its result for the wire. Finish belongs at the end of a connection, since it
 * resets the decoder.
 */
#include "server/routers/swp08/Swp08Protocol.h"

#include <algorithm>

namespace
{
constexpr int MultiplierStep = 128; // the multiplier carries a port's DIV 128, the next byte its MOD 128
constexpr uint8_t BadSourceBit = 0x08;
constexpr char InPlaceOfUnprintable = '?';

// Matrix 2 and level 3 give 0x23. The masks would turn matrix 16 into 0, so callers check the
// range first.
uint8_t MatrixLevel(int matrix, int level)
{
    return static_cast<uint8_t>((matrix & 0x0F) << 4 | (level & 0x0F));
}

// Ports are not looked at here: the requests that carry one test it themselves.
bool Standard(int matrix, int level)
{
    return matrix <= Swp08LastStandardMatrix && level <= Swp08LastStandardLevel;
}

uint8_t High(int value)
{
    return static_cast<uint8_t>(value >> 8 & 0xFF);
}
uint8_t Low(int value)
{
    return static_cast<uint8_t>(value & 0xFF);
}
// High byte first: 0x01, 0x2C is 300. There is no bounds check, so the caller must know that d[at
// + 1] exists.
int Word(std::span<const uint8_t> d, size_t at)
{
    return d[at] << 8 | d[at + 1];
}

// A fixed-width name as a label's text: it ends at its first NUL, loses its
// trailing blanks, and what is not printable ASCII becomes '?'.
std::string NameText(std::span<const uint8_t> bytes)
{
    std::string name;
    for (const uint8_t b : bytes) {
        if (b == 0)
            break;
        name += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : InPlaceOfUnprintable;
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// The names of a names response from byte `at` of `d`: its length code,
// first port (two bytes), count, then the names.
bool Names(std::span<const uint8_t> d, size_t at, Swp08Message& m)
{
    // The fixed part is four bytes, and all are checked for before the first is read.
    if (d.size() < at + 4)
        return false;
    const int code = d[at];
    // The code becomes an index into Swp08NameLengths, so an unknown one has to stop here.
    if (code >= static_cast<int>(std::size(Swp08NameLengths)))
        return false;
    m.nameLength = Swp08NameLengths[code];
    m.first = Word(d, at + 1);
    const size_t count = d[at + 3];
    const size_t from = at + 4;
    // The whole list is measured before a name is taken, so a count that runs past the end yields
    // no names. Two names of 8 characters with `at` 2 need 6 + 16 = 22 bytes; bytes beyond them
    // are ignored.
    if (d.size() < from + count * size_t(m.nameLength))
        return false;
    for (size_t i = 0; i < count; ++i)
        m.names.push_back(NameText(d.subspan(from + i * size_t(m.nameLength), size_t(m.nameLength))));
    return true;
}
} // namespace

int Swp08NameLengthCode(int characters)
{
    const auto at = std::find(std::begin(Swp08NameLengths), std::end(Swp08NameLengths), characters);
    return at == std::end(Swp08NameLengths) ? -1 : static_cast<int>(at - std::begin(Swp08NameLengths));
}

// A state machine over single bytes. Its state is in members, so a frame, or even a DLE and its
// partner, may be split between two calls.
void Swp08FrameDecoder::Feed(std::span<const uint8_t> bytes, Swp08Framed& out)
{
    for (const uint8_t b : bytes) {
        // body_ stops growing at 257 bytes, 255 of DATA with BTC and CHK. What follows just sets
        // tooLong_, so the frame is still followed to its DLE ETX and gets one answer.
        if (!escape_) {
            if (b == Swp08Dle)
                escape_ = true;
            else if (!inFrame_)
                Stray(out);
            else if (body_.size() > Swp08MaxDataBytes + 1)
                tooLong_ = true; // DATA, BTC and CHK are in: more is too long
            else
                body_.push_back(b);
            continue;
        }
        escape_ = false;
        switch (b) {
        // A doubled DLE is one byte of 0x10, under the same limit as a plain byte.
        case Swp08Dle:
            if (!inFrame_)
                Stray(out);
            else if (body_.size() > Swp08MaxDataBytes + 1)
                tooLong_ = true;
            else
                body_.push_back(b);
            break;
        case Swp08Stx:
            // Bad clears inFrame_, so it has to run before the new frame sets it.
            if (inFrame_)
                Bad(RouterDrop::Framing, out); // a frame cut by the next
            inFrame_ = true;
            tooLong_ = false;
            body_.clear();
            garbageCounted_ = false;
            break;
        case Swp08Etx:
            if (inFrame_)
                End(out);
            else
                Stray(out);
            break;
        case Swp08Ack:
        case Swp08Nak:
            // Never inside a frame, where every DLE is doubled: one there cut it.
            if (inFrame_)
                Bad(RouterDrop::Framing, out);
            // The acknowledgement counts even when it cut a frame: the events are then Bad, Ack in
            // that order.
            out.events.push_back({b == Swp08Ack ? Swp08Event::Kind::Ack : Swp08Event::Kind::Nak, {}, {}});
            garbageCounted_ = false;
            break;
        // After Bad the decoder is outside a frame, so the rest of the broken one is a garbage run
        // until the next DLE STX.
        default:
            if (inFrame_)
                Bad(RouterDrop::Framing, out); // a DLE not doubled
            else
                Stray(out);
            break;
        }
    }
}

// Replacing the whole decoder keeps a lone DLE or half a frame from joining the first bytes of the
// next connection. No event is made, just the count.
void Swp08FrameDecoder::Finish(Swp08Framed& out)
{
    if (inFrame_)
        ++out.drops[static_cast<size_t>(RouterDrop::Truncated)];
    *this = Swp08FrameDecoder();
}

// Event and count are made together, and the frame's bytes are discarded. garbageCounted_ stays as
// it is, so what trails the frame can still be counted.
void Swp08FrameDecoder::Bad(RouterDrop reason, Swp08Framed& out)
{
    out.events.push_back({Swp08Event::Kind::Bad, {}, reason});
    ++out.drops[static_cast<size_t>(reason)];
    inFrame_ = false;
    tooLong_ = false;
    body_.clear();
}

// The first check that fails gives the reason. Length comes first because an overlong body_ lacks
// bytes and its count would mean nothing. Then BTC, the last byte but one, must equal the number
// of bytes before it: a body_ of 6 needs a 4 at index 4. Testing for 3 bytes first keeps that
// index from wrapping below zero.
void Swp08FrameDecoder::End(Swp08Framed& out)
{
    if (tooLong_)
        return Bad(RouterDrop::Oversized, out);
    // DATA (at least its command byte), BTC, CHK.
    if (body_.size() < 3 || body_[body_.size() - 2] != body_.size() - 2)
        return Bad(RouterDrop::ByteCount, out);
    // CHK is the negated sum of the rest, so all bytes together make 0 modulo 256.
    uint8_t sum = 0;
    for (const uint8_t b : body_)
        sum = static_cast<uint8_t>(sum + b);
    if (sum != 0)
        return Bad(RouterDrop::Checksum, out);
    // BTC and CHK have done their work; the event gets DATA alone.
    body_.resize(body_.size() - 2);
    out.events.push_back({Swp08Event::Kind::Frame, std::move(body_), {}});
    // A moved-from vector has no promised content, so it is emptied for the next frame.
    body_.clear();
    inFrame_ = false;
}

// A run ends at DLE STX, DLE ACK or DLE NAK, where Feed clears garbageCounted_.
void Swp08FrameDecoder::Stray(Swp08Framed& out)
{
    if (!garbageCounted_)
        ++out.drops[static_cast<size_t>(RouterDrop::Garbage)];
    garbageCounted_ = true;
}

std::vector<uint8_t> Swp08Frame(std::span<const uint8_t> data)
{
    std::vector<uint8_t> frame = {Swp08Dle, Swp08Stx};
    uint8_t sum = 0;
    // Doubling happens on output alone; the count and sum are taken from the single bytes, as End
    // sees them.
    auto put = [&](uint8_t b) {
        frame.push_back(b);
        if (b == Swp08Dle)
            frame.push_back(b);
    };
    for (const uint8_t b : data) {
        put(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    // One byte holds the count, so more than 255 bytes of DATA would wrap: the caller keeps the
    // limit.
    const uint8_t count = static_cast<uint8_t>(data.size());
    // The count is 0x10 for 16 bytes of DATA, and the checksum can be 0x10 too, so both go through
    // put.
    put(count);
    // DATA 0x15, 0x00 sums to 21; with the count 2 that is 23, so CHK is 0xE9 (233), and 23 + 233
    // = 256.
    put(static_cast<uint8_t>(-(sum + count)));
    // These two bypass put: a doubled DLE would read as data and the frame would not end.
    frame.push_back(Swp08Dle);
    frame.push_back(Swp08Etx);
    return frame;
}

// The message is reset first, so fields a command does not carry keep their defaults. After false
// it may be partly filled. `why` is set to Malformed up front and means nothing when the result is
// true. Lengths are minimums: trailing bytes are accepted.
bool DecodeSwp08Message(std::span<const uint8_t> d, Swp08Message& m, RouterDrop& why)
{
    m = Swp08Message();
    why = RouterDrop::Malformed;
    if (d.empty())
        return false;
    m.command = d[0];
    // Reads d[1], so a case checks the size before calling it.
    auto standardTable = [&] {
        m.matrix = d[1] >> 4;
        m.level = d[1] & 0x0F;
    };
    switch (m.command) {
    case Swp08Command::Tally:
    case Swp08Command::Connected:
        if (d.size() < 5)
            return false;
        m.kind = m.command == Swp08Command::Tally ? Swp08Message::Kind::Tally : Swp08Message::Kind::Connected;
        standardTable();
        // Multiplier 0x12 with bytes 5 and 10 is destination 1 * 128 + 5 = 133 and source 2 * 128
        // + 10 = 266. The masks keep bit 7 and the status bit out of the numbers.
        m.destination = (d[2] >> 4 & 0x07) * MultiplierStep + (d[3] & 0x7F);
        m.source = (d[2] & 0x07) * MultiplierStep + (d[4] & 0x7F);
        m.badSource = d[2] & BadSourceBit;
        return true;
    case Swp08Command::ExtendedTally:
    case Swp08Command::ExtendedConnected:
        if (d.size() < 7)
            return false;
        m.kind = m.command == Swp08Command::ExtendedTally ? Swp08Message::Kind::Tally : Swp08Message::Kind::Connected;
        m.extended = true;
        m.matrix = d[1];
        m.level = d[2];
        m.destination = Word(d, 3);
        m.source = Word(d, 5);
        return true;
    case Swp08Command::TallyDumpByte: {
        // The first test makes the count in d[2] readable, the second covers the sources it
        // announces, one byte each.
        if (d.size() < 4 || d.size() < 4 + size_t(d[2]))
            return false;
        m.kind = Swp08Message::Kind::TallyDump;
        standardTable();
        m.first = d[3];
        for (size_t i = 0; i < d[2]; ++i)
            m.sources.push_back(d[4 + i]);
        return true;
    }
    case Swp08Command::TallyDumpWord:
    case Swp08Command::ExtendedTallyDumpWord: {
        const bool extended = m.command == Swp08Command::ExtendedTallyDumpWord;
        const size_t head = extended ? 6 : 5; // command, table (one byte or two), count, first (two bytes)
        if (d.size() < head)
            return false;
        // Counted back from the end of the head, the count is d[2] in the standard form and d[3]
        // in the extended one, with the first port right behind it.
        const size_t count = d[head - 3];
        if (d.size() < head + 2 * count)
            return false;
        m.kind = Swp08Message::Kind::TallyDump;
        m.extended = extended;
        if (extended) {
            m.matrix = d[1];
            m.level = d[2];
        } else
            standardTable();
        m.first = Word(d, head - 2);
        for (size_t i = 0; i < count; ++i)
            m.sources.push_back(Word(d, head + 2 * i));
        return true;
    }
    case Swp08Command::SourceNames:
    case Swp08Command::DestinationNames:
        if (d.size() < 2)
            return false;
        m.kind = m.command == Swp08Command::SourceNames ? Swp08Message::Kind::SourceNames
                                                        : Swp08Message::Kind::DestinationNames;
        standardTable();
        return Names(d, 2, m);
    case Swp08Command::ExtendedSourceNames:
        if (d.size() < 3)
            return false;
        m.kind = Swp08Message::Kind::SourceNames;
        m.extended = true;
        m.matrix = d[1];
        m.level = d[2];
        return Names(d, 3, m);
    case Swp08Command::ExtendedDestinationNames:
        if (d.size() < 2)
            return false;
        m.kind = Swp08Message::Kind::DestinationNames;
        m.extended = true;
        m.matrix = d[1];
        // This response has no level byte, so its names part starts at byte 2 and m.level stays 0.
        return Names(d, 2, m);
    // Unknown commands succeed, so that the caller can tell them from damaged ones.
    default: m.kind = Swp08Message::Kind::Other; return true;
    }
}

std::vector<uint8_t> Swp08InterrogateData(int matrix, int level, int destination)
{
    // Destination 300 becomes 300 / 128 = 2, shifted to 0x20, and 300 % 128 = 44.
    if (Standard(matrix, level) && destination <= Swp08LastStandardPort)
        return {Swp08Command::Interrogate, MatrixLevel(matrix, level),
                static_cast<uint8_t>(destination / MultiplierStep << 4),
                static_cast<uint8_t>(destination % MultiplierStep)};
    return {Swp08Command::ExtendedInterrogate, Low(matrix), Low(level), High(destination), Low(destination)};
}

std::vector<uint8_t> Swp08ConnectData(int matrix, int level, int destination, int source)
{
    // One port above 1023 moves the whole request to the extended form. Destination 133 and source
    // 266 give the multiplier 0x12, then 5 and 10.
    if (Standard(matrix, level) && destination <= Swp08LastStandardPort && source <= Swp08LastStandardPort)
        return {Swp08Command::Connect, MatrixLevel(matrix, level),
                static_cast<uint8_t>(destination / MultiplierStep << 4 | source / MultiplierStep),
                static_cast<uint8_t>(destination % MultiplierStep), static_cast<uint8_t>(source % MultiplierStep)};
    return {Swp08Command::ExtendedConnect,
            Low(matrix),
            Low(level),
            High(destination),
            Low(destination),
            High(source),
            Low(source)};
}

std::vector<uint8_t> Swp08TallyDumpRequestData(int matrix, int level)
{
    // No port is sent, so matrix and level alone decide the form.
    if (Standard(matrix, level))
        return {Swp08Command::TallyDumpRequest, MatrixLevel(matrix, level)};
    return {Swp08Command::ExtendedTallyDumpRequest, Low(matrix), Low(level)};
}

std::vector<uint8_t> Swp08SourceNamesRequestData(int matrix, int level, int lengthCode)
{
    if (Standard(matrix, level))
        return {Swp08Command::SourceNamesRequest, MatrixLevel(matrix, level), Low(lengthCode)};
    return {Swp08Command::ExtendedSourceNamesRequest, Low(matrix), Low(level), Low(lengthCode)};
}

std::vector<uint8_t> Swp08DestinationNamesRequestData(int matrix, int lengthCode)
{
    // Destination names are asked for by matrix; the level bits go out as 0, and no level can
    // force the extended form.
    if (matrix <= Swp08LastStandardMatrix)
        return {Swp08Command::DestinationNamesRequest, MatrixLevel(matrix, 0), Low(lengthCode)};
    return {Swp08Command::ExtendedDestinationNamesRequest, Low(matrix), Low(lengthCode)};
}
