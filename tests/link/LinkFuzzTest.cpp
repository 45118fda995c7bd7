// A seeded fuzz of the device's replies, the link's network input: a
// scripted peer on loopback answers the real link, and the real engine over
// it, and sends with its answers what a lossy, late or confused network and
// device send: random bytes, replies of another command, length or number,
// replies to other requests, replies twice, lost requests and lost replies;
// and before each exchange the test queues datagrams that look exactly like
// the answer it will wait for. Whatever comes, the link never takes a
// datagram that came before its request, never takes one with another
// number from a device that echoes them, never says a write the device did
// not take was taken, keeps every exchange within its limits, and fails
// (never succeeds) when only garbage comes; the engine over it never
// reports data or a page it does not have.
#include "device/DeviceProtocol.h"
#include "flash/DataFlashEngine.h"
#include "link/DeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "support/Fuzzer.h"
#include "support/ScriptedPeer.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bytes the protocol gives a meaning to: commands, the write flag and
// the sequence's nibble, lengths, the status query's.
Fuzzer LinkFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {0x80, 0x81, 0x83, 0x96, 0xFF, 0x00, 0x04, 0x05, 0x0F, 0x10, 0x30, 0x8F});
}

// Data bytes of a datagram that must never be taken: queued before its
// request, or answering another one.
constexpr uint8_t StaleByte = 0x5A;
constexpr uint8_t WrongByte = 0xBD;

// What a device can have cost an exchange at most, from the link's own
// limits, with room for a loaded machine: past it, a wait did not end.
constexpr auto WriteBound = std::chrono::milliseconds(
    UdpCommandLink::MaxSendings *
        (DeviceSocket::ReceiveLimitMs + UdpCommandLink::StatusLimitMs + DeviceSocket::ReceiveLimitMs) * 2 +
    1000);
constexpr auto ReadBound =
    std::chrono::milliseconds((UdpCommandLink::ReadLimitMs + DeviceSocket::ReceiveLimitMs) * 2 + 1000);

uint8_t SequenceIn(const Bytes& datagram)
{
    return datagram.size() > 1 ? datagram[1] & SequenceMask : 0;
}

bool IsWrite(const Bytes& request)
{
    return request.size() > 1 && (request[1] & WriteFlag);
}

bool IsStatusQuery(const Bytes& request)
{
    return request.size() == 4 && request[0] == CMD_STATUS && !IsWrite(request);
}

size_t AskedLength(const Bytes& request)
{
    return request.size() < 4 ? 0 : (request[2] | (request[3] << 8)) & LengthMask;
}

// How a fuzzed device answers, beside its own answer.
struct Faults {
    bool echoes = true;  // a reply carries its request's number
    int junkIn = 2;      // one request in this many has junk sent before its answer
    int lossIn = 40;     // one in this many loses its request or its answer
    int twiceIn = 8;     // one answer in this many comes twice
    bool answers = true; // false: junk only, no answer ever
    // Requests answered without junk at first: until the link has seen two
    // numbers echoed, any number may answer (a device need not echo).
    int cleanFirst = 0;
};

