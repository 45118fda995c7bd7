#pragma once
#include "device/DeviceStats.h"
#include "flash/DataFlashEngine.h"

#include <cstdint>
#include <string>

// How many times the chip has been given `opcode`.
inline uint64_t ChipCommands(const DeviceStats& stats, uint8_t opcode)
{
    const auto it = stats.opcodes.find(opcode);
    return it == stats.opcodes.end() ? uint64_t{0} : it->second;
}

// How many status reads the chip has been given: the polls of a busy chip.
inline uint64_t StatusReads(const DeviceStats& stats)
{
    return ChipCommands(stats, OP_READ_STATUS);
}

// The exchanges between two moments of a device, by what they were for.
// Every chip command is its descriptor and its release, with the bit-serial
// exchange between them when it has one.
struct ExchangeKinds {
    uint64_t statusPolls = 0;  // 0xD7: descriptor, 8 bits, release
    uint64_t pageReads = 0;    // 0xD2 chunks: descriptor, 1024 bits, release
    uint64_t bufferWrites = 0; // 0x84 chunks: descriptor, 1024 bits, release
    uint64_t programs = 0;     // 0x88: descriptor, release
    uint64_t erases = 0;       // 0x50 and 0x81: descriptor, release
    uint64_t rewrites = 0;     // 0x58: descriptor, release
    uint64_t selections = 0;   // target selections
    uint64_t other = 0;        // the rest: identification, command 131, status queries, repeats

    ExchangeKinds(const DeviceStats& before, const DeviceStats& after)
    {
        const auto count = [&](uint8_t opcode) { return ChipCommands(after, opcode) - ChipCommands(before, opcode); };
        statusPolls = 3 * count(OP_READ_STATUS);
        pageReads = 3 * count(OP_PAGE_READ);
        bufferWrites = 3 * count(OP_BUFFER1_WRITE);
        programs = 2 * count(OP_BUFFER1_PROGRAM);
        erases = 2 * (count(OP_BLOCK_ERASE) + count(OP_PAGE_ERASE));
        rewrites = 2 * count(OP_AUTO_REWRITE_BUFFER1);
        selections = after.targetSelections - before.targetSelections;
        const uint64_t all = after.datagrams - before.datagrams;
        const uint64_t known = statusPolls + pageReads + bufferWrites + programs + erases + rewrites + selections;
        other = all > known ? all - known : 0;
    }

    // "polls 12, page reads 96, ...", for a table.
    std::string Text() const
    {
        return "polls " + std::to_string(statusPolls) + ", page reads " + std::to_string(pageReads) +
               ", buffer writes " + std::to_string(bufferWrites) + ", programs " + std::to_string(programs) +
               ", erases " + std::to_string(erases) + ", rewrites " + std::to_string(rewrites) + ", selections " +
               std::to_string(selections) + ", other " + std::to_string(other);
    }
};
