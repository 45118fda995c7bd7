/*
 * Turns the key lines of one input's section into a TslInputSettings and back into text. One table
 * pairs each key's reader with its writer, and parsing, listing and printing all work from it, so
 * a key added there reaches all three. A reader judges one value by itself; rules that span
 * several keys are left to CheckTslInput, which has to run after the whole section has been read.
 * Failures come back as false with a sentence in why.
 */
#include "server/tsl/TslInputSettings.h"

#include "platform/SectionKeys.h"
#include "server/tsl/SenderAllowList.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <functional>
#include <netinet/in.h>
#include <strings.h>

namespace
{
// inet_pton takes numeric forms only, so no name is looked up. The IPv6 struct has room for the
// result of either family, and the result is thrown away.
bool NumericAddress(const std::string& text)
{
    in6_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 || ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// "PORT", "ADDR:PORT" or "[ADDR]:PORT".
bool ParsePort(const std::string& text, TslInputSettings& input, std::string& why)
{
    // The last colon parts address from port, since an IPv6 address has colons of its own. Without
    // brackets such an address is refused, as its last group could pass for a port. A text that
    // begins with its only colon leaves an empty address, which fails as not numeric.
    const size_t colon = text.rfind(':');
    std::string address;
    std::string port = text;
    bool ok = true;
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        else if (address.find(':') != std::string::npos)
            ok = false; // an IPv6 address goes in brackets
        ok = ok && NumericAddress(address);
    }
    int value = 0;
    std::string notANumber;
    if (!ok || !ParseWholeNumber(port, 1, 65535, value, notANumber)) {
        why = "\"" + text +
              "\" is neither PORT nor ADDR:PORT with a numeric address and a port from 1 to 65535 "
              "(e.g. 40001, 127.0.0.1:40001 or [::1]:40001)";
        return false;
    }
    // Written only after the whole text has passed, so a refused value leaves both as they were. A
    // port alone clears the address.
    input.address = address;
    input.port = value;
    return true;
}

// Writes the form that ParsePort reads, with brackets put back around an address that has colons.
// A negative port means none was given and yields an empty text.
std::string PortText(const TslInputSettings& input)
{
    if (input.port < 0)
        return "";
    if (input.address.empty())
        return std::to_string(input.port);
    const bool v6 = input.address.find(':') != std::string::npos;
    return (v6 ? "[" + input.address + "]" : input.address) + ":" + std::to_string(input.port);
}

using Key = SectionKey<TslInputSettings>;

const std::vector<Key>& Table()
{
    // Built at the first call and kept from then on. Each row is a key, its reader and its writer.
    static const std::vector<Key> table = {
        {"Transport",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             for (const TslTransport t : {TslTransport::Udp, TslTransport::Tcp, TslTransport::Connect})
                 if (v == TslTransportName(t)) {
                     i.transport = t;
                     // The transport is udp by default, so only this flag tells CheckTslInput that
                     // the section named one.
                     i.transportGiven = true;
                     return true;
                 }
             why = "\"" + v + "\" is none of udp, tcp, connect";
             return false;
         },
         [](const TslInputSettings& i) { return std::string(TslTransportName(i.transport)); }},
        {"Port", ParsePort, PortText},
        {"Framing",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             return ParseTslFraming(v, i.format.framing, why);
         },
         [](const TslInputSettings& i) { return std::string(TslFramingName(i.format.framing)); }},
        {"Versions",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             return TslVersions::Parse(v, i.format.versions, why);
         },
         [](const TslInputSettings& i) { return i.format.versions.Text(); }},
        {"Base",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             return ParseWholeNumber(v, 0, 1, i.base, why);
         },
         [](const TslInputSettings& i) { return std::to_string(i.base); }},
        {"Offset",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             return ParseWholeNumber(v, TslOffsetMin, TslOffsetMax, i.offset, why);
         },
         [](const TslInputSettings& i) { return std::to_string(i.offset); }},
        {"Screen",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             int screen = 0;
             // Read into a plain int first: the optional is filled only by a number that passed,
             // so a refused one is not taken for screen 0.
             if (!ParseWholeNumber(v, 0, 65534, screen, why))
                 return false;
             i.screen = screen;
             return true;
         },
         [](const TslInputSettings& i) { return i.screen ? std::to_string(*i.screen) : std::string(); }},
        {"Map",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             // Without a slash or a leading dot the name can only mean an entry directly in that
             // directory; a parent directory or a hidden file is refused.
             if (v.empty() || v.find('/') != std::string::npos || v.front() == '.') {
                 why = "\"" + v + "\" is not the name of a file in the configuration directory";
                 return false;
             }
             i.map = v;
             return true;
         },
         [](const TslInputSettings& i) { return i.map; }},
        {"Allow",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             // Parsed only as a check: the list is dropped and the text is kept, which the writer
             // below gives back.
             SenderAllowList list;
             if (!SenderAllowList::Parse(v, list, why))
                 return false;
             i.allow = v;
             return true;
         },
         [](const TslInputSettings& i) { return i.allow.value_or(""); }},
        // Which names are switchers' is the server's to say.
        {"Device",
         [](const std::string& v, TslInputSettings& i, std::string& why) {
             if (v.empty()) {
                 why = "the name of a switcher is missing";
                 return false;
             }
             i.device = v;
             return true;
         },
         [](const TslInputSettings& i) { return i.device; }},
    };
    return table;
}
} // namespace

