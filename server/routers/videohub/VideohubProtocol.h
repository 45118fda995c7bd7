#pragma once
#include "server/routers/RouterState.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The Videohub router protocol as a client reads it: text over TCP, lines
// ending in LF (CR LF taken too), blocks of a header line in capitals ending
// with a colon, zero or more lines, and a blank line that ends the block.
// `ACK` and `NAK` are blocks of one line without a colon. Ports are numbered
// from 0.
//
// The blocks a label reader needs are decoded: the preamble (`Version: 2.8`),
// the device block (`Device present:`, the model, the counts of inputs and
// outputs), `INPUT LABELS:` and `OUTPUT LABELS:` (`<index> <label>`, the label
// everything after the first space), `VIDEO OUTPUT ROUTING:` (`<output>
// <input>`), ACK and NAK. The router sends the same blocks unasked with only
// the lines that changed. Every other block is skipped up to its blank line,
// and every line a known block does not know is skipped; neither is an
// error. The order of the blocks is not relied upon.
//
// Decoding is by line, incremental over reads of any size, and bounded: a
// line holds at most VideohubMaxLineBytes, a block at most
// VideohubMaxBlockLines lines, a port index is below the device block's
// count (or VideohubMaxPorts before there is one). Labels come out in UTF-8:
// a label that is valid UTF-8 stays as it is, any other is read as Latin-1.
// Nothing is trimmed from a label; what a label takes is the caller's rule.

inline constexpr size_t VideohubMaxLineBytes = 512;
inline constexpr size_t VideohubMaxBlockLines = 4096;
inline constexpr int VideohubMaxPorts = 4096;

enum class VideohubBlockKind { Preamble, Device, InputLabels, OutputLabels, OutputRouting, Ack, Nak, Other };

struct VideohubBlock {
    VideohubBlockKind kind = VideohubBlockKind::Other;
    std::string header; // without its colon: "INPUT LABELS", "ACK"

    // Preamble.
    std::string version;
    // Device block; counts are -1 when not given.
    std::string present; // the value of "Device present:" as sent: "true", "false", "needs_update"
    std::string model;
    std::string friendlyName;
    std::string uniqueId;
    int inputs = -1;
    int outputs = -1;
    // Label blocks: index and label; the routing block: output and input.
    std::vector<std::pair<int, std::string>> labels;
    std::vector<std::pair<int, int>> routes;

    // Only "true" is a device present; `needs_update`, `false` and anything
    // else mean nothing else follows until that changes.
    bool DevicePresent() const { return present == "true"; }
    bool operator==(const VideohubBlock&) const = default;
};

// What decoding produced; the decoder appends to it.
struct VideohubDecoded {
    std::vector<VideohubBlock> blocks; // known blocks, ACK and NAK, each when its blank line came
    uint64_t lines = 0;                // lines read, blank ones included
    uint64_t skippedBlocks = 0;        // blocks the decoder does not know
    uint64_t skippedLines = 0;         // lines a known block does not know
    std::array<uint64_t, RouterDropKinds> drops{};

    uint64_t Drops() const;
    uint64_t Drops(RouterDrop reason) const { return drops[static_cast<size_t>(reason)]; }
    void Clear();
};

class VideohubDecoder
{
  public:
    void Feed(std::span<const uint8_t> bytes, VideohubDecoded& out);
    // The connection ended: a block begun and not ended is Truncated, a line
    // begun is lost. The decoder starts again as for a new connection.
    void Finish(VideohubDecoded& out);
    // Bytes of the line begun so far.
    size_t Buffered() const { return line_.size(); }

  private:
    void Line(std::string line, VideohubDecoded& out);
    void StartBlock(const std::string& header, VideohubDecoded& out);
    void EndBlock(VideohubDecoded& out);
    void DataLine(const std::string& line, VideohubDecoded& out);
    bool PortIndex(const std::string& text, int count, int& index, VideohubDecoded& out);

    enum class Place { Between, InBlock, Skipping };
    std::string line_;
    bool lineTooLong_ = false;    // the line begun passed the limit: its rest is dropped
    bool garbageCounted_ = false; // stray lines now are counted already
    Place place_ = Place::Between;
    VideohubBlock block_;
    size_t blockLines_ = 0;
    int inputs_ = -1; // from the last device block
    int outputs_ = -1;
};

// What a client sends: a request for a whole block ("OUTPUT LABELS:\n\n"),
// the keep-alive, a route and a label (blocks of the router's own form).
std::string VideohubBlockRequest(const std::string& header);
std::string VideohubPing();
std::string VideohubRouteRequest(const std::vector<std::pair<int, int>>& outputToInput);
std::string VideohubLabelRequest(bool inputs, const std::vector<std::pair<int, std::string>>& labels);
