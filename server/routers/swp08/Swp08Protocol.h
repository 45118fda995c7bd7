#pragma once
#include "server/routers/RouterState.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// SW-P-08, the remote control protocol of router controllers, as a client
// reads and writes it over TCP (the bytes of the serial link, unchanged).
//
// A frame is DLE STX, the DATA (a command byte and its message), BTC (the
// count of DATA's bytes), CHK (the two's complement of the sum of DATA and
// BTC), DLE ETX. Every 0x10 in DATA, BTC and CHK is sent twice. The
// receiver of a frame answers DLE ACK when its packaging is right (framing,
// count, checksum: not its content) and DLE NAK when it is not; both sides
// must answer every frame. Ports are numbered from 0; a matrix/level byte
// holds the matrix in bits 7-4 and the level in bits 3-0.
//
// The standard commands address 16 matrices of 16 levels and ports 0 to
// 1023 (a multiplier byte carries DIV 128 of the destination in bits 6-4 and
// of the source in bits 2-0); the extended commands carry a byte each for
// matrix and level and 16-bit ports, high byte first. A client uses the
// extended ones only where the standard ones cannot say it; it takes both.

inline constexpr uint8_t Swp08Dle = 0x10;
inline constexpr uint8_t Swp08Stx = 0x02;
inline constexpr uint8_t Swp08Etx = 0x03;
inline constexpr uint8_t Swp08Ack = 0x06;
inline constexpr uint8_t Swp08Nak = 0x15;
// BTC is one byte.
inline constexpr size_t Swp08MaxDataBytes = 255;
// The standard commands' reach.
inline constexpr int Swp08LastStandardPort = 1023;
inline constexpr int Swp08LastStandardMatrix = 15;
inline constexpr int Swp08LastStandardLevel = 15;

namespace Swp08Command
{
inline constexpr uint8_t Interrogate = 1;
inline constexpr uint8_t Connect = 2;
inline constexpr uint8_t Tally = 3;
inline constexpr uint8_t Connected = 4;
inline constexpr uint8_t TallyDumpRequest = 21;
inline constexpr uint8_t TallyDumpByte = 22;
inline constexpr uint8_t TallyDumpWord = 23;
inline constexpr uint8_t ProtocolRequest = 97;
inline constexpr uint8_t ProtocolResponse = 98;
inline constexpr uint8_t SourceNamesRequest = 100;
inline constexpr uint8_t DestinationNamesRequest = 102;
inline constexpr uint8_t SourceNames = 106;
inline constexpr uint8_t DestinationNames = 107;
inline constexpr uint8_t ExtendedInterrogate = 129;
inline constexpr uint8_t ExtendedConnect = 130;
inline constexpr uint8_t ExtendedTally = 131;
inline constexpr uint8_t ExtendedConnected = 132;
inline constexpr uint8_t ExtendedTallyDumpRequest = 149;
inline constexpr uint8_t ExtendedTallyDumpWord = 151;
inline constexpr uint8_t ExtendedSourceNamesRequest = 228;
inline constexpr uint8_t ExtendedDestinationNamesRequest = 230;
inline constexpr uint8_t ExtendedSourceNames = 234;
inline constexpr uint8_t ExtendedDestinationNames = 235;
} // namespace Swp08Command

// The name length codes of the names commands and the characters of each:
// 0 = 4, 1 = 8, 2 = 12, and on newer controllers 3 = 16 and 4 = 32.
inline constexpr int Swp08NameLengths[] = {4, 8, 12, 16, 32};
// The code of a length; -1 when there is none.
int Swp08NameLengthCode(int characters);

// What came off the stream, in order.
struct Swp08Event {
    enum class Kind {
        Frame, // a frame whose packaging is right: answer ACK; `data` holds its DATA
        Bad,   // a frame whose packaging is wrong: answer NAK; `reason` says why
        Ack,   // the peer's DLE ACK
        Nak,   // the peer's DLE NAK
    };
    Kind kind = Kind::Frame;
    std::vector<uint8_t> data;
    RouterDrop reason = RouterDrop::Malformed;
    bool operator==(const Swp08Event&) const = default;
};

