/*
 * Turns one router section of an INI file into checked settings, or into a single message saying
 * what is wrong. The table Keys holds each key's name, whether it is for SW-P-08 only, and a
 * function that checks and stores its value. ParseRouterSection checks the section name, runs the
 * keys through the table in the order given, and then applies the rules that need all of them:
 * required keys, keys that do not fit the protocol, and the default port. The caller's settings
 * are written only when everything passed.
 */
#include "server/routers/RouterSettings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <strings.h>

namespace
{
constexpr std::string_view SectionWord = "router";

std::string Lower(std::string_view s)
{
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char may hold for bytes above 127.
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A whole decimal number from `first` to `last`.
bool ParseNumberIn(std::string_view text, int first, int last, int& value)
{
    // Digits only, so signs and blanks are refused. At most six of them keep stoi from
    // overflowing: 999999 is the largest it sees. Leading zeros count, so 000080 gives 80 but
    // 0000080 is refused.
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return false;
    value = std::stoi(std::string(text));
    // An out-of-range number has already been stored in value, so callers must go by the result.
    return value >= first && value <= last;
}

bool IsNumericAddress(const std::string& host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two; the parsed form is not used.
    unsigned char parsed[16];
    return ::inet_pton(AF_INET, host.c_str(), parsed) == 1 || ::inet_pton(AF_INET6, host.c_str(), parsed) == 1;
}

// One key of the section: its name and what it does with a value.
struct Key {
    const char* name;
    bool swp08Only;
    // Gets the value with blanks trimmed. On false, why completes the message; on true it may be
    // set too and is ignored.
    bool (*parse)(const std::string& value, RouterSettings& settings, std::string& why);
};

// A new key needs only an entry here: lookup, the duplicate check and the list in the unknown-key
// message all use this table.
const Key Keys[] = {
    {"Protocol", false,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         const std::string p = Lower(v);
         if (p == "videohub")
             s.protocol = RouterProtocol::Videohub;
         else if (p == "swp08" || p == "sw-p-08")
             s.protocol = RouterProtocol::Swp08;
         else {
             why = "takes videohub or swp08";
             return false;
         }
         return true;
     }},
    {"Host", false,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         if (!IsNumericAddress(v)) {
             why = "takes a numeric IPv4 or IPv6 address (nothing is looked up by name)";
             return false;
         }
         s.host = v;
         return true;
     }},
    {"Port", false,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         why = "takes a TCP port, 1 to 65535";
         return ParseNumberIn(v, 1, 65535, s.port);
     }},
    {"Matrix", true,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         why = "takes a matrix number, 0 to " + std::to_string(Swp08LastMatrix);
         return ParseNumberIn(v, 0, Swp08LastMatrix, s.matrix);
     }},
    {"Level", true,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         why = "takes a level number, 0 to " + std::to_string(Swp08LastLevel);
         return ParseNumberIn(v, 0, Swp08LastLevel, s.level);
     }},
    {"NameLength", true,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         why = "takes 4, 8 or 12 (characters)";
         // The range alone would let 6 through; 6 % 4 is 2, so it is refused, and just 4, 8 and 12
         // remain.
         return ParseNumberIn(v, 4, 12, s.nameLength) && s.nameLength % 4 == 0;
     }},
    {"NamesEvery", true,
     [](const std::string& v, RouterSettings& s, std::string& why) {
         if (Lower(v) == "off") {
             // Zero stands for off. It cannot be written as a number, since the range below starts
             // at 1.
             s.namesEvery = std::chrono::milliseconds(0);
             return true;
         }
         int seconds = 0;
         why = "takes seconds, 1 to " + std::to_string(Swp08LongestNamesEvery.count()) + ", or off";
         if (!ParseNumberIn(v, 1, static_cast<int>(Swp08LongestNamesEvery.count()), seconds))
             return false;
         s.namesEvery = std::chrono::seconds(seconds);
         return true;
     }},
};

