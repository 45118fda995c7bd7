/*
 * Turns a client's bytes into checked requests and sends the replies one frame at a time. Received
 * undoes the DLE doubling and gathers a frame in raw_, Frame checks and acknowledges it, and
 * Request puts the answers in queue_. ACK and NAK go straight into out.writes, while message
 * frames pass through Release, which lets one out and holds it in awaiting_ until Answered clears
 * it. Answered does not send the next frame itself, so Received and Tick end with Release, as Tell
 * does after queueing.
 */
#include "router/Swp08Peer.h"

#include <algorithm>

namespace
{
// The link layer's bytes.
constexpr uint8_t DLE = 0x10, STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;
const std::string AckPair = {char(DLE), char(ACK)};
const std::string NakPair = {char(DLE), char(NAK)};
// The byte count is a single byte, so the data can be 255 bytes at most; doubled DLEs are counted
// once.
constexpr size_t LongestFrame = 255 + 2; // DATA, BTC, CHK
// How many tallies one dump message carries, in the byte and word forms.
constexpr int TalliesPerByteDump = 128;
constexpr int TalliesPerWordDump = 64;
constexpr int LastByteFormNumber = 191;
constexpr size_t NameBytesPerMessage = 128;
constexpr size_t LongestMessage = 255;
constexpr int NameLengthOfCode[] = {4, 8, 12, 16, 32};
// The commands it answers, as its protocol implementation response lists them.
constexpr uint8_t Implemented[] = {1, 2, 21, 97, 100, 102, 129, 130, 149, 228, 230};

// The data must be at most 255 bytes, or the count would wrap. The sum takes each byte once,
// before doubling, and the count and checksum are doubled too when they happen to be 0x10. Data
// {0x61} sums with its count 1 to 0x62, so the checksum is 0x9E and the frame 10 02 61 01 9E 10
// 03.
std::string Framed(const std::vector<uint8_t>& data)
{
    std::string frame = {char(DLE), char(STX)};
    unsigned sum = 0;
    auto put = [&](uint8_t b) {
        frame += char(b);
        if (b == DLE)
            frame += char(b);
    };
    for (uint8_t b : data) {
        sum += b;
        put(b);
    }
    put(uint8_t(data.size()));
    sum += uint8_t(data.size());
    // When the low byte of the sum is 0 this is 0x100, which the cast turns into the right
    // checksum, 0.
    put(uint8_t(0x100 - (sum & 0xFF)));
    frame += char(DLE);
    frame += char(ETX);
    return frame;
}

uint8_t Hi(int n)
{
    return uint8_t(n >> 8);
}
uint8_t Lo(int n)
{
    return uint8_t(n & 0xFF);
}

// A name in exactly `length` characters: cut, or padded with spaces, what is
// not printable ASCII as '?'.
std::string Fixed(const std::string& name, int length)
{
    std::string out;
    for (char c : name) {
        if (int(out.size()) == length)
            break;
        // This works on bytes, so a letter of two bytes in UTF-8 becomes two question marks and
        // takes two places of the length.
        out += c >= 0x20 && c <= 0x7E ? c : '?';
    }
    out.resize(size_t(length), ' ');
    return out;
}

// Crosspoint Tally or Connected, in the form its numbers need.
std::vector<uint8_t> Crosspoint(bool connected, int matrix, int level, int destination, int source)
{
    // The short form has 4 bits each for matrix and level and 3 bits for each multiplier, hence
    // the limits 15 and 7 * 128 + 127 = 1023. Destination 300 with source 5 gives the multiplier
    // byte 0x20 and the low parts 44 and 5, as 2 * 128 + 44 = 300.
    if (matrix <= 15 && level <= 15 && destination <= 1023 && source <= 1023)
        return {uint8_t(connected ? 4 : 3), uint8_t(matrix << 4 | level),
                uint8_t((destination >> 7) << 4 | (source >> 7)), uint8_t(destination & 0x7F), uint8_t(source & 0x7F)};
    return {uint8_t(connected ? 132 : 131),
            uint8_t(matrix),
            uint8_t(level),
            Hi(destination),
            Lo(destination),
            Hi(source),
            Lo(source)};
}
} // namespace

