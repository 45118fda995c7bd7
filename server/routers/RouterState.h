#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// What a router client knows of its router, and how the client is doing.
//
// Both protocols number ports from 0 on the wire; router panels, and the
// follow map, number them from 1. PanelNumber and PortOfPanelNumber are the
// one place that converts between the two.

constexpr int PanelNumber(int port)
{
    return port + 1;
}
constexpr int PortOfPanelNumber(int panelNumber)
{
    return panelNumber - 1;
}

// The router's table as its client last heard it, ports 0-based: the name of
// each input (a source) and output (a destination), and the input routed to
// each output. For SW-P-08, the table of the one matrix and level the
// router's settings name. A port the router has not told of has no entry.
struct RouterState {
    std::map<int, std::string> inputNames;  // UTF-8, as the router sent them
    std::map<int, std::string> outputNames; // UTF-8, as the router sent them
    std::map<int, int> routes;              // output -> input

    // Nullptr when the router has not named the input.
    const std::string* InputName(int input) const;
    // The input routed to `output`; nullopt when unknown.
    std::optional<int> InputOf(int output) const;

    bool operator==(const RouterState&) const = default;
};

// Why bytes from a router were dropped.
enum class RouterDrop {
    Oversized,  // a line, block or frame longer than the codec takes
    Malformed,  // a line or message whose fields do not parse, or too short for its command
    OutOfRange, // a port beyond the router's size or the codec's bound
    Truncated,  // a block or frame the end of the connection cut
    Checksum,   // SW-P-08: a frame whose checksum is wrong (answered with NAK)
    ByteCount,  // SW-P-08: a frame whose byte count is wrong (answered with NAK)
    Framing,    // SW-P-08: DLE followed by no byte it pairs with, or a frame cut by the next (NAK)
    Garbage,    // bytes between blocks or frames (one count per run)
    OtherTable, // SW-P-08: a message for a matrix or level other than the settings'
};
inline constexpr size_t RouterDropKinds = 9;

// A short lower-case name for metrics and logs: "oversized", "malformed",
// "range", "truncated", "checksum", "count", "framing", "garbage", "table".
const char* RouterDropName(RouterDrop reason);

// What a client's codec and session counted, over every connection.
struct RouterCounters {
    uint64_t bytesReceived = 0;
    uint64_t taken = 0;   // blocks (Videohub) or messages (SW-P-08) taken
    uint64_t skipped = 0; // blocks and commands the client has no use for: taken and passed over
    std::array<uint64_t, RouterDropKinds> dropped{};
    uint64_t naksSent = 0;     // SW-P-08: frames of the router refused for their packaging
    uint64_t naksReceived = 0; // our requests the router refused
    uint64_t retries = 0;      // requests sent again after a NAK or a missing ACK
    uint64_t keepAlives = 0;   // PINGs (Videohub) or interrogates (SW-P-08) sent to check the link

    uint64_t Dropped() const;
    uint64_t Dropped(RouterDrop reason) const { return dropped[static_cast<size_t>(reason)]; }
    void Drop(RouterDrop reason, uint64_t n = 1) { dropped[static_cast<size_t>(reason)] += n; }
};

// How the client is doing, for the page, /healthz and the metrics.
struct RouterStatus {
    using Time = std::chrono::system_clock::time_point;

    bool connected = false;
    std::optional<Time> connectedSince; // while connected
    std::optional<Time> lostSince;      // while not: since the connection ended, or the first attempt failed
    std::string lostReason;             // why the last connection ended or could not be made
    uint64_t attempts = 0;              // connections tried
    uint64_t connections = 0;           // connections made
    // Videohub: what its preamble and device block said. A router whose
    // device is not present sends nothing else until it is.
    std::string version;
    std::string model;
    bool devicePresent = true;
    RouterCounters counters;
};
