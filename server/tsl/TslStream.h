#pragma once
#include "server/tsl/TslProtocol.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The receiving side of one byte stream (a TCP connection): takes the bytes
// as they come, in reads of any size, and decodes every packet, however the
// reads split them. It holds at most one packet (TslMaxPacketBytes) between
// reads, whatever it is fed.
//
// What a stream carries is found at its first packet, as its format allows,
// and kept until Finish:
// - wrapped 5.0: DLE/STX (0xFE 0x02) before each packet, a 0xFE inside it
//   doubled, undone exactly once as the bytes come. A packet cut by the next
//   DLE/STX is dropped and the new one read; bytes between packets are
//   garbage, and the stream resynchronises at the next DLE/STX. Taken when
//   the stream begins with DLE/STX and a plausible 5.0 header (framing auto),
//   or always (framing on).
// - bare 5.0: packets back to back, each as long as its PBC says. A header
//   that cannot begin a packet (IsPlausible50Header) is garbage, skipped a
//   byte at a time until one can.
// - 3.1 and 4.0: messages back to back. A byte that is not 0x80 + an address
//   where a message should begin is garbage. When the input takes only one
//   of the two, every message is of that one; when it takes both, the byte
//   after the first message's 18 tells (a header: 3.1; else a 4.0 checksum),
//   so the first message is taken once that byte has come, and the rest of
//   the stream is read as that version.
// With framing auto or off and both bare 5.0 and 3.1/4.0 taken, a stream
// whose first bytes make a plausible 5.0 header is 5.0: a 3.1 sender of
// brightness 0 whose first text starts with two NULs looks so, and an input
// that carries 3.1 on TCP says so (Versions = 3.1).
class TslStreamDecoder
{
  public:
    enum class Carries { Unknown, Wrapped50, Bare50, EightBit };

    TslStreamDecoder() : TslStreamDecoder(TslFormat{}) {}
    explicit TslStreamDecoder(TslFormat format);

    void Feed(std::span<const uint8_t> bytes, TslDecoded& out);
    // The stream ended: a packet begun and not complete is Truncated (a 3.1
    // message of a stream that takes 3.1 and 4.0 is complete at its 18th
    // byte). The decoder then serves a new stream from a clean start.
    void Finish(TslDecoded& out);
    // Bytes of the packet begun so far.
    size_t Buffered() const;
    Carries Mode() const { return mode_; }

  private:
    // Wrapped 5.0, a byte at a time.
    void FeedWrapped(std::span<const uint8_t> bytes, TslDecoded& out);
    void Start();
    void Data(uint8_t byte, TslDecoded& out);
    void Drop(TslDrop reason, TslDecoded& out);
    // Bare 5.0 and 3.1/4.0, and the first bytes of a stream not yet known,
    // from `raw_`.
    void ParseRaw(bool atEnd, TslDecoded& out);
    enum class Step { Taken, Garbage, NeedMore };
    Step Decide(std::span<const uint8_t> rest, bool atEnd);
    Step Bare50(std::span<const uint8_t> rest, size_t& used, TslDecoded& out);
    Step EightBit(std::span<const uint8_t> rest, bool atEnd, size_t& used, TslDecoded& out);

    void Stray(TslDecoded& out);

    TslFormat format_;
    Carries mode_ = Carries::Unknown;
    int eightBitVersion_ = -1; // a TslVersion once the stream has shown it

    // Wrapped 5.0.
    bool inPacket_ = false;       // between a DLE/STX and the packet's last byte
    bool escape_ = false;         // the last byte was a 0xFE not yet paired
    size_t expected_ = 0;         // PBC + 2 once the PBC is in
    std::vector<uint8_t> packet_; // unstuffed bytes of the packet begun

    bool garbageCounted_ = false; // stray bytes now are counted already (or
                                  // are the rest of a dropped packet)
    std::vector<uint8_t> raw_;    // bytes not yet parsed, in every other mode
};