// A new counter has to be added here as well, or sums made with this will lack it.
void PeerCounters::Add(const PeerCounters& o)
{
    requests += o.requests;
    refused += o.refused;
    framesSent += o.framesSent;
    acknowledged += o.acknowledged;
    resent += o.resent;
    unacknowledged += o.unacknowledged;
    strayAcks += o.strayAcks;
}

void Swp08Peer::Connected(const RouterTable&, Clock::time_point, PeerOutput&) {}

// dle_, inFrame_ and raw_ last from call to call, so a frame may arrive cut anywhere, even between
// a DLE and the byte it belongs to.
void Swp08Peer::Received(std::span<const uint8_t> bytes, RouterTable& table, Clock::time_point now, PeerOutput& out)
{
    for (const uint8_t b : bytes) {
        if (!dle_) {
            if (b == DLE)
                dle_ = true;
            else if (inFrame_ && raw_.size() < LongestFrame)
                raw_.push_back(b);
            else if (inFrame_) {
                // The frame is too long: it is refused once, and its remaining bytes, the closing
                // DLE ETX included, are passed over as bytes outside a frame.
                inFrame_ = false;
                Refuse(out);
            }
            continue;
        }
        dle_ = false;
        if (b == DLE && inFrame_) {
            if (raw_.size() < LongestFrame)
                raw_.push_back(b);
        } else if (b == STX) {
            // A new start inside a frame means that the earlier one lost its end; it is refused
            // and the new one starts with raw_ empty.
            if (inFrame_)
                Refuse(out);
            inFrame_ = true;
            raw_.clear();
        } else if (b == ETX && inFrame_) {
            inFrame_ = false;
            Frame(table, out);
        } else if (b == ACK || b == NAK) {
            // A 0x10 in the data comes doubled, so DLE ACK here cannot be data. The broken frame
            // is refused, and the ACK or NAK still counts for the frame in awaiting_.
            if (inFrame_) {
                inFrame_ = false;
                Refuse(out);
            }
            Answered(b == ACK, now, out);
        } else if (inFrame_) {
            inFrame_ = false;
            Refuse(out);
        }
    }
    // This waits until all the bytes are read, so the ACKs for them precede a newly released
    // answer, and an ACK among them has already made room for the next frame.
    Release(now, out);
}

void Swp08Peer::Refuse(PeerOutput& out)
{
    ++counters_.refused;
    out.writes.push_back(NakPair);
}

void Swp08Peer::Frame(RouterTable& table, PeerOutput& out)
{
    const size_t n = raw_.size();
    unsigned sum = 0;
    for (uint8_t b : raw_)
        sum += b;
    // At least one data byte is required, which lets Request read d[0] unchecked. The second last
    // byte must equal the number of data bytes, and with the checksum included the sum must be 0
    // modulo 256, as in 0x61 + 0x01 + 0x9E = 0x100.
    if (n < 3 || raw_[n - 2] != n - 2 || (sum & 0xFF) != 0)
        return Refuse(out);
    ++counters_.requests;
    out.writes.push_back(AckPair);
    Request(std::vector<uint8_t>(raw_.begin(), raw_.end() - 2), table, out);
}

