#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The under-monitor display protocol that router controllers and control
// systems speak, versions 3.1, 4.0 and 5.0, decoded into display texts. Only
// the texts come out: tallies and brightness light lamps, and a flash page is
// not a lamp. No sockets: bytes in, messages out (TslDatagram.h reads a
// datagram of any form, TslStream.h reassembles the packets of a stream).
//
// Version 3.1: messages of 18 bytes. Byte 0 is 0x80 + display address (0 to
// 126), byte 1 the control byte (tallies in bits 0-3, brightness in bits 4-5,
// bit 6 set: command data, not a text), bytes 2-17 sixteen characters.
//
// Version 4.0: the 18 bytes of 3.1, then
//   CHKSUM  the sum of bytes 0-17 negated, modulo 128: (-sum) & 0x7F
//   VBC     bit 7 0; bits 6-4 the minor version; bits 3-0 the XDATA bytes
//           that follow (2, the two displays' colours, from every sender)
//   XDATA
// A message whose checksum is wrong is dropped alone.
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
// LENGTH like a text, skipped and counted as ignored. On a byte stream a
// packet may start with DLE/STX (0xFE 0x02), a 0xFE inside it then sent
// twice; some senders wrap UDP datagrams so too, some send streams without.
//
// Text rules, alike in every version and both encodings:
// - A NUL character ends the text (senders pad with NULs as well as spaces),
//   then trailing spaces are trimmed; leading spaces are kept.
// - 8-bit texts (3.1, 4.0, 5.0 without the UTF-16 flag): bytes up to 0x7F are
//   ASCII; a text with bytes above is read as UTF-8 when it is UTF-8, else
//   as ISO-8859-1 (the code page of the labels' name records).
// - UTF-16LE: surrogate pairs joined; what is not a character (an unpaired
//   surrogate, the odd last byte of a LENGTH that is odd) becomes U+FFFD.
// - Nothing else is changed: control characters, and characters a label
//   cannot store, are the labels' rule for every input
//   (labels/model/LabelCharacters.h, StorableText), not the decoder's.
// - An empty text (LENGTH 0, all padding) is a text like any other: the
//   display is to show nothing.
// Texts come out in UTF-8. Which screen and display a message is for, and
// where its text goes, is TslRouting.h's business.

inline constexpr uint16_t TslBroadcastIndex = 0xFFFF;
// The SCREEN of a 5.0 packet for every screen; 3.1 and 4.0 have no screens,
// and their messages carry this one.
inline constexpr uint16_t TslEveryScreen = 0xFFFF;
// The longest packet (PBC + 2, or a whole datagram) taken.
inline constexpr size_t TslMaxPacketBytes = 2048;
inline constexpr size_t Tsl31MessageBytes = 18;
inline constexpr size_t Tsl40HeadBytes = 20;       // the 3.1 message, CHKSUM, VBC
inline constexpr size_t Tsl50HeaderBytes = 6;      // PBC, VER, FLAGS, SCREEN
inline constexpr size_t Tsl50MessageHeadBytes = 6; // INDEX, CONTROL, LENGTH

enum class TslVersion { V31, V40, V50 };
inline constexpr size_t TslVersionCount = 3;

// "3.1", "4.0", "5.0".
const char* TslVersionName(TslVersion version);

// The versions an input takes.
class TslVersions
{
  public:
    static constexpr TslVersions All() { return TslVersions(0b111); }
    static constexpr TslVersions None() { return TslVersions(0); }
    static constexpr TslVersions Only(TslVersion v) { return TslVersions(Bit(v)); }

    constexpr bool Has(TslVersion v) const { return (bits_ & Bit(v)) != 0; }
    constexpr TslVersions With(TslVersion v) const { return TslVersions(bits_ | Bit(v)); }
    constexpr bool Empty() const { return bits_ == 0; }
    // 3.1 or 4.0: the 8-bit messages.
    constexpr bool HasEightBit() const { return Has(TslVersion::V31) || Has(TslVersion::V40); }
    constexpr bool operator==(const TslVersions&) const = default;

    // "all", or the versions joined by ",": "3.1,5.0".
    std::string Text() const;
    // "all", or versions separated by commas (blanks allowed). False with a
    // sentence; `versions` is then left as it was.
    static bool Parse(std::string_view text, TslVersions& versions, std::string& why);

