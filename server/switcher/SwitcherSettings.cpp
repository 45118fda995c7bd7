/*
 * Turns the keys of a switcher's section into settings and back, and checks the result. One table
 * pairs each key with a function that tests a text and stores it, and another that gives the
 * stored value as text; listing, parsing and printing all go through it, so a row added there
 * reaches all three. Parsing takes one key per call into the same settings object, so
 * CheckSwitcher belongs after the last key, when a missing address can be told.
 */
#include "server/switcher/SwitcherSettings.h"

#include "platform/SectionKeys.h"
#include "server/switcher/Switcher.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>

namespace
{
using Key = SectionKey<SwitcherSettings>;

// None becomes an empty text while 0 becomes "0", so an AutoWrite turned off prints differently
// from one left to the server.
std::string Optional(const std::optional<int>& value)
{
    return value ? std::to_string(*value) : "";
}

const std::vector<Key>& Table()
{
    static const std::vector<Key> table = {
        {"Addr",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             in_addr parsed{};
             // The parsed bytes are dropped: the call only tests the form, and the text is kept as
             // written. A host name fails here.
             if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1) {
                 why = "\"" + value + "\" is not a dotted IPv4 address (such as 192.168.0.201)";
                 return false;
             }
             s.address = value;
             return true;
         },
         [](const SwitcherSettings& s) { return s.address; }},
        {"Port",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             return ParseWholeNumber(value, 1, 65535, s.port, why);
         },
         [](const SwitcherSettings& s) { return std::to_string(s.port); }},
        {"AutoWrite",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             // Read into a local because the field is optional: a refused value returns before the
             // assignment and leaves the setting as it was.
             int ms = 0;
             if (!ParseWholeNumber(value, 0, 3600000, ms, why))
                 return false;
             s.autoWriteMs = ms;
             return true;
         },
         [](const SwitcherSettings& s) { return Optional(s.autoWriteMs); }},
        {"FlashBurst",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             int burst = 0;
             if (!ParseWholeNumber(value, 1, 100000, burst, why))
                 return false;
             s.flashBurst = burst;
             return true;
         },
         [](const SwitcherSettings& s) { return Optional(s.flashBurst); }},
        {"FlashLifeYears",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             char* end = nullptr;
             const double years = std::strtod(value.c_str(), &end);
             // An empty text needs its own test, as strtod then ends at the terminator just as
             // after a full number. "10y" stops at 'y' and is refused; the range is negated so
             // that a NaN, which fails both comparisons, is refused too.
             if (value.empty() || *end != '\0' || !(years >= 0.1 && years <= 100)) {
                 why = "\"" + value + "\" is not a number of years from 0.1 to 100";
                 return false;
             }
             s.flashLifeYears = years;
             return true;
         },
         [](const SwitcherSettings& s) {
             if (!s.flashLifeYears)
                 return std::string();
             // A stream prints 10.0 as "10", where std::to_string would give "10.000000".
             std::ostringstream text;
             text << *s.flashLifeYears;
             return text.str();
         }},
        {"Style",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             // Without a '/' or a leading '.', neither "../x.ini" nor a file in a subdirectory can
             // be named.
             if (value.empty() || value.find('/') != std::string::npos || value[0] == '.') {
                 why = "\"" + value + "\" is not the name of a file in the configuration directory";
                 return false;
             }
             s.style = value;
             return true;
         },
         [](const SwitcherSettings& s) { return s.style; }},
        {"TslScreen",
         [](const std::string& value, SwitcherSettings& s, std::string& why) {
             int screen = 0;
             if (!ParseWholeNumber(value, 0, 65534, screen, why))
                 return false;
             s.tslScreen = screen;
             return true;
         },
         [](const SwitcherSettings& s) { return Optional(s.tslScreen); }},
    };
    return table;
}
} // namespace

const std::vector<const char*>& SwitcherKeys()
{
    static const std::vector<const char*> keys = SectionKeyNames(Table());
    return keys;
}

std::vector<std::pair<std::string, std::string>> SwitcherSettings::Keys() const
{
    return SectionKeysOf(Table(), *this);
}

bool ParseSwitcherKey(std::string_view key, const std::string& value, SwitcherSettings& settings, std::string& why)
{
    return ParseSectionKey(Table(), key, value, settings, why, "a [Device NAME] section");
}

bool CheckSwitcher(const SwitcherSettings& settings, std::string& why)
{
    if (!IsSwitcherName(settings.name)) {
        why = "\"" + settings.name + "\" is not the name of a switcher: 1 to " + std::to_string(MaxSwitcherNameLength) +
              " letters, digits, '-' or '_'";
        return false;
    }
    // The Addr row refuses an empty text, so empty here means that no address was stored. Port has
    // a default and needs no such test.
    if (settings.address.empty()) {
        why = "no Addr: the switcher's interface processor, a dotted IPv4 address";
        return false;
    }
    return true;
}
