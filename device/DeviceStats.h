#pragma once
#include "device/DataFlash.h"

#include <array>
#include <cstdint>
#include <string>

// What the substitute device counts, layer by layer: the command protocol,
// the UDP side with its injected faults, and the chip (ChipCounters).

struct ProtocolCounters {
    uint64_t writes = 0;
    uint64_t reads = 0;
    uint64_t statusQueries = 0;
    uint64_t malformed = 0;
    uint64_t acks = 0;
    uint64_t readReplies = 0;
    uint64_t statusReplies = 0;
    uint64_t repeated = 0; // identical request answered again without executing it
    uint64_t silencedReplies = 0;
    uint64_t lostCommands = 0; // register blocks lost as ProtocolSettings::lostCommands asks
    uint64_t targetSelections = 0;
    uint64_t chipCommands = 0;
    uint64_t violations = 0;
    std::array<uint64_t, ViolationKinds> violationsByKind{};
    uint8_t lastSequence = 0;
    uint8_t targetId = 0;
    uint8_t targetValue = 0;
};

struct TransportCounters {
    uint64_t datagrams = 0; // received, before fault injection
    uint64_t droppedRequests = 0;
    uint64_t droppedReplies = 0;
    uint64_t delayedReplies = 0;
    uint64_t duplicatedReplies = 0;
    uint64_t imageSaves = 0;
};

// All of them in one flat record: stats.writes, stats.datagrams, stats.erases.
struct DeviceStats : ProtocolCounters, TransportCounters, ChipCounters {
};

// One line: the busiest page's erase cycles, the page that went longest
// without a rewrite, the operations of each sector written in.
std::string FormatWear(const ChipCounters& counters);

// Multi-line summary: counts, opcodes, wear, violations.
std::string FormatStats(const DeviceStats& stats);