  private:
    constexpr explicit TslVersions(uint8_t bits) : bits_(bits) {}
    static constexpr uint8_t Bit(TslVersion v) { return uint8_t(1u << static_cast<unsigned>(v)); }
    uint8_t bits_;
};

// Whether packets come wrapped in DLE/STX: Auto takes both (per datagram;
// on a stream, as its first packet comes), On only wrapped ones (5.0), Off
// only bare ones.
enum class TslFraming { Auto, On, Off };

// "auto", "on", "off".
const char* TslFramingName(TslFraming framing);
bool ParseTslFraming(std::string_view text, TslFraming& framing, std::string& why);

// How an input reads what it receives.
struct TslFormat {
    TslFraming framing = TslFraming::Auto;
    TslVersions versions = TslVersions::All();
    bool operator==(const TslFormat&) const = default;
};

// Why a packet (or a run of bytes on a stream) was dropped.
enum class TslDrop {
    Oversized,     // longer than TslMaxPacketBytes
    Truncated,     // fewer bytes than its PBC counts: a short datagram, a
                   // stream packet cut by the next DLE/STX or by the close
    CountMismatch, // bytes after the last display message too few for another,
                   // or after the last packet of a datagram too few for one
    LengthOverrun, // a display message's LENGTH runs past the end of the packet
    Framing,       // 0xFE followed by neither 0xFE nor 0x02; a bare datagram
                   // to an input whose framing is on
    Garbage,       // on a stream: bytes between packets (one count per run)
    Version,       // a version the input does not take; a 5.0 VER not 0; a
                   // 4.0 VBC with bit 7 set (on a stream)
    Unrecognised,  // a datagram of no version
    Checksum,      // a 4.0 message whose checksum is wrong
};
inline constexpr size_t TslDropKinds = 9;

// A short lower-case name for metrics and logs: "oversized", "truncated",
// "count", "length", "framing", "garbage", "version", "unrecognised",
// "checksum".
const char* TslDropName(TslDrop reason);

// One display message with a text.
struct TslMessage {
    uint16_t index = 0; // 3.1, 4.0: the address; 5.0: INDEX (TslBroadcastIndex: all)
    std::string text;   // UTF-8, by the text rules above
    TslVersion version = TslVersion::V50;
    uint16_t screen = 0; // 5.0: SCREEN of its packet; 3.1, 4.0: TslEveryScreen

    bool operator==(const TslMessage&) const = default;
};

// What decoding produced; the decoders append to it.
struct TslDecoded {
    std::vector<TslMessage> messages;
    uint64_t packets = 0; // 5.0 packets, 3.1 and 4.0 messages taken
    uint64_t ignored = 0; // control data, screen control, 3.1 command data
    std::array<uint64_t, TslDropKinds> drops{};

    uint64_t Drops() const;
    uint64_t Drops(TslDrop reason) const { return drops[static_cast<size_t>(reason)]; }
    void Count(TslDrop reason) { ++drops[static_cast<size_t>(reason)]; }
    void Append(TslDecoded&& other);
    void Clear();
};

// Decodes one bare 5.0 packet, PBC included; PBC + 2 must be its size.
// Taken whole or dropped whole.
void DecodeTsl50Packet(std::span<const uint8_t> packet, TslDecoded& out);

// Decodes one 3.1 message (18 bytes) or 4.0 message (20 bytes and its XDATA).
void DecodeTsl31Message(std::span<const uint8_t, Tsl31MessageBytes> message, TslDecoded& out);
void DecodeTsl40Message(std::span<const uint8_t> message, TslDecoded& out);

// 5.0 header facts a stream reader needs to tell where a packet is.
// Whether these bytes (at least 4: PBC, VER, FLAGS) can begin a 5.0 packet:
// a PBC that covers the header and no more than TslMaxPacketBytes, VER 0,
// no reserved flag.
bool IsPlausible50Header(std::span<const uint8_t> head);
// Whether a byte is the first of a 3.1 or 4.0 message (0x80 + an address).
bool IsEightBitHeader(uint8_t byte);
// The size of the 4.0 message whose VBC is this; 0 when bit 7 is set.
size_t Tsl40MessageBytes(uint8_t vbc);
