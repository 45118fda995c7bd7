#pragma once
// The one rule for a switcher's name: it is a part of paths, metrics'
// labels, tokens' limits and file names.
#include <string_view>

inline constexpr size_t MaxSwitcherNameLength = 32;

// 1 to 32 letters, digits, '-' or '_'.
inline bool IsSwitcherName(std::string_view name)
{
    if (name.empty() || name.size() > MaxSwitcherNameLength)
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}
