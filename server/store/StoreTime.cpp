/*
 * Reads the system clock in milliseconds and converts such times to UTC text and back.
 * ParseIsoTime takes what IsoTimeMs writes for the years 1970 to 9999, giving the same
 * milliseconds.
 */
#include "server/store/StoreTime.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

// This is the wall clock, so a later call can return a smaller number after the clock is set back.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string IsoTimeMs(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, where gmtime would share one buffer between threads.
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return text;
}

std::optional<int64_t> ParseIsoTime(const std::string& text)
{
    // A digit where the form has "9", its marks where it has them: a number
    // read as such would also take blanks and signs ("2026- 1-16").
    constexpr std::string_view Date = "9999-99-99", Time = "9999-99-99T99:99:99";
    // Tests only the beginning of the text, so what follows the form has to be checked separately.
    const auto fits = [&text](std::string_view form) {
        if (text.size() < form.size())
            return false;
        for (size_t i = 0; i < form.size(); ++i)
            if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
                return false;
        return true;
    };
    // Called only after fits has found digits at these places, so stoi has no reason to throw.
    const auto number = [&text](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
    int fraction = 0;
    std::tm tm{};
    if (text.size() == Date.size()) {
        if (!fits(Date))
            return std::nullopt;
    } else {
        if (!fits(Time))
            return std::nullopt;
        std::string_view rest = std::string_view(text).substr(Time.size());
        // For ".123Z" the fraction is 123 and "Z" is left; ".5Z" or "+01:00" stays whole and is
        // refused below.
        if (rest.size() == 5 && rest[0] == '.' && fits(std::string(Time) + ".999")) {
            fraction = number(Time.size() + 1, 3);
            rest.remove_prefix(4);
        }
        if (rest != "Z")
            return std::nullopt;
        tm.tm_hour = number(11, 2);
        tm.tm_min = number(14, 2);
        tm.tm_sec = number(17, 2);
    }
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return std::nullopt;
    // timegm normalises tm in place, so the given day and month are kept first: 2026-02-31 comes
    // back as 03-03 and is refused.
    const int day = tm.tm_mday, month = tm.tm_mon;
    const std::time_t seconds = timegm(&tm);
    // A day the month does not have (02-31) comes back as one of the next.
    if (tm.tm_mday != day || tm.tm_mon != month)
        return std::nullopt;
    return int64_t(seconds) * 1000 + fraction;
}
