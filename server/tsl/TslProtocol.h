#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The under-monitor display protocol that router controllers and control
// systems speak, versions 3.1 and 5.0, decoded into display texts. Only the
// texts come out: tallies and brightness light lamps, and a flash page is not
// a lamp.
//
// Version 3.1: messages of 18 bytes, several in one UDP datagram. Byte 0 is
// 0x80 + display address (0 to 126), byte 1 the control byte (tallies in bits
// 0-3, brightness in bits 4-5), bytes 2-17 sixteen characters of text.
//
// Version 5.0: a packet is
//   PBC     16-bit LE  the count of the bytes that follow it
//   VER     8-bit      0
//   FLAGS   8-bit      bit 0: texts in UTF-16LE, not ASCII;
//                      bit 1: screen control data, not display messages
//   SCREEN  16-bit LE  the screen its displays are on; 0xFFFF: every screen
// then display messages up to the end of the packet:
//   INDEX   16-bit LE  the display; 0xFFFF addresses every display
//   CONTROL 16-bit LE  tallies in bits 0-5, brightness in bits 6-7; bit 15:
//                      control data in place of the text
//   LENGTH  16-bit LE  the bytes of text (or of control data) that follow
//   TEXT
// The layout of control data is not defined; it is taken to be sized by its
// LENGTH like a text, skipped and counted as ignored. Over TCP every packet
// starts with DLE/STX (0xFE 0x02), and a 0xFE inside it is sent twice.
//
// Text rules, alike in both versions and both encodings:
// - A NUL character ends the text (senders pad with NULs as well as spaces).
// - What is not a character becomes '?': in the ASCII forms every byte above
//   0x7F; in UTF-16 an unpaired surrogate, and the odd last byte of a text
//   whose LENGTH is odd. Control characters come out as they are: whether a
//   label takes them is the labels' rule (labels/model/LabelCharacters.h), not the
//   decoder's.
// - Trailing spaces are trimmed; leading spaces are kept.
// - An empty text (LENGTH 0, all spaces, or a NUL first) is a text like any
//   other: the display is to show nothing.
// Texts come out in UTF-8. Which screen and display a message is for, and
// where its text goes, is TslRouting.h's business.

inline constexpr uint16_t TslBroadcastIndex = 0xFFFF;
// The SCREEN of a 5.0 packet for every screen; 3.1 has no screens, and its
// messages carry this one.
inline constexpr uint16_t TslEveryScreen = 0xFFFF;
// The longest packet (PBC + 2, or a whole 3.1 datagram) taken.
inline constexpr size_t TslMaxPacketBytes = 2048;
inline constexpr size_t Tsl31MessageBytes = 18;
inline constexpr size_t Tsl50HeaderBytes = 6;      // PBC, VER, FLAGS, SCREEN
inline constexpr size_t Tsl50MessageHeadBytes = 6; // INDEX, CONTROL, LENGTH

enum class TslVersion { V31, V50 };

// Why a packet (or a run of bytes on a stream) was dropped.
enum class TslDrop {
    Oversized,     // longer than TslMaxPacketBytes
    Truncated,     // fewer bytes than its PBC counts: a short datagram, a
                   // stream packet cut by the next DLE/STX or by the close
    CountMismatch, // more bytes than its PBC counts, or bytes after the last
                   // display message too few for another
    LengthOverrun, // a display message's LENGTH runs past the end of the packet
    Framing,       // on a stream: 0xFE followed by neither 0xFE nor 0x02
    Garbage,       // on a stream: bytes between packets (one count per run)
    Version,       // a 5.0 header whose VER is not 0
    Unrecognised,  // a datagram of neither version
};
inline constexpr size_t TslDropKinds = 8;

// A short lower-case name for metrics and logs: "oversized", "truncated",
// "count", "length", "framing", "garbage", "version", "unrecognised".
const char* TslDropName(TslDrop reason);

// One display message with a text.
struct TslMessage {
    uint16_t index = 0; // 3.1: the address; 5.0: INDEX (TslBroadcastIndex: all)
    std::string text;   // UTF-8, by the text rules above
    TslVersion version = TslVersion::V50;
    uint16_t screen = 0; // 5.0: SCREEN of its packet; 3.1: TslEveryScreen

    bool operator==(const TslMessage&) const = default;
};

// What decoding produced; the decoders append to it.
struct TslDecoded {
    std::vector<TslMessage> messages;
    uint64_t packets = 0; // 5.0 packets and 3.1 datagrams taken
    uint64_t ignored = 0; // control-data messages and screen-control packets
    std::array<uint64_t, TslDropKinds> drops{};

    uint64_t Drops() const;
    uint64_t Drops(TslDrop reason) const { return drops[static_cast<size_t>(reason)]; }
    void Clear();
};

// Decodes one UDP datagram of either version. It is taken whole or dropped
// whole, with one reason.
void DecodeTslDatagram(std::span<const uint8_t> datagram, TslDecoded& out);

// Decodes one unframed 5.0 packet, PBC included; PBC + 2 must be its size.
// Taken whole or dropped whole.
void DecodeTsl50Packet(std::span<const uint8_t> packet, TslDecoded& out);

// The receiving side of one TCP connection: takes the bytes as they come, in
// reads of any size, and decodes every framed 5.0 packet. A broken packet is
// dropped and the stream resynchronises at the next DLE/STX. It holds at most
// one packet (TslMaxPacketBytes) whatever it is fed.
class TslStreamDecoder
{
  public:
    void Feed(std::span<const uint8_t> bytes, TslDecoded& out);
    // The connection ended: a packet begun and not complete is Truncated.
    void Finish(TslDecoded& out);
    // Bytes of the packet begun so far.
    size_t Buffered() const { return packet_.size(); }

  private:
    void Start();
    void Data(uint8_t byte, TslDecoded& out);
    void Drop(TslDrop reason, TslDecoded& out);

    void Stray(TslDecoded& out);

    bool inPacket_ = false;       // between a DLE/STX and the packet's last byte
    bool escape_ = false;         // the last byte was a 0xFE not yet paired
    bool garbageCounted_ = false; // stray bytes now are counted already (or
                                  // are the rest of a dropped packet)
    size_t expected_ = 0;         // PBC + 2 once the PBC is in
    std::vector<uint8_t> packet_; // unstuffed bytes of the packet begun
};
