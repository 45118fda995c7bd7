#pragma once
#include <cstdint>

// The millisecond tick counter. It wraps after about 49.7 days, so every
// elapsed-time test takes the unsigned difference `TickCount() - start`.
uint32_t TickCount();

// Makes the counter read `value` now and run on from there. Tests use it to
// start just below the 2^32 wrap.
void SetTickCount(uint32_t value);

// Milliseconds passed since `start`, wrap-safe.
inline uint32_t TicksSince(uint32_t start)
{
    return TickCount() - start;
}
