#pragma once
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// The faults of a TCP link between a router and its clients, drawn for each
// write the router makes. Reproducible by seed: every write draws the same
// numbers whatever happens to it.

enum class GarbageKind {
    Lines, // text: lines of printable junk ending in a blank line (no header among them)
    Bytes, // binary: random bytes without a DLE (0x10), so that they never look like a frame
};

struct StreamFaultSettings {
    uint64_t seed = 1;
    double dropConnection = 0; // probability that the connection is closed in place of a write
    double garbage = 0;        // probability that junk goes out before a write
    double split = 0;          // probability that a write goes out in pieces, a moment apart
    double merge = 0;          // probability that a write waits to go out with the next
    double corrupt = 0;        // probability that one bit of a write is flipped (for checked protocols only)
};

class StreamFaults
{
  public:
    using Clock = std::chrono::steady_clock;

    // How one write goes out.
    struct Plan {
        bool drop = false;
        std::string garbage;             // before the write
        std::vector<std::string> pieces; // the write, as it goes out (one piece unless split)
        bool merge = false;              // held for the next write
        bool corrupted = false;
    };

    StreamFaults(const StreamFaultSettings& settings, GarbageKind garbage);
    Plan Draw(std::string write);

    // A split write's pieces go out this far apart; a merged one waits at
    // most this long for the next.
    static constexpr auto PiecePause = std::chrono::milliseconds(2);
    static constexpr auto MergeWait = std::chrono::milliseconds(20);

  private:
    double Uniform();
    std::string Garbage();

    StreamFaultSettings settings_;
    GarbageKind garbageKind_;
    std::mt19937_64 rng_;
    std::mt19937_64 detail_; // the shapes of the faults, apart from whether they happen
};