// Each case checks the length before it reads its fields. A message that is too short gets no
// answer beyond the ACK already written, and surplus bytes at its end are ignored.
void Swp08Peer::Request(const std::vector<uint8_t>& d, RouterTable& table, PeerOutput& out)
{
    const size_t n = d.size();
    auto ours = [&](int matrix, int level) { return matrix == settings_.matrix && level == settings_.level; };
    auto standardPort = [](uint8_t multiplier, int shift, uint8_t low) {
        // The shift picks the 3 bits of the destination (4) or the source (0). With multiplier
        // 0x21 and low byte 44, shift 4 gives 2 * 128 + 44 = 300 and shift 0 gives 128 + 44 = 172.
        return (multiplier >> shift & 7) * 128 + (low & 0x7F);
    };
    switch (d[0]) {
    case 1: // interrogate: matrix/level, multiplier, destination MOD 128
        if (n >= 4 && ours(d[1] >> 4, d[1] & 15)) {
            const int destination = standardPort(d[2], 4, d[3]);
            if (destination < table.Outputs())
                Queue(Crosspoint(false, settings_.matrix, settings_.level, destination, table.InputOf(destination)));
        }
        break;
    case 129: // extended interrogate: matrix, level, destination
        if (n >= 5 && ours(d[1], d[2])) {
            const int destination = d[3] << 8 | d[4];
            if (destination < table.Outputs()) {
                const int source = table.InputOf(destination);
                // The extended question gets the extended tally even for small numbers, for which
                // Crosspoint would choose the short form.
                Queue({131, d[1], d[2], Hi(destination), Lo(destination), Hi(source), Lo(source)});
            }
        }
        break;
    case 2: // connect: matrix/level, multiplier, destination and source MOD 128
        // Nothing is queued here: the change is gathered in out.changes, and Tell makes the
        // Connected message from the changes handed to it.
        if (n >= 5 && ours(d[1] >> 4, d[1] & 15))
            table.SetRoute(standardPort(d[2], 4, d[3]), standardPort(d[2], 0, d[4]), out.changes);
        break;
    case 130:
        if (n >= 7 && ours(d[1], d[2]))
            table.SetRoute(d[3] << 8 | d[4], d[5] << 8 | d[6], out.changes);
        break;
    case 21:
        if (n >= 2 && ours(d[1] >> 4, d[1] & 15))
            Dump(table, false);
        break;
    case 149:
        if (n >= 3 && ours(d[1], d[2]))
            Dump(table, true);
        break;
    case 100: // matrix/level, length code; or the length code alone
        // Without a matrix byte the request can only mean matrix 0 and level 0, so a router set to
        // other numbers leaves it unanswered.
        if (n == 2 && ours(0, 0))
            Names(table, true, false, d[1]);
        else if (n >= 3 && ours(d[1] >> 4, d[1] & 15))
            Names(table, true, false, d[2]);
        break;
    case 102: // matrix (bits 7-4), length code; or the length code alone
        if (n == 2 && settings_.matrix == 0)
            Names(table, false, false, d[1]);
        else if (n >= 3 && d[1] >> 4 == settings_.matrix)
            Names(table, false, false, d[2]);
        break;
    case 228:
        if (n >= 4 && ours(d[1], d[2]))
            Names(table, true, true, d[3]);
        break;
    case 230:
        if (n >= 3 && d[1] == settings_.matrix)
            Names(table, false, true, d[2]);
        break;
    case 97: {
        std::vector<uint8_t> response = {98};
        response.insert(response.end(), std::begin(Implemented), std::end(Implemented));
        Queue(response);
        break;
    }
    default: break;
    }
}

// All messages are built and queued at once, so they show the routes at the time of the request; a
// later change follows them in the queue.
void Swp08Peer::Dump(const RouterTable& table, bool extended)
{
    const int outputs = table.Outputs();
    // Both counts matter, as outputs and sources each take one byte. 192 by 192 goes in byte
    // messages of 128 and 64 tallies; with 193 inputs the same outputs take three word messages of
    // 64.
    const bool byteForm = !extended && outputs <= LastByteFormNumber + 1 && table.Inputs() <= LastByteFormNumber + 1;
    const int per = byteForm ? TalliesPerByteDump : TalliesPerWordDump;
    const uint8_t ml = uint8_t(settings_.matrix << 4 | settings_.level);
    for (int first = 0; first < outputs; first += per) {
        const int count = std::min(per, outputs - first);
        std::vector<uint8_t> m;
        if (byteForm)
            m = {22, ml, uint8_t(count), uint8_t(first)};
        else if (extended)
            m = {151, uint8_t(settings_.matrix), uint8_t(settings_.level), uint8_t(count), Hi(first), Lo(first)};
        else
            m = {23, ml, uint8_t(count), Hi(first), Lo(first)};
        for (int o = first; o < first + count; ++o) {
            const int source = table.InputOf(o);
            if (byteForm)
                m.push_back(uint8_t(source));
            else {
                m.push_back(Hi(source));
                m.push_back(Lo(source));
            }
        }
        Queue(m);
    }
}