// A device behind a scripted peer: `answer` gives its own replies to a
// request (none: the request is lost); the faults go around them.
class FuzzedDevice
{
  public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& request)>;

    FuzzedDevice(uint64_t seed, Faults faults, Answer answer)
        : f_(LinkFuzzer(seed)), faults_(faults), answer_(std::move(answer))
    {
    }

    std::vector<Bytes> operator()(const Bytes& request)
    {
        std::lock_guard lock(mutex_);
        if (!faults_.answers)
            return Junk(request, 1 + f_.Below(3));
        if (f_.OneIn(size_t(faults_.lossIn)))
            return {}; // the request lost
        std::vector<Bytes> answer = answer_(request);
        if (!faults_.echoes)
            for (Bytes& reply : answer)
                if (reply.size() > 1 && !IsStatusQuery(request))
                    reply[1] = uint8_t((reply[1] & ~SequenceMask) | ((reply[1] + 5) & SequenceMask));
        if (f_.OneIn(size_t(faults_.lossIn)))
            answer.clear(); // taken, and its answer lost
        const bool junk = ++requests_ > faults_.cleanFirst && f_.OneIn(size_t(faults_.junkIn));
        std::vector<Bytes> out = junk ? Junk(request, 1 + f_.Below(3)) : std::vector<Bytes>{};
        out.insert(out.end(), answer.begin(), answer.end());
        // Twice: the second may come in the next exchange's window, where
        // only its number tells it from an answer.
        if (faults_.echoes && !answer.empty() && f_.OneIn(size_t(faults_.twiceIn)))
            out.push_back(answer.back());
        if (!answer.empty())
            last_ = answer.back();
        return out;
    }

  private:
    // Datagrams that answer nothing of `request`: random bytes, its answer
    // with another command, length or (from a device that echoes) number,
    // the last answer again, one too long for any buffer, an empty one.
    std::vector<Bytes> Junk(const Bytes& request, size_t count)
    {
        std::vector<Bytes> out;
        const size_t length = IsWrite(request)         ? HeaderSize
                              : IsStatusQuery(request) ? StatusReplySize
                                                       : AskedLength(request);
        // The answer's header with every byte after it wrong.
        auto like = [&](size_t size) {
            Bytes junk(std::max<size_t>(size, HeaderSize), WrongByte);
            junk[0] = request[0];
            junk[1] = uint8_t(request[1] & SequenceMask);
            junk[2] = uint8_t(size & 0xFF);
            junk[3] = uint8_t((size >> 8) & 0x0F);
            return junk;
        };
        for (size_t i = 0; i < count; ++i) {
            Bytes junk;
            switch (f_.Below(faults_.echoes ? 7 : 5)) {
            case 0: junk = f_.RandomBytes<Bytes>(40); break;
            case 1: // another command
                junk = like(length);
                junk[0] = uint8_t(request[0] ^ (1 + f_.Below(255)));
                break;
            case 2: junk = like(f_.OneIn(2) || length < 5 ? length + 1 + f_.Below(3) : length - 1); break;
            case 3: junk = Bytes(PacketBufferSize + 1 + f_.Below(2000), WrongByte); break; // no buffer holds it
            case 4: break;                                                                 // empty
            case 5: // another number, which only tells it apart from a device that echoes
                junk = like(length);
                junk[1] = uint8_t((request[1] + 1 + f_.Below(15)) & SequenceMask);
                break;
            default: junk = last_; break; // the answer to an earlier request
            }
            // Nothing here may be what the exchange could take.
            if (Takable(junk, request))
                junk[0] = uint8_t(request[0] ^ 0x01);
            out.push_back(junk);
        }
        return out;
    }

    // Whether the link could take `datagram` as the answer to `request`: its
    // command and length, its number from a device that echoes. A status
    // reply carries no number of its query, so none comes as junk.
    bool Takable(const Bytes& datagram, const Bytes& request) const
    {
        if (datagram.size() < 4 || datagram[0] != request[0])
            return false;
        if (IsStatusQuery(request))
            return datagram.size() == StatusReplySize;
        const bool sameNumber = SequenceIn(datagram) == SequenceIn(request);
        if (IsWrite(request))
            return sameNumber || !faults_.echoes;
        return datagram.size() == AskedLength(request) && (sameNumber || !faults_.echoes);
    }

    std::mutex mutex_;
    Fuzzer f_;
    Faults faults_;
    Answer answer_;
    Bytes last_;
    int requests_ = 0;
};

// Datagrams queued at the link before an exchange, shaped exactly as the
// answer it will wait for (its command, length and next number), and a
// status reply saying the device has the next write: all must go unread.
void QueueStale(Fuzzer& f, int fromPort, int linkPort, uint8_t command, size_t length, uint8_t next)
{
    for (size_t n = f.Below(4); n > 0; --n) {
        Bytes stale(std::max<size_t>(length, HeaderSize), StaleByte);
        stale[0] = command;
        stale[1] = next;
        stale[2] = uint8_t(length & 0xFF);
        stale[3] = uint8_t((length >> 8) & 0x0F);
        if (f.OneIn(3))
            stale = {CMD_STATUS, 0, StatusReplySize, 0, next};
        SendDatagram("127.0.0.2", fromPort, linkPort, stale);
    }
}

// The link alone: what every arrival at the device asked and got.
struct Arrival {
    Bytes request;
    bool taken = false; // a write the device has
    Bytes data;         // a read's answer as sent, after its header
};

class RecordingDevice
{
  public:
    std::vector<Bytes> operator()(const Bytes& request)
    {
        std::lock_guard lock(mutex_);
        Arrival arrival{request, false, {}};
        std::vector<Bytes> out;
        if (IsStatusQuery(request)) {
            out.push_back({CMD_STATUS, 0, StatusReplySize, 0, lastWrite_});
        } else if (IsWrite(request)) {
            arrival.taken = true;
            lastWrite_ = SequenceIn(request);
            out.push_back({request[0], SequenceIn(request), 4, 0});
        } else {
            Bytes reply(std::max<size_t>(AskedLength(request), HeaderSize), 0);
            reply[0] = request[0];
            reply[1] = SequenceIn(request);
            reply[2] = request[2];
            reply[3] = request[3];
            const uint32_t mark = ++arrivals_; // every answer's data differs
            for (size_t i = HeaderSize; i < reply.size(); ++i)
                reply[i] = uint8_t((mark >> (8 * (i % 4))) ^ (i * 29));
            arrival.data = reply;
            out.push_back(reply);
        }
        log_.push_back(arrival);
        return out;
    }

