#include "link/Delay.h"

#include "platform/Tick.h"

int32_t DelayCountPerMs = 0;

void DelayBlock()
{
    for (int32_t i = 0; i < DelayBlockIterations; ++i)
        asm volatile("" : : "r"(i) : "memory"); // keeps every iteration
}

void DelayOneMs()
{
    for (int32_t i = 0; i < DelayCountPerMs; ++i)
        DelayBlock();
}

void DelayMs(int n)
{
    for (int i = 0; i < n; ++i)
        DelayOneMs();
}

void CalibrateDelay()
{
    int32_t count = 0;
    const uint32_t start = TickCount();
    while (TicksSince(start) < CalibrationMs) {
        DelayBlock();
        ++count;
    }
    DelayCountPerMs = count / static_cast<int32_t>(CalibrationMs) + CalibrationMargin;
}
