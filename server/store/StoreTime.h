#pragma once
// The times of the server's memory: milliseconds since the epoch, UTC, and
// their text.
#include <cstdint>
#include <optional>
#include <string>

// Milliseconds since the epoch, now.
int64_t NowMs();
// "2026-12-16T20:31:02.123Z"
std::string IsoTimeMs(int64_t ms);
// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (or a date alone, its midnight) in
// milliseconds since the epoch, from 1970 on; none when it is not that, or
// not a day of the calendar.
std::optional<int64_t> ParseIsoTime(const std::string& text);
