#pragma once
#include <cstdint>

// The calibrated busy-wait that makes the link's short pauses (10 ms between
// polls, 4 ms after memory command 130).

// Delay blocks in one calibrated millisecond; 0 until calibrated.
extern int32_t DelayCountPerMs;

// Measures the machine for 500 ms: DelayCountPerMs = blocks per ms + 50, so a
// calibrated millisecond is a little longer than a real one.
void CalibrateDelay();
// Busy-waits n calibrated milliseconds; n <= 0 returns at once.
void DelayMs(int n);
void DelayOneMs();
// An empty counted loop of 5000 iterations that the optimiser must keep.
void DelayBlock();
// Sleeps n milliseconds on the monotonic clock: the same pause without the
// calibration and without spinning; n <= 0 returns at once.
void SleepMs(int n);

inline constexpr uint32_t CalibrationMs = 500;
inline constexpr int32_t DelayBlockIterations = 5000;
inline constexpr int32_t CalibrationMargin = 50;