void Swp08Peer::Names(const RouterTable& table, bool sources, bool extended, int lengthCode)
{
    if (lengthCode < 0 || lengthCode >= int(std::size(NameLengthOfCode)))
        return;
    const int length = NameLengthOfCode[lengthCode];
    const int ports = sources ? table.Inputs() : table.Outputs();
    // The bytes before the first name: the command, the matrix, the level where it has a byte of
    // its own, then length code, first number (two bytes) and count.
    const size_t head = extended && sources ? 7 : 6;
    const int fit = int((LongestMessage - head) / size_t(length));
    // The setting is cut to what one message can hold: 20 names of 32 characters become 249 / 32 =
    // 7. Without a setting, 128 / 32 = 4 go in each.
    const int per =
        std::max(1, std::min(fit, settings_.namesPerMessage > 0 ? settings_.namesPerMessage
                                                                : int(NameBytesPerMessage / size_t(length))));
    for (int first = 0; first < ports; first += per) {
        const int count = std::min(per, ports - first);
        std::vector<uint8_t> m;
        if (extended && sources)
            m = {234, uint8_t(settings_.matrix), uint8_t(settings_.level)};
        else if (extended)
            m = {235, uint8_t(settings_.matrix)};
        else
            m = {uint8_t(sources ? 106 : 107), uint8_t(settings_.matrix << 4 | (sources ? settings_.level : 0))};
        m.insert(m.end(), {uint8_t(lengthCode), Hi(first), Lo(first), uint8_t(count)});
        for (int p = first; p < first + count; ++p) {
            const std::string name = Fixed(sources ? table.InputName(p) : table.OutputName(p), length);
            m.insert(m.end(), name.begin(), name.end());
        }
        Queue(m);
    }
}

void Swp08Peer::Tell(const RouterTable& table, const RouterChanges& changes, Clock::time_point now, PeerOutput& out)
{
    for (const int output : changes.routes)
        Queue(Crosspoint(true, settings_.matrix, settings_.level, output, table.InputOf(output)));
    Release(now, out);
}

// The frame is stored ready for the wire, so a resend repeats exactly the same bytes.
void Swp08Peer::Queue(const std::vector<uint8_t>& data)
{
    queue_.push_back(Framed(data));
}

void Swp08Peer::Release(Clock::time_point now, PeerOutput& out)
{
    if (awaiting_ || queue_.empty())
        return;
    // The frame is kept, not just written, because Answered may have to send it again.
    awaiting_ = Awaiting{std::move(queue_.front()), now + settings_.ackWithin, 0};
    queue_.pop_front();
    ++counters_.framesSent;
    out.writes.push_back(awaiting_->frame);
}

// Received calls this for an ACK or NAK, and Tick calls it with false when the time is up, so
// silence and NAK use up the same resends.
void Swp08Peer::Answered(bool acknowledged, Clock::time_point now, PeerOutput& out)
{
    if (!awaiting_) {
        ++counters_.strayAcks;
        return;
    }
    if (acknowledged) {
        ++counters_.acknowledged;
        awaiting_.reset();
        return;
    }
    // With the default 5 a frame goes out six times in all; then it is dropped so that the queue
    // can move on.
    if (awaiting_->resends >= settings_.maxResends) {
        ++counters_.unacknowledged;
        awaiting_.reset();
        return;
    }
    ++awaiting_->resends;
    ++counters_.resent;
    ++counters_.framesSent;
    awaiting_->due = now + settings_.ackWithin;
    out.writes.push_back(awaiting_->frame);
}

void Swp08Peer::Tick(Clock::time_point now, PeerOutput& out)
{
    if (awaiting_ && now >= awaiting_->due)
        Answered(false, now, out);
    Release(now, out);
}

// No deadline is needed when nothing is awaited, since queue_ is then empty as well: the calls
// that fill it or clear awaiting_ end with Release.
std::optional<RouterPeer::Clock::time_point> Swp08Peer::NextDeadline() const
{
    if (awaiting_)
        return awaiting_->due;
    return std::nullopt;
}
