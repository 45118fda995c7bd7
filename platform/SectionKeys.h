#pragma once
// A section of an INI file read through a table of its keys: each key's
// name, how its text is read into the settings and how they show it again.
// A settings' type (a TSL input's, a switcher's) keeps one table and reads,
// names and shows its keys with these.
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

template <class Settings> struct SectionKey {
    const char* name;
    std::function<bool(const std::string& value, Settings& settings, std::string& why)> parse;
    std::function<std::string(const Settings& settings)> show; // empty: not given
};

// The keys' names, in the table's order.
template <class Settings> std::vector<const char*> SectionKeyNames(const std::vector<SectionKey<Settings>>& table)
{
    std::vector<const char*> names;
    for (const SectionKey<Settings>& key : table)
        names.push_back(key.name);
    return names;
}

// The keys `settings` give, with their values as text, in the table's order.
template <class Settings>
std::vector<std::pair<std::string, std::string>> SectionKeysOf(const std::vector<SectionKey<Settings>>& table,
                                                               const Settings& settings)
{
    std::vector<std::pair<std::string, std::string>> keys;
    for (const SectionKey<Settings>& key : table)
        if (std::string text = key.show(settings); !text.empty())
            keys.emplace_back(key.name, std::move(text));
    return keys;
}

// `key` (any case) read into `settings`; an unknown one is refused with the
// known ones listed, as "keys of `section`".
template <class Settings>
bool ParseSectionKey(const std::vector<SectionKey<Settings>>& table, std::string_view key, const std::string& value,
                     Settings& settings, std::string& why, const std::string& section)
{
    for (const SectionKey<Settings>& k : table)
        if (key.size() == std::string_view(k.name).size() && ::strncasecmp(key.data(), k.name, key.size()) == 0)
            return k.parse(value, settings, why);
    std::string names;
    for (const SectionKey<Settings>& k : table)
        names += (names.empty() ? "" : ", ") + std::string(k.name);
    why = "unknown key (keys of " + section + ": " + names + ")";
    return false;
}

// A whole number from `min` to `max`, the text and nothing else; false with
// a sentence naming the range.
inline bool ParseWholeNumber(const std::string& text, int min, int max, int& value, std::string& why)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= min && value <= max)
        return true;
    why = "\"" + text + "\" is not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return false;
}
