#pragma once
#include "device/DeviceStats.h"
#include "flash/DataFlashEngine.h"

#include <cstdint>

// How many status reads the chip has been given: the polls of a busy chip.
inline uint64_t StatusReads(const DeviceStats& stats)
{
    const auto it = stats.opcodes.find(OP_READ_STATUS);
    return it == stats.opcodes.end() ? uint64_t{0} : it->second;
}