struct Swp08Framed {
    std::vector<Swp08Event> events;
    std::array<uint64_t, RouterDropKinds> drops{}; // Bad frames by reason, and Garbage
    uint64_t Drops(RouterDrop reason) const { return drops[static_cast<size_t>(reason)]; }
};

// The receiving side of a connection: frames out of reads of any size. A
// bad frame is answered NAK and the stream starts again at the next DLE STX;
// bytes between frames are garbage (one count per run). It holds at most one
// frame whatever it is fed.
class Swp08FrameDecoder
{
  public:
    void Feed(std::span<const uint8_t> bytes, Swp08Framed& out);
    // The connection ended: a frame begun is Truncated (no NAK: nobody hears it).
    void Finish(Swp08Framed& out);
    size_t Buffered() const { return body_.size(); }

  private:
    void Bad(RouterDrop reason, Swp08Framed& out);
    void End(Swp08Framed& out);
    void Stray(Swp08Framed& out);

    bool inFrame_ = false;
    bool escape_ = false; // the last byte was a DLE not yet paired
    bool garbageCounted_ = false;
    bool tooLong_ = false;      // the frame begun passed the longest: NAKed at its end
    std::vector<uint8_t> body_; // DATA, BTC and CHK, DLEs single
};

// A frame of `data` (a command byte and its message, at most
// Swp08MaxDataBytes) with its count, checksum and DLEs doubled.
std::vector<uint8_t> Swp08Frame(std::span<const uint8_t> data);
inline std::vector<uint8_t> Swp08Frame(std::initializer_list<uint8_t> data)
{
    return Swp08Frame(std::span<const uint8_t>(data.begin(), data.size()));
}
inline constexpr uint8_t Swp08AckBytes[] = {Swp08Dle, Swp08Ack};
inline constexpr uint8_t Swp08NakBytes[] = {Swp08Dle, Swp08Nak};

// A frame's DATA as a message of the controller's a client takes.
struct Swp08Message {
    enum class Kind { Tally, Connected, TallyDump, SourceNames, DestinationNames, Other };
    Kind kind = Kind::Other;
    uint8_t command = 0;
    bool extended = false;
    int matrix = 0;
    int level = 0; // DestinationNames: the standard response's level bits; 0 in the extended one
    // Tally, Connected.
    int destination = 0;
    int source = 0;
    bool badSource = false; // the multiplier's status bit
    // TallyDump: the sources of destinations first, first + 1, ...
    // SourceNames, DestinationNames: the names of ports first, first + 1, ...
    int first = 0;
    std::vector<int> sources;
    int nameLength = 0;             // characters, from the response's own length code
    std::vector<std::string> names; // trailing blanks and NULs dropped; what is not printable ASCII as '?'

    bool operator==(const Swp08Message&) const = default;
};

// Decodes a frame's DATA. False with Malformed when it is shorter than its
// command needs, its counts run past its end or its length code is unknown;
// a command the client does not take is Kind::Other (true).
bool DecodeSwp08Message(std::span<const uint8_t> data, Swp08Message& message, RouterDrop& why);

// The DATA of what a client asks, in the standard form when it reaches and
// the extended one when it does not.
std::vector<uint8_t> Swp08InterrogateData(int matrix, int level, int destination);
std::vector<uint8_t> Swp08ConnectData(int matrix, int level, int destination, int source);
std::vector<uint8_t> Swp08TallyDumpRequestData(int matrix, int level);
std::vector<uint8_t> Swp08SourceNamesRequestData(int matrix, int level, int lengthCode);
std::vector<uint8_t> Swp08DestinationNamesRequestData(int matrix, int lengthCode);
