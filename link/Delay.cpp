/*
 * Offers two kinds of pause: a busy-wait timed by blocks counted at calibration, and a kernel
 * sleep to a monotonic deadline. Before calibration the busy-wait returns at once.
 */
#include "link/Delay.h"

#include "platform/Tick.h"

#include <cerrno>
#include <ctime>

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
    // 100000 blocks counted in 500 ms give 200 + 50 = 250.
    DelayCountPerMs = count / static_cast<int32_t>(CalibrationMs) + CalibrationMargin;
}

void SleepMs(int n)
{
    if (n <= 0)
        return;
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    // The sum may pass one second, which tv_nsec must not hold: 900 ms plus 200 ms carries 1 s and
    // leaves 100 ms.
    const long nanos = due.tv_nsec + static_cast<long>(n % 1000) * 1000000L;
    due.tv_sec += n / 1000 + nanos / 1000000000L;
    due.tv_nsec = nanos % 1000000000L;
    // An absolute deadline: a signal that interrupts the sleep does not stretch it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}