    std::vector<Arrival> Since(size_t from) const
    {
        std::lock_guard lock(mutex_);
        return std::vector<Arrival>(log_.begin() + std::ptrdiff_t(std::min(from, log_.size())), log_.end());
    }
    size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return log_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Arrival> log_;
    uint8_t lastWrite_ = 0;
    uint32_t arrivals_ = 0;
};

// Exchanges of random commands and lengths through the link to a fuzzed
// device that records what it got; each outcome judged against the record.
void FuzzTheLink(uint64_t seed, int port, Faults faults, int exchanges)
{
    Fuzzer f = LinkFuzzer(seed);
    auto record = std::make_shared<RecordingDevice>();
    FuzzedDevice fuzzed(seed + 1, faults, [record](const Bytes& r) { return (*record)(r); });
    ScriptedPeer peer(port, std::ref(fuzzed));
    UdpCommandLink link("127.0.0.2", port);
    if (faults.echoes && faults.answers) {
        // The link learns that the device echoes (two answers that do).
        for (int i = 0; i < 6 && !link.EchoesSequence(); ++i)
            link.SelectTarget();
        ASSERT_TRUE(link.EchoesSequence());
    }
    int writes = 0, reads = 0;
    for (int i = 0; i < exchanges; ++i) {
        const bool write = f.OneIn(2);
        const uint8_t command =
            f.Pick(std::vector<uint8_t>{CMD_TARGET_REGS, CMD_SERIAL_DATA, CMD_MEM_WRITE, CMD_SERIAL_DATA_B, 0x42});
        const int length = 1 + int(f.Below(64));
        // A link in doubt of the target (an exchange went unanswered) selects
        // it before anything else: done here, so that the exchange's own
        // request carries the next number. Still in doubt, it sends nothing
        // else, which the link's own tests show.
        for (int tries = 0; tries < 8 && link.TargetInDoubt(); ++tries)
            link.SelectTarget();
        if (link.TargetInDoubt())
            continue;
        uint8_t last = 0; // the number of the last request (a status query carries none)
        for (const Bytes& r : peer.Received())
            if (!IsStatusQuery(r))
                last = SequenceIn(r);
        const uint8_t next = uint8_t((last + 1) & SequenceMask);
        const size_t asked = write ? HeaderSize : ReplyDataOffset(command, link.ReplyMode()) + size_t(length);
        QueueStale(f, port + 1, port, command, asked, next);
        const size_t from = record->Count();
        const auto start = Clock::now();
        if (write) {
            const Bytes payload = f.RandomBytes<Bytes>(48);
            const int result = link.WriteCommand(command, nullptr, payload.data(), unsigned(payload.size()));
            ASSERT_LE(Clock::now() - start, WriteBound) << "a write's wait did not end";
            const std::vector<Arrival> got = record->Since(from);
            size_t sendings = 0;
            bool taken = false;
            for (const Arrival& a : got)
                if (IsWrite(a.request)) {
                    ++sendings;
                    EXPECT_EQ(SequenceIn(a.request), next);
                    taken = taken || a.taken;
                }
            ASSERT_LE(sendings, size_t(UdpCommandLink::MaxSendings));
            if (result == 1) {
                ASSERT_TRUE(taken) << "exchange " << i << ": a write the device never got was taken as done";
                ++writes;
            }
        } else {
            std::vector<uint8_t> out(size_t(length), 0xEE);
            const int result = link.ReadCommand(command, out.data(), length);
            ASSERT_LE(Clock::now() - start, ReadBound) << "a read's wait did not end";
            if (result != 1) {
                ASSERT_EQ(out, std::vector<uint8_t>(size_t(length), 0xEE)) << "untouched on failure";
                continue;
            }
            ++reads;
            // The answer is the data one arrival of this request was
            // answered with: not a stale one, not another request's.
            bool answered = false;
            for (const Arrival& a : record->Since(from))
                if (!a.data.empty() && SequenceIn(a.request) == next &&
                    std::equal(out.begin(), out.end(), a.data.begin() + std::ptrdiff_t(asked - size_t(length))))
                    answered = true;
            ASSERT_TRUE(answered) << "exchange " << i << ": a read took data its request was not answered with: "
                                  << Hex(Bytes(out.begin(), out.begin() + std::min<ptrdiff_t>(8, length)));
        }
    }
    if (faults.answers) {
        EXPECT_GT(writes, exchanges / 4) << "the exchanges get through";
        EXPECT_GT(reads, exchanges / 4);
    } else {
        EXPECT_EQ(writes + reads, 0) << "garbage alone answers nothing";
    }
}

TEST(LinkFuzz, ADeviceThatEchoesItsNumbers)
{
    FuzzTheLink(0x11E0, TestPorts::LinkFuzz.At(0), Faults{}, 300);
}