const std::vector<const char*>& TslInputKeys()
{
    static const std::vector<const char*> keys = SectionKeyNames(Table());
    return keys;
}

std::vector<std::pair<std::string, std::string>> TslInputSettings::Keys() const
{
    return SectionKeysOf(Table(), *this);
}

bool CheckTslInputName(std::string_view name, std::string& why)
{
    // Plain ASCII ranges, so the answer does not depend on the locale. A name of 32 characters
    // passes; one of 33, or an empty one, does not.
    const bool ok =
        !name.empty() && name.size() <= TslInputNameMaxLength && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.';
        });
    if (!ok)
        why = "\"" + std::string(name) + "\" is not the name of an input: 1 to " +
              std::to_string(TslInputNameMaxLength) + " letters, digits, '-', '_' or '.'";
    return ok;
}

bool ParseTslInputKey(std::string_view key, const std::string& value, TslInputSettings& input, std::string& why)
{
    return ParseSectionKey(Table(), key, value, input, why, "an input's section");
}

// The first rule broken decides the sentence, so the missing transport and port come before the
// rules that build on them.
bool CheckTslInput(const TslInputSettings& input, std::string& why)
{
    if (!input.transportGiven) {
        why = "Transport is missing (udp, tcp or connect)";
        return false;
    }
    if (input.port < 0) {
        why = input.transport == TslTransport::Connect ? "Port is missing (the controller's ADDR:PORT)"
                                                       : "Port is missing (PORT or ADDR:PORT)";
        return false;
    }
    if (input.transport == TslTransport::Connect && input.address.empty()) {
        why = "Port of a connect input is the controller's ADDR:PORT, not a port alone";
        return false;
    }
    // What counts here is that the key was given, not which senders it names.
    if (input.transport == TslTransport::Connect && input.allow) {
        why = "Allow does not apply to a connect input: the controller is the one at its Port";
        return false;
    }
    if (input.format.framing == TslFraming::On && !input.format.versions.Has(TslVersion::V50)) {
        why = "Framing on wraps 5.0 packets only, and Versions leaves 5.0 out";
        return false;
    }
    // Compared with the defaults, not with whether the keys were given: Offset = 0 beside a Map
    // passes, Offset = 4 does not.
    if (!input.map.empty() && (input.base != 0 || input.offset != 0)) {
        why = "Base and Offset shape the order of the sources without a Map; the rows of a Map name the displays as "
              "the controller numbers them";
        return false;
    }
    return true;
}
