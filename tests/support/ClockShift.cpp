// A shared library a test preloads into a program (LD_PRELOAD) to move its
// wall clock: clock_gettime for CLOCK_REALTIME and CLOCK_REALTIME_COARSE,
// gettimeofday and time answer the time shifted by the seconds in
// PANELMARK_CLOCK_SHIFT (negative: back), as a clock set wrong would.
// Monotonic clocks, file times and every other process are left alone.
// Built without the sanitizers: it runs before their runtime is loaded.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace
{
using ClockGettime = int (*)(clockid_t, timespec*);
using Gettimeofday = int (*)(timeval*, void*);

ClockGettime realClockGettime = nullptr;
Gettimeofday realGettimeofday = nullptr;
long long shiftSeconds = 0;

__attribute__((constructor)) void ReadShift()
{
    realClockGettime = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    realGettimeofday = reinterpret_cast<Gettimeofday>(dlsym(RTLD_NEXT, "gettimeofday"));
    if (const char* shift = std::getenv("PANELMARK_CLOCK_SHIFT"))
        shiftSeconds = std::strtoll(shift, nullptr, 10);
}

bool IsWallClock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}
} // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* time)
{
    if (!realClockGettime)
        ReadShift();
    const int result = realClockGettime(clock, time);
    if (result == 0 && time && IsWallClock(clock))
        time->tv_sec += time_t(shiftSeconds);
    return result;
}

int gettimeofday(timeval* time, void* zone)
{
    if (!realGettimeofday)
        ReadShift();
    const int result = realGettimeofday(time, zone);
    if (result == 0 && time)
        time->tv_sec += time_t(shiftSeconds);
    return result;
}

time_t time(time_t* out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out)
        *out = now.tv_sec;
    return now.tv_sec;
}
}