std::string KeyList()
{
    std::string names;
    for (const Key& k : Keys)
        names += (names.empty() ? "" : ", ") + std::string(k.name);
    return names;
}
} // namespace

const char* RouterProtocolName(RouterProtocol protocol)
{
    return protocol == RouterProtocol::Videohub ? "videohub" : "swp08";
}

std::optional<std::string> RouterSectionName(std::string_view section)
{
    section = TrimBlanks(section);
    // The size test comes first, so that the character after the word exists when it is read. That
    // character must be a blank: "Router hub-1" gives "hub-1", while "Router" and "Routers x" are
    // no router sections.
    if (section.size() <= SectionWord.size() || Lower(section.substr(0, SectionWord.size())) != SectionWord ||
        (section[SectionWord.size()] != ' ' && section[SectionWord.size()] != '\t'))
        return std::nullopt;
    return std::string(TrimBlanks(section.substr(SectionWord.size())));
}

bool IsRouterName(std::string_view name)
{
    // isalnum follows the C locale in force. A blank inside the name is refused, so "studio hub"
    // is no router name.
    return !name.empty() && name.size() <= RouterNameMaxLength && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

bool ParseRouterSection(std::string_view section, const std::vector<std::pair<std::string, std::string>>& keys,
                        RouterSettings& settings, std::string& error)
{
    const std::string where = "[" + std::string(TrimBlanks(section)) + "]";
    const std::optional<std::string> name = RouterSectionName(section);
    if (!name) {
        error = where + ": not a router's section (\"Router NAME\")";
        return false;
    }
    if (!IsRouterName(*name)) {
        error = where + ": a router's name is 1 to " + std::to_string(RouterNameMaxLength) +
                " letters, digits, '-', '_' or '.'";
        return false;
    }
    // Filled in place of the caller's settings, so that a failure halfway leaves those untouched.
    RouterSettings parsed;
    parsed.name = *name;
    std::vector<const Key*> given;
    for (const auto& [keyName, rawValue] : keys) {
        const auto key = std::find_if(std::begin(Keys), std::end(Keys),
                                      [&](const Key& k) { return ::strcasecmp(k.name, keyName.c_str()) == 0; });
        if (key == std::end(Keys)) {
            error = where + " " + keyName + ": unknown key (keys of a router: " + KeyList() + ")";
            return false;
        }
        // Compares table entries, not spellings, so "Host" and "HOST" count as the same key given
        // twice.
        if (std::find(given.begin(), given.end(), &*key) != given.end()) {
            error = where + " " + key->name + ": given twice";
            return false;
        }
        given.push_back(&*key);
        const std::string value(TrimBlanks(rawValue));
        std::string why;
        if (!key->parse(value, parsed, why)) {
            error = where + " " + key->name + " = " + value + ": " + why;
            return false;
        }
    }
    // Asks whether a key was given, which the parsed values cannot tell: protocol and port have
    // defaults that look like given values.
    auto has = [&](const char* keyName) {
        return std::any_of(given.begin(), given.end(),
                           [&](const Key* k) { return ::strcasecmp(k->name, keyName) == 0; });
    };
    if (!has("Protocol")) {
        error = where + ": Protocol is missing (videohub or swp08)";
        return false;
    }
    if (!has("Host")) {
        error = where + ": Host is missing (the router's numeric address)";
        return false;
    }
    // Checked after the loop because Protocol may stand below the keys it rules out. The first
    // such key in the section's order is the one named.
    if (parsed.protocol == RouterProtocol::Videohub)
        for (const Key* k : given)
            if (k->swp08Only) {
                error = where + " " + k->name + ": applies to swp08 routers only";
                return false;
            }
    // Also left until the protocol is known, as the default depends on it: an swp08 section
    // without Port gets 8910, a given Port stays.
    if (!has("Port"))
        parsed.port = parsed.protocol == RouterProtocol::Videohub ? VideohubDefaultPort : Swp08DefaultPort;
    settings = std::move(parsed);
    error.clear();
    return true;
}