TEST(LinkFuzz, ADeviceThatDoesNotEcho)
{
    Faults faults;
    faults.echoes = false;
    FuzzTheLink(0x11E1, TestPorts::LinkFuzz.At(2), faults, 300);
}

TEST(LinkFuzz, NothingButGarbage)
{
    // A link that has not yet seen numbers echoed takes any number: the
    // garbage holds no datagram of the answer's command and length.
    Faults faults;
    faults.answers = false;
    faults.echoes = false;
    FuzzTheLink(0x11E2, TestPorts::LinkFuzz.At(4), faults, 3);
}

// The engine over the link, the device's own protocol (with a chip that is
// never busy) behind the fuzzed peer: identify, erase, program and read
// pages, each judged by the chip's memory. A lost answer makes the link ask
// again, which clocks the next bits out of the chip: the engine must see it
// and start the operation again, never hand out bits of another request.
TEST(LinkFuzz, TheEngineNeverReportsWhatTheChipDoesNotHold)
{
    constexpr int Channel = 15;
    const int port = TestPorts::LinkFuzz.At(6);
    Fuzzer f = LinkFuzzer(0xE461);
    ProtocolSettings settings;
    settings.chip = FastChip();
    DeviceProtocol protocol(settings);
    std::mutex chip;
    Faults faults;
    faults.lossIn = 80;
    faults.cleanFirst = 2; // the link's target selection and the first descriptor
    FuzzedDevice fuzzed(0xE462, faults, [&](const Bytes& r) {
        std::lock_guard lock(chip);
        return protocol.Handle(r);
    });
    ScriptedPeer peer(port, std::ref(fuzzed));
    UdpCommandLink link("127.0.0.2", port);
    DataFlashEngine engine(link);
    const auto memory = [&](uint32_t address, size_t length) {
        std::lock_guard lock(chip);
        return protocol.Chip().Read(address, length);
    };
    auto stale = [&] {
        QueueStale(f, port + 1, port, CMD_SERIAL_DATA_B, ReplyDataOffset(CMD_SERIAL_DATA_B, 0) + ChunkWireBytes, 0);
    };

    int identified = 0, programmed = 0, read = 0;
    for (int round = 0; round < 6; ++round) {
        stale();
        const uint16_t id = engine.IdentifyChip(Channel);
        ASSERT_TRUE(id == 0 || id == 0x1F27) << std::hex << id;
        identified += id != 0;
        const int32_t block = int32_t(40 + f.Below(8));
        stale();
        if (engine.EraseBlock(Channel, block)) {
            ASSERT_EQ(memory(uint32_t(block) * ChipBlockSize, ChipBlockSize), Bytes(ChipBlockSize, 0xFF));
        }
        for (int page = 0; page < 2; ++page) {
            const uint32_t address = uint32_t(block) * ChipBlockSize + uint32_t(page) * ChipPageSize;
            const Bytes data = f.RandomBytes<Bytes>(ChipPageSize);
            Bytes page512 = data;
            page512.resize(ChipPageSize, 0x00);
            stale();
            const auto start = Clock::now();
            if (engine.ProgramPage(Channel, int32_t(address), page512.data())) {
                ASSERT_EQ(memory(address, ChipPageSize), page512) << "a page said programmed does not hold its data";
                ++programmed;
            }
            Bytes out(ChipPageSize, 0xEE);
            stale();
            if (engine.ReadPage(Channel, int32_t(address), out.data())) {
                ASSERT_EQ(out, memory(address, ChipPageSize)) << "a page read is not what the chip holds";
                ++read;
            }
            ASSERT_LE(Clock::now() - start, 60s) << "a page's operations did not end";
        }
    }
    EXPECT_GT(identified, 3);
    EXPECT_GT(programmed, 6);
    EXPECT_GT(read, 6);
}

// Garbage and nothing else: every operation of the engine fails, each
// within the link's limits.
TEST(LinkFuzz, TheEngineFailsOnGarbage)
{
    constexpr int Channel = 15;
    const int port = TestPorts::LinkFuzz.At(8);
    Faults faults;
    faults.answers = false;
    faults.echoes = false;
    FuzzedDevice fuzzed(0xE463, faults, [](const Bytes&) { return std::vector<Bytes>{}; });
    ScriptedPeer peer(port, std::ref(fuzzed));
    UdpCommandLink link("127.0.0.2", port);
    DataFlashEngine engine(link);
    Bytes page(ChipPageSize, 0x00);
    EXPECT_EQ(engine.IdentifyChip(Channel), 0);
    EXPECT_FALSE(engine.ReadPage(Channel, 0, page.data()));
    EXPECT_FALSE(engine.ProgramPage(Channel, 0, page.data()));
}

} // namespace
