/*
 * Reads the system's monotonic clock in milliseconds, cut to 32 bits, and adds an offset that can
 * be set.
 */
#include "platform/Tick.h"

#include <atomic>
#include <ctime>

namespace
{
std::atomic<uint32_t> tickOffset{0};

uint32_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}
} // namespace

uint32_t TickCount()
{
    return MonotonicMs() + tickOffset.load(std::memory_order_relaxed);
}

void SetTickCount(uint32_t value)
{
    // Unsigned wrap covers a value below the clock: at 5000, setting 1000 stores 2^32 - 4000, and
    // the sum reads 1000.
    tickOffset.store(value - MonotonicMs(), std::memory_order_relaxed);
}
