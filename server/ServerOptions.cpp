/*
 * Turns the command line and server.ini into one ServerOptions, and prints the outcome on request.
 * A single table holds, for each plain setting, its flag, its key, a parser and a printer; the
 * CLI11 options, the file reader and the printout all work from it. ParseServerOptions applies the
 * layers in rising order, each overwriting the fields of the one before, and a vector of sources,
 * parallel to the table by index, records which layer wrote last. The named sections (TSL inputs,
 * routers, switchers) bypass the table and are appended to vectors in the options, then checked
 * against each other. ReadServerSettings runs the file layer alone.
 */
#include "server/ServerOptions.h"

#include "flash/FlashWear.h"
#include "platform/HelpFormat.h"
#include "platform/Version.h"
#include "server/DeviceCommand.h"
#include "server/switcher/DeviceAddressFile.h"
#include "server/tsl/TslMap.h"

#include <CLI/CLI.hpp>
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <strings.h>
#include <tuple>
#include <unistd.h>

namespace
{
// The three flags named first are those whose table entry has a null section. Nothing derives this
// text from the table, so a setting that gains or loses its place in the file needs it changed
// here as well.
const char* const Footer = R"(Every setting but --config-dir, --device and --port may also be given in
server.ini in the configuration directory (its [Server] and [TSL] sections);
the command line overrides the file, the file the defaults. Each TSL input
beyond --tsl-udp and --tsl-tcp is a section [TSL NAME] of server.ini (Transport
udp, tcp or connect; Port; Framing, Versions, Base, Offset, Screen, Map, Allow,
Device). Each switcher is a section [Device NAME] (Addr; Port, AutoWrite,
FlashBurst, FlashLifeYears, Style); without one the server drives one, named
default, the device of --device or itf_ip.ini.
--print-config shows what applies and where each value came from.

Every route under /api/v1/ needs a token: the server's own is kept in
server-token in the configuration directory, and panelmark-server token show
prints the page's address with it (the server prints it only at the start
that made it, on a terminal).

Exit codes: 0 stopped by SIGTERM or SIGINT; 1 the device, the lock or a port
could not be had; 2 bad usage, a bad configuration file or token.)";

// The file's section names are matched with these without regard to case, while PrintConfig
// matches table entries with strcmp: an entry is printed under a section only when it carries
// exactly one of these two names.
const char* const ServerSection = "Server";
const char* const TslSection = "TSL";

// One setting of the server: its flag, its place in server.ini (none for
// the few that only the command line gives), its help, how its text is read
// into the options, and how its value is shown.
struct Setting {
    const char* flag;    // "--listen"
    // Tested for null before each comparison, since strcasecmp and strcmp may not be given a null
    // pointer.
    const char* section; // of server.ini; null: the command line only
    // Null together with `section`, so it is read only once the section is known to be there.
    const char* key;     // of server.ini
    const char* typeName;
    std::string help;
    // Stores the value and returns true, or returns false with the reason and leaves the option as
    // it was. `why` may hold text after a success too, so only the returned value tells the
    // outcome.
    std::function<bool(const std::string& text, ServerOptions& options, std::string& why)> parse;
    // Gives the value as text for --print-config and, from the options before anything is read,
    // the default shown in --help.
    std::function<std::string(const ServerOptions& options)> show;
    const char* group = "Options"; // its group in --help and the manual page
};

// The groups of --help (and of the manual page, which follows it), by the
// settings' flags; the others are "Options".
const char* GroupOf(const std::string& flag)
{
    static const std::pair<const char*, std::vector<std::string>> groups[] = {
        {"The device", {"--device", "--port"}},
        {"HTTP and HTTPS", {"--listen", "--tls-cert", "--tls-key", "--tls-key-passphrase-file"}},
        {"Writes and the flash's limits", {"--auto-write", "--flash-burst", "--flash-life-years", "--disturb-limit"}},
        {"The server's memory", {"--state-dir", "--audit-days", "--daily-backups", "--synchronous"}},
        {"TSL UMD", {"--tsl-udp", "--tsl-tcp", "--tsl-listen", "--tsl-allow", "--tsl-screen"}},
    };
    // Flags are matched by their exact text, so one renamed in the table but not in these lists
    // drops into the general group.
    for (const auto& [group, flags] : groups)
        if (std::find(flags.begin(), flags.end(), flag) != flags.end())
            return group;
    return "Options";
}

// An integer in [min, max], or `offWord` for `offValue` when there is one.
template <class Get>
Setting Integer(const char* flag, const char* section, const char* key, const char* typeName, std::string help, Get get,
                int min, int max, const char* offWord = nullptr, int offValue = 0)
{
    // The two empty braces are the parser and the printer, filled in below; the group keeps its
    // initial value until Settings() has the whole table.
    Setting s{flag, section, key, typeName, std::move(help), {}, {}};
    // Everything is captured by value: the lambda lives on in the static table long after this
    // call's parameters are gone.
    s.parse = [=](const std::string& text, ServerOptions& options, std::string& why) {
        // The word is tried before the number because its value may lie outside the range: for
        // --tsl-udp, "off" stores -1 while the text "-1" is refused by the range 1 to 65535. The
        // case has to match, so "Off" is read as a number and refused.
        if (offWord && text == offWord) {
            get(options) = offValue;
            return true;
        }
        int value = 0;
        // from_chars skips no blanks, takes no plus sign and reports overflow as an error. It
        // stops at the first character that is no digit, hence the test of `end`: "80x" yields 80
        // with `end` at the x and is refused. Empty text is an error as well.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
            // For --auto-write 0 this reads: "0" is not a whole number from 1 to 3600000 (or off).
            why = "\"" + text + "\" is not a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                  (offWord ? std::string(" (or ") + offWord + ")" : "");
            return false;
        }
        get(options) = value;
        return true;
    };
    s.show = [=](const ServerOptions& options) {
        // One accessor serves reading and writing and so wants a non-const object; the cast lets
        // it be used here, where the value is only read.
        const int value = get(const_cast<ServerOptions&>(options));
        // The word is shown in place of its value, so that what is printed is something the parser
        // would take: -1 for a port would be refused.
        return offWord && value == offValue ? std::string(offWord) : std::to_string(value);
    };
    return s;
}

// Text, checked by `check` (empty: taken as it is); an empty value is shown
// as `whenEmpty`, what it means.
template <class Get>
Setting Text(const char* flag, const char* section, const char* key, const char* typeName, std::string help, Get get,
             std::function<bool(const std::string&, std::string&)> check = {}, const char* whenEmpty = "")
{
    Setting s{flag, section, key, typeName, std::move(help), {}, {}};
    s.parse = [=](const std::string& text, ServerOptions& options, std::string& why) {
        // The check comes before the assignment, so refused text leaves the value of the earlier
        // layer standing. An empty std::function means that there is nothing to check.
        if (check && !check(text, why))
            return false;
        get(options) = text;
        return true;
    };
    s.show = [=](const ServerOptions& options) {
        const std::string& value = get(const_cast<ServerOptions&>(options));
        // Only the display is filled in. The option itself stays empty, so code that uses it has
        // to supply the fallback, as ParseServerOptions does for an empty configDir.
        return value.empty() ? std::string(whenEmpty) : value;
    };
    return s;
}

// inet_pton looks no names up, so a host name is refused, and so is empty text. The parsed bytes
// are dropped; the buffer has the size of an IPv6 address because that is the larger of the two
// results.
bool NumericAddress(const std::string& text, std::string& why)
{
    unsigned char parsed[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), parsed) == 1 || ::inet_pton(AF_INET6, text.c_str(), parsed) == 1)
        return true;
    why = "\"" + text + "\" is not a numeric IP address";
    return false;
}

// The one table of the server's settings: the command line, server.ini,
// --help and --print-config are all made from it.
const std::vector<Setting>& Settings()
{
    // Built once, at the first call, and not changed afterwards, so indexes and references into it
    // hold for the life of the process. The vectors of sources and of given texts run parallel to
    // it, and its order is also the order of --print-config within a section.
    static const std::vector<Setting> table = [] {
        std::vector<Setting> t;
        // This entry has to stay first: ParseServerOptions takes index 0 for the configuration
        // directory, both when it reads the option and when it skips it in the later pass.
        t.push_back(Text(
            "--config-dir", nullptr, nullptr, "DIR",
            "where itf_ip.ini, Panelmark.ini, server.ini, server-token, tokens.ini and tsl-map.csv are",
            [](ServerOptions& o) -> std::string& { return o.configDir; }, {}, PANELMARK_CONFIG_DIR));
        t.push_back(Text(
            "--device", nullptr, nullptr, "ADDR",
            "the device's IPv4 address (default: Addr of itf_ip.ini, which may change while the server "
            "runs; without it the server waits for one)",
            [](ServerOptions& o) -> std::string& { return o.device; }, {}, "(Addr of itf_ip.ini)"));
        t.push_back(Integer(
            "--port", nullptr, nullptr, "PORT",
            "UDP port of both ends of the device link, 1 to 65535 (default: Port of itf_ip.ini)",
            [](ServerOptions& o) -> int& { return o.port; }, 1, 65535));
        // Text() supplies the printer and a parser that would store the text as given; only that
        // parser is replaced below.
        Setting listen =
            Text("--listen", ServerSection, "Listen", "ADDR:PORT",
                 "where HTTP is served; a network address serves the network; a port alone (8021 or :8021) serves "
                 "every IPv4 address",
                 [](ServerOptions& o) -> std::string& { return o.listen; });
        // Taken as the address it means, so that --print-config shows it.
        listen.parse = [](const std::string& text, ServerOptions& options, std::string& why) {
            std::string address;
            int port = 0;
            if (!ParseListenAddress(text, address, port, why))
                return false;
            options.listen =
                (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
            return true;
        };
        t.push_back(std::move(listen));
        t.push_back(Text("--tls-cert", ServerSection, "TlsCert", "FILE",
                         "serve HTTPS with this certificate (PEM, with its chain), and the key of --tls-key",
                         [](ServerOptions& o) -> std::string& { return o.tlsCert; }));
        t.push_back(Text("--tls-key", ServerSection, "TlsKey", "FILE", "the private key of --tls-cert (PEM)",
                         [](ServerOptions& o) -> std::string& { return o.tlsKey; }));
        t.push_back(Text("--tls-key-passphrase-file", ServerSection, "TlsKeyPassphraseFile", "FILE",
                         "the file whose first line is the pass phrase of an encrypted --tls-key, for its owner "
                         "only (mode 0600); the server asks nobody for it",
                         [](ServerOptions& o) -> std::string& { return o.tlsKeyPassphraseFile; }));
        // The text "0" is refused although "off" stores 0: the range starts at 1 and only the word
        // reaches the off value.
        t.push_back(Integer(
            "--auto-write", ServerSection, "AutoWrite", "MS",
            "write what changed by itself: a complete name at once, a change of the style this many "
            "milliseconds after the last; off: only on request",
            [](ServerOptions& o) -> int& { return o.autoWriteMs; }, 1, 3600000, "off", 0));
        t.push_back(Text(
            "--state-dir", ServerSection, "StateDir", "DIR",
            "where the flash's wear ledgers and the database panelmark.db are",
            [](ServerOptions& o) -> std::string& { return o.stateDir; }, {}, PANELMARK_STATE_DIR));
        t.push_back(Integer(
            "--audit-days", ServerSection, "AuditDays", "DAYS",
            "keep the audit trail and the history of writes this many days",
            [](ServerOptions& o) -> int& { return o.auditDays; }, 1, 36500));
        // Here 0 is inside the range, so the number itself turns the copies off and no word is
        // needed.
        t.push_back(Integer(
            "--daily-backups", ServerSection, "DailyBackups", "N",
            "keep this many daily copies of the database beside it (panelmark.db.daily-YYYY-MM-DD); 0: make "
            "none",
            [](ServerOptions& o) -> int& { return o.dailyBackups; }, 0, 3650));
        t.push_back(Text(
            "--synchronous", ServerSection, "Synchronous", "full|normal",
            "full: every commit is on the disk before its answer (survives a power cut); normal: "
            "faster, survives a crash of the program but maybe not a power cut",
            [](ServerOptions& o) -> std::string& { return o.synchronous; },
            [](const std::string& text, std::string& why) {
                // The reason is written before the test and stays there when the text is accepted;
                // the callers look at it only after false.
                why = "\"" + text + "\" is neither full nor normal";
                return text == "full" || text == "normal";
            }));
        t.push_back(Integer(
            "--flash-burst", ServerSection, "FlashBurst", "N",
            "erases of a flash page that writes the server starts on its own may make at once, "
            "before they wait for the budget",
            [](ServerOptions& o) -> int& { return o.flashBudget.burst; }, 1, 1000000));
        Setting life{"--flash-life-years",
                     ServerSection,
                     "FlashLifeYears",
                     "YEARS",
                     "the flash's life that the budget of erases keeps: it refills at the chip's endurance over "
                     "this many years",
                     {},
                     {}};
        // Written out by hand because Integer() reads whole numbers only, while this range starts
        // at 0.1.
        life.parse = [](const std::string& text, ServerOptions& options, std::string& why) {
            double value = 0;
            std::istringstream in(text);
            // The classic locale fixes the decimal point as a dot, whatever locale the process has
            // set.
            in.imbue(std::locale::classic());
            // eof() demands that the number used up the whole text: "5 years" reads 5, stops at
            // the blank and is refused. The range is written as a negated "inside", so that a NaN,
            // for which each comparison is false, would be refused too.
            if (!(in >> value) || !in.eof() || !(value >= 0.1 && value <= 1000.0)) {
                why = "\"" + text + "\" is not a number of years from 0.1 to 1000";
                return false;
            }
            options.flashBudget.lifeYears = value;
            return true;
        };
        life.show = [](const ServerOptions& options) {
            std::ostringstream out;
            // The same locale as in the parser, so that the decimal point printed is the one that
            // is read. The stream's default precision shows six significant digits: 12.3456789
            // appears as 12.3457.
            out.imbue(std::locale::classic());
            out << options.flashBudget.lifeYears;
            return out.str();
        };
        t.push_back(std::move(life));
        t.push_back(Integer(
            "--disturb-limit", ServerSection, "DisturbLimit", "L",
            "for tests: operations of a sector within which writes keep each of its pages "
            "rewritten; chip: the chip's (a larger one is taken as the chip's)",
            [](ServerOptions& o) -> int& { return o.disturbLimit; }, MinDisturbLimit, 1000000000, "chip", 0));
        // "off" stores -1, and a negative port is what TslInputs and the check of section names
        // take as no such input.
        t.push_back(Integer(
            "--tsl-udp", TslSection, "Udp", "PORT", "receive TSL UMD 3.1, 4.0 and 5.0 on this UDP port (the input udp)",
            [](ServerOptions& o) -> int& { return o.tslUdp; }, 1, 65535, "off", -1));
        t.push_back(Integer(
            "--tsl-tcp", TslSection, "Tcp", "PORT", "receive TSL UMD 3.1, 4.0 and 5.0 on this TCP port (the input tcp)",
            [](ServerOptions& o) -> int& { return o.tslTcp; }, 1, 65535, "off", -1));
        t.push_back(Text(
            "--tsl-listen", TslSection, "Listen", "ADDR",
            "where TSL is received (a numeric address; not the --listen one), for every input whose Port names no "
            "address",
            [](ServerOptions& o) -> std::string& { return o.tslListen; }, NumericAddress));
        t.push_back(
            Text("--tsl-allow", TslSection, "Allow", "CIDR,...",
                 "the senders whose TSL texts are taken, as CIDR blocks, for every input without an Allow of its own; "
                 "others are dropped and counted",
                 [](ServerOptions& o) -> std::string& { return o.tslAllow; }));
        // The range ends at 65534 because 65535 addresses every screen and so cannot stand for a
        // single one.
        t.push_back(Integer(
            "--tsl-screen", TslSection, "Screen", "N",
            "take TSL 5.0 messages for this screen only (and those for every screen, 65535), for every input without "
            "a Screen of its own",
            [](ServerOptions& o) -> int& { return o.tslScreen; }, 0, 65534));
        // Done in one pass at the end, since the helpers above build each entry without knowing
        // its group.
        for (Setting& s : t)
            s.group = GroupOf(s.flag);
        return t;
    }();
    return table;
}

// Where a setting's value came from.
enum class Source { Default, File, CommandLine };

// A value from the file is marked with the file's own name, so a line of the printout ends in ";
// server.ini".
const char* SourceName(Source source)
{
    switch (source) {
    case Source::File: return ServerIniName;
    case Source::CommandLine: return "command line";
    default: return "default";
    }
}

// One [Router NAME] section into `options.routers`; false after the reason.
bool ReadRouterSection(const std::string& path, const CSimpleIniA& ini, const char* section,
                       const CSimpleIniA::TNamesDepend& keys, ServerOptions& options, std::ostream& err)
{
    // The keys are gathered first and handed over together, in the file's order, because
    // ParseRouterSection takes a whole section; the TSL and switcher readers pass theirs one at a
    // time.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& key : keys)
        values.emplace_back(key.pItem, ini.GetValue(section, key.pItem, ""));
    RouterSettings router;
    std::string why;
    if (!ParseRouterSection(section, values, router, why)) {
        err << ServerName << ": " << path << ": [" << section << "]: " << why << '\n';
        return false;
    }
    // Names are compared without regard to case, so "Studio" and "studio" count as the same
    // router.
    for (const RouterSettings& other : options.routers)
        if (::strcasecmp(other.name.c_str(), router.name.c_str()) == 0) {
            err << ServerName << ": " << path << ": [" << section << "]: a router of that name is given twice\n";
            return false;
        }
    // Reached only when the section passed. Sections read earlier stay in the options when a later
    // one fails, so after false the options are only partly filled.
    options.routers.push_back(std::move(router));
    return true;
}

// One [TSL NAME] section into `options.tslInputs`; false after the reason.
bool ReadTslInputSection(const std::string& path, const CSimpleIniA& ini, const char* section,
                         const CSimpleIniA::TNamesDepend& keys, ServerOptions& options, std::ostream& err)
{
    const std::string where = path + ": [" + section + "]";
    TslInputSettings input;
    // Cut by length, not by searching: ReadServerIni has matched the prefix without regard to
    // case, and each spelling of it has the same length. That match also ensures that the section
    // is long enough; substr would throw otherwise.
    input.name = std::string(section).substr(std::strlen(TslInputSectionPrefix));
    std::string why;
    if (!CheckTslInputName(input.name, why)) {
        err << ServerName << ": " << where << ": " << why << '\n';
        return false;
    }
    // Without regard to case, the same way in which ParseServerOptions later compares these names
    // with udp and tcp.
    for (const TslInputSettings& other : options.tslInputs)
        if (::strcasecmp(other.name.c_str(), input.name.c_str()) == 0) {
            err << ServerName << ": " << where << ": the input " << other.name << " is named twice\n";
            return false;
        }
    // Keys come in the file's order and the first bad one ends the reading, so the message names
    // the topmost mistake of the section.
    for (const auto& key : keys) {
        const std::string value = ini.GetValue(section, key.pItem, "");
        if (!ParseTslInputKey(key.pItem, value, input, why)) {
            err << ServerName << ": " << where << " " << key.pItem << " = " << value << ": " << why << '\n';
            return false;
        }
    }
    // What concerns the input as a whole can be judged only now, since its keys may stand in
    // whatever order the file has them.
    if (!CheckTslInput(input, why)) {
        err << ServerName << ": " << where << ": " << why << '\n';
        return false;
    }
    options.tslInputs.push_back(std::move(input));
    return true;
}

// One [Device NAME] section into `options.switchers`; false after the reason.
bool ReadSwitcherSection(const std::string& path, const CSimpleIniA& ini, const char* section,
                         const CSimpleIniA::TNamesDepend& keys, ServerOptions& options, std::ostream& err)
{
    const std::string where = path + ": [" + section + "]";
    SwitcherSettings switcher;
    // Here too the caller's match of the prefix is what makes cutting by its length possible.
    switcher.name = std::string(section).substr(std::strlen(SwitcherSectionPrefix));
    // This comparison is exact, unlike the one for TSL inputs and routers; the Device key of a TSL
    // input is matched with switcher names in the same exact way.
    for (const SwitcherSettings& other : options.switchers)
        if (other.name == switcher.name) {
            err << ServerName << ": " << where << ": the switcher " << other.name << " is named twice\n";
            return false;
        }
    std::string why;
    for (const auto& key : keys) {
        const std::string value = ini.GetValue(section, key.pItem, "");
        if (!ParseSwitcherKey(key.pItem, value, switcher, why)) {
            err << ServerName << ": " << where << " " << key.pItem << " = " << value << ": " << why << '\n';
            return false;
        }
    }
    if (!CheckSwitcher(switcher, why)) {
        err << ServerName << ": " << where << ": " << why << '\n';
        return false;
    }
    // Has to follow the loop over the keys, which fills in the address and the port. Both must be
    // equal for a clash: two switchers may share an address when their ports differ.
    for (const SwitcherSettings& other : options.switchers)
        if (other.address == switcher.address && other.port == switcher.port) {
            err << ServerName << ": " << where << ": " << switcher.address << ":" << switcher.port
                << " is the switcher " << other.name << "'s already\n";
            return false;
        }
    options.switchers.push_back(std::move(switcher));
    return true;
}

// Reads server.ini of `directory` into `options` (a missing file is no
// error); false after the reason on `err`.
bool ReadServerIni(const std::string& directory, ServerOptions& options, std::vector<Source>& sources,
                   std::ostream& err)
{
    const std::string path = directory + "/" + ServerIniName;
    // Opened only to learn from errno why it fails: a missing file has to be told from one that
    // may not be read. The descriptor is closed at once, and the INI reader opens the path again
    // by itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Other failures, such as a denied permission, are errors: the server then does not start
        // with defaults in place of settings that someone wrote down.
        if (errno == ENOENT || errno == ENOTDIR) // no file; a directory that is not is said at the start
            return true;
        err << ServerName << ": " << path << ": cannot read it: " << std::strerror(errno) << '\n';
        return false;
    }
    ::close(fd);
    CSimpleIniA ini;
    ini.SetUnicode(false);
    // SimpleIni returns a negative code for a failure and zero or more for success.
    if (ini.LoadFile(path.c_str()) < 0) {
        err << ServerName << ": " << path << ": cannot read it as an INI file\n";
        return false;
    }
    const std::vector<Setting>& settings = Settings();
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    // The library lists sections by name; sorting by load order brings back the file's order. The
    // inputs, routers and switchers are then stored as written, and the first mistake reported is
    // the first in the file.
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    const size_t prefix = std::strlen(TslInputSectionPrefix);
    for (const auto& section : sections) {
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(section.pItem, keys);
        keys.sort(CSimpleIniA::Entry::LoadOrder());
        // The prefix includes the blank before the name, so plain [TSL] does not match it and goes
        // on to the table lookup below.
        if (::strncasecmp(section.pItem, TslInputSectionPrefix, prefix) == 0) {
            if (!ReadTslInputSection(path, ini, section.pItem, keys, options, err))
                return false;
            continue;
        }
        if (RouterSectionName(section.pItem)) {
            if (!ReadRouterSection(path, ini, section.pItem, keys, options, err))
                return false;
            continue;
        }
        // Sections with a name of their own are all taken out before the table is searched; there,
        // their keys would be unknown.
        if (::strncasecmp(section.pItem, SwitcherSectionPrefix, std::strlen(SwitcherSectionPrefix)) == 0) {
            if (!ReadSwitcherSection(path, ini, section.pItem, keys, options, err))
                return false;
            continue;
        }
        // Only keys are looked up, so a section without any passes through here without effect,
        // whatever its name.
        for (const auto& key : keys) {
            const std::string value = ini.GetValue(section.pItem, key.pItem, "");
            // Settings without a section are passed over, which keeps the flags of the command
            // line out of the file: a key Device under [Server] is reported as unknown.
            const auto known = std::find_if(settings.begin(), settings.end(), [&](const Setting& s) {
                return s.section && ::strcasecmp(s.section, section.pItem) == 0 && ::strcasecmp(s.key, key.pItem) == 0;
            });
            const std::string where = path + ": [" + section.pItem + "] " + key.pItem;
            if (known == settings.end()) {
                err << ServerName << ": " << where << " = " << value << ": unknown key";
                // Lists the keys of the section at hand. It stays empty when no setting belongs to
                // that section; then the section itself is what is unknown, and the message lists
                // the sections instead.
                std::string names;
                for (const Setting& s : settings)
                    if (s.section && ::strcasecmp(s.section, section.pItem) == 0)
                        names += (names.empty() ? "" : ", ") + std::string(s.key);
                err << (names.empty() ? " (the sections are [Server], [TSL], [TSL NAME], one for each input, "
                                        "[Router NAME], one for each router, and [Device NAME], one for each switcher)"
                                      : " (keys of this section: " + names + ")")
                    << '\n';
                return false;
            }
            std::string why;
            if (!known->parse(value, options, why)) {
                err << ServerName << ": " << where << ": " << why << '\n';
                return false;
            }
            // The iterator's distance from the start is the setting's index, which is also its
            // place in `sources`.
            sources[size_t(known - settings.begin())] = Source::File;
        }
    }
    // Each TSL input feeds a switcher of the file's (or the one, "default").
    for (const TslInputSettings& input : options.tslInputs) {
        // Checked after all sections are read, since a [Device NAME] may stand below the input
        // that names it. An input without a Device passes here. When the file has no switcher
        // sections, "default" is the one name accepted.
        const bool known = input.device.empty() ||
                           (options.switchers.empty()
                                ? input.device == "default"
                                : std::any_of(options.switchers.begin(), options.switchers.end(),
                                              [&](const SwitcherSettings& s) { return s.name == input.device; }));
        if (!known) {
            err << ServerName << ": " << path << ": [" << TslInputSectionPrefix << input.name
                << "] Device: there is no switcher named \"" << input.device << "\"\n";
            return false;
        }
    }
    return true;
}

// Expects the layers to be applied already: it shows the options as they are and takes each origin
// from the entry of `sources` with the same index as the setting.
void PrintConfig(const ServerOptions& options, const std::vector<Source>& sources, const std::string& directory,
                 std::ostream& out)
{
    const std::vector<Setting>& settings = Settings();
    out << "; " << ServerName << ": the settings that apply, with where each came from (" << directory << "/"
        << ServerIniName << ")\n";
    auto line = [&](const std::string& text, Source source) {
        // The width is a minimum: shorter text is padded so that the origins line up, and longer
        // text pushes its origin to the right without being cut. setw lasts for one output only,
        // so it is set anew for each line.
        out << std::left << std::setw(44) << text << " ; " << SourceName(source) << '\n';
    };
    // The table is walked once per section, so that the keys of a section stay together whatever
    // their order in the table.
    for (const char* section : {ServerSection, TslSection}) {
        out << '[' << section << "]\n";
        for (size_t i = 0; i < settings.size(); ++i)
            if (settings[i].section && std::strcmp(settings[i].section, section) == 0)
                line(std::string(settings[i].key) + " = " + settings[i].show(options), sources[i]);
    }
    // The table keeps no origin for named sections. They are marked as the file's outright, since
    // no flag can add or change one.
    for (const TslInputSettings& input : options.tslInputs) {
        out << '[' << TslInputSectionPrefix << input.name << "]\n";
        for (const auto& [key, value] : input.Keys())
            line(key + " = " + value, Source::File);
    }
    for (const RouterSettings& router : options.routers) {
        out << "[Router " << router.name << "]\n";
        line(std::string("Protocol = ") + RouterProtocolName(router.protocol), Source::File);
        line("Host = " + router.host, Source::File);
        line("Port = " + std::to_string(router.port), Source::File);
        // These four are printed for this protocol only; for another one their values are left
        // out.
        if (router.protocol == RouterProtocol::Swp08) {
            line("Matrix = " + std::to_string(router.matrix), Source::File);
            line("Level = " + std::to_string(router.level), Source::File);
            line("NameLength = " + std::to_string(router.nameLength), Source::File);
            // The cast drops fractions of a second, and a result of zero is shown as "off".
            const auto every = std::chrono::duration_cast<std::chrono::seconds>(router.namesEvery).count();
            line("NamesEvery = " + (every > 0 ? std::to_string(every) : std::string("off")), Source::File);
        }
    }
    for (const SwitcherSettings& switcher : options.switchers) {
        out << '[' << SwitcherSectionPrefix << switcher.name << "]\n";
        for (const auto& [key, value] : switcher.Keys())
            line(key + " = " + value, Source::File);
    }
    // Written as comments because server.ini has no keys for these settings.
    out << "; on the command line only:\n";
    for (size_t i = 0; i < settings.size(); ++i)
        if (!settings[i].section)
            line("; " + std::string(settings[i].flag) + " = " + settings[i].show(options), sources[i]);
}
} // namespace

// Gives one list in which the inputs of the two ports come first, udp before tcp, followed by the
// sections in the file's order.
std::vector<TslInputSettings> TslInputs(const ServerOptions& options)
{
    std::vector<TslInputSettings> inputs;
    for (const auto& [name, port, transport] :
         {std::tuple{"udp", options.tslUdp, TslTransport::Udp}, std::tuple{"tcp", options.tslTcp, TslTransport::Tcp}}) {
        // A negative port is the stored form of "off"; the input is then left out altogether.
        if (port < 0)
            continue;
        TslInputSettings input;
        input.name = name;
        input.transport = transport;
        input.transportGiven = true;
        input.port = port;
        // Both inputs share the one default map file, and the flag below marks its absence as
        // allowed, since a port can be opened without a map having been written.
        input.map = TslMapFileName;
        input.mapMayBeMissing = true;
        inputs.push_back(std::move(input));
    }
    // For options that ParseServerOptions accepted, the names in the list are distinct: it refuses
    // a section called udp or tcp while the port of that name is on.
    inputs.insert(inputs.end(), options.tslInputs.begin(), options.tslInputs.end());
    return inputs;
}

bool ParseListenAddress(const std::string& given, std::string& address, int& port, std::string& why)
{
    // Set in advance so that each return of false below carries it; it is cleared at the end, on
    // success.
    why = "\"" + given +
          "\" is not ADDR:PORT with a numeric address (e.g. 127.0.0.1:8021 or [::1]:8021), nor a "
          "port alone (8021: every IPv4 address)";
    // A port alone, as many servers take it: every address of this host.
    const std::string digits = given.substr(given.rfind(':', 0) == 0 ? 1 : 0);
    const bool portAlone = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    const std::string text = portAlone ? "0.0.0.0:" + digits : given;
    // The last colon is the one before the port; an IPv6 address has others in front of it.
    const size_t colon = text.rfind(':');
    // At most five characters may follow the colon. With the test for digits below, this bounds
    // the number at 99999, so stoi can neither overflow nor throw.
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    const std::string portText = text.substr(colon + 1);
    // Turns away signs and blanks, which stoi would accept: "+80" is refused here.
    if (portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // From here on the caller's `port` is overwritten, even if the address then proves wrong;
    // `address` is set only on success.
    port = std::stoi(portText);
    // Catches 65536 to 99999, which the limit of five digits lets through. Port 0 is accepted.
    if (port > 65535)
        return false;
    std::string host = text.substr(0, colon);
    unsigned char parsed[sizeof(in6_addr)];
    // An IPv6 address has to be in brackets. "::1:8021" is split into "::1" and 8021, goes to the
    // IPv4 test for want of brackets and fails there. Empty brackets end the same way, because of
    // the size test.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, host.c_str(), parsed) != 1)
            return false;
    } else if (::inet_pton(AF_INET, host.c_str(), parsed) != 1) {
        return false;
    }
    address = host;
    why.clear();
    return true;
}

// Expects fresh options: the named sections are appended, so reading a second time into the same
// object would report their names as given twice. The checks that ParseServerOptions makes after
// the command line are not made here.
bool ReadServerSettings(const std::string& configDir, ServerOptions& options, std::ostream& err)
{
    // ReadServerIni writes to this by index, so it needs one entry per setting; the origins are
    // dropped afterwards.
    std::vector<Source> sources(Settings().size(), Source::Default);
    options.configDir = configDir;
    return ReadServerIni(configDir.empty() ? PANELMARK_CONFIG_DIR : configDir, options, sources, err);
}

// Returns -1 when the options are complete and the server is to start; zero or more is the exit
// code of a run that ends here, because it failed, printed something or carried out set-device.
int ParseServerOptions(int argc, char** argv, ServerOptions& options, std::ostream& out, std::ostream& err)
{
    CLI::App app{"panelmark-server: the multiviewer labels for browsers (HTTP, JSON, Server-Sent Events) and for "
                 "control systems (HTTP, TSL UMD), with one owner of the device."};
    app.footer(Footer);
    app.name(ServerName); // the usage line names the program, not the path it was run from
    UseCleanHelp(app);
    app.set_version_flag("--version", std::string(ServerName) + " " + PanelmarkVersion,
                         "print the program's name and version, and exit");
    const std::vector<Setting>& settings = Settings();
    const ServerOptions defaults = options;
    // Flags are taken as plain text, so that the table's parsers judge them exactly as they judge
    // the file's values. CLI11 keeps a reference to each element until the parse, so this vector
    // must not be resized after the loop.
    std::vector<std::string> given(settings.size());
    for (size_t i = 0; i < settings.size(); ++i) {
        const Setting& s = settings[i];
        const std::string fallback = s.show(defaults);
        CLI::Option* option = app.add_option(s.flag, given[i], s.help)->type_name(s.typeName)->group(s.group);
        // default_str changes only what the help shows and puts nothing into `given`. The flags
        // are made into strings because comparing two char pointers would compare addresses.
        if (!fallback.empty() && s.flag != std::string("--device") && s.flag != std::string("--port"))
            option->default_str(fallback); // those two name their defaults in their help
    }
    bool printConfig = false;
    app.add_flag("--print-config", printConfig,
                 "print every setting that applies and where it came from (default, server.ini, command line), "
                 "then exit");
    std::string newDevice;
    CLI::App* setDevice = app.add_subcommand(
        "set-device", "writes the device's address to itf_ip.ini (Addr, Port), where a running server takes it up");
    setDevice->add_option("ADDR", newDevice,
                          "the device's IPv4 address, and after a colon its UDP port (default 21248): "
                          "192.168.0.201 or 127.0.0.2:21248");
    setDevice->get_option("ADDR")->required();
    std::string setDeviceDir;
    setDevice->add_option("--config-dir", setDeviceDir, "where itf_ip.ini is (default: " PANELMARK_CONFIG_DIR ")")
        ->type_name("DIR");
    setDevice->footer("Exit codes: 0 written; 1 itf_ip.ini could not be written; 2 bad usage, an address that is not "
                      "ADDR or ADDR:PORT, or a --config-dir that is not a directory.");
    // The commands that run before any option is read: listed here so that
    // the help names them; given after an option, they are refused with the
    // order that works.
    const struct {
        const char* name;
        const char* summary;
    } firstCommands[] = {
        {"token", "the named tokens of the HTTP interface and their roles: add, list, revoke (also while the server "
                  "runs); show: the page's address with the server's own token"},
        {"backup", "a consistent copy of the database, also while the server runs"},
        {"restore", "the database replaced by a copy, while the server is stopped"},
    };
    std::vector<CLI::App*> firsts;
    for (const auto& command : firstCommands) {
        CLI::App* first = app.add_subcommand(command.name, command.summary);
        // Without a help flag of its own the stub does not answer --help, so that request too
        // reaches the message below about the right order.
        first->set_help_flag();
        // Makes CLI11 leave the rest of the line unparsed; otherwise the command's own arguments
        // would raise an error before that message could be given.
        first->prefix_command();
        firsts.push_back(first);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version by exceptions as well, with exit code 0; exit()
        // prints the fitting text for each case. Its many error codes are then folded into the one
        // for bad usage.
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? 0 : ServerExitBadUsage;
    }
    for (const CLI::App* first : firsts)
        if (first->parsed()) {
            err << ServerName << ": " << first->get_name() << " comes first, before any option: " << ServerName << " "
                << first->get_name() << " ... (see " << ServerName << " " << first->get_name() << " --help)\n";
            return ServerExitBadUsage;
        }
    // A directory given after the command wins over one given before it, which is the text in
    // given[0]; both may be empty. This returns before server.ini is read, so a mistake in that
    // file does not keep the address from being set.
    if (setDevice->parsed())
        return SetDeviceCommand(newDevice, setDeviceDir.empty() ? given[0] : setDeviceDir, out, err);

    // The defaults, then server.ini, then the command line.
    std::vector<Source> sources(settings.size(), Source::Default);
    const size_t configDir = 0; // the table's first setting
    std::string why;
    // The directory has to be known before the file layer, as it decides which server.ini is read.
    // The result is not looked at because this setting has no check and its parser cannot fail.
    if (app.count("--config-dir") > 0) {
        settings[configDir].parse(given[configDir], options, why);
        sources[configDir] = Source::CommandLine;
    }
    const std::string directory = options.configDir.empty() ? PANELMARK_CONFIG_DIR : options.configDir;
    if (!ReadServerIni(directory, options, sources, err))
        return ServerExitBadUsage;
    // Flags that were not given are skipped: their text is empty, and parsing it would fail or
    // wipe out what the file set. The directory was dealt with before the file.
    for (size_t i = 0; i < settings.size(); ++i) {
        if (i == configDir || app.count(settings[i].flag) == 0)
            continue;
        if (!settings[i].parse(given[i], options, why)) {
            err << ServerName << ": " << settings[i].flag << ": " << why << '\n';
            return ServerExitBadUsage;
        }
        sources[i] = Source::CommandLine;
    }
    // Checked on the merged result, so a certificate from the file may go with a key from the
    // command line.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        err << ServerName << ": --tls-cert and --tls-key (TlsCert and TlsKey of " << ServerIniName
            << ") go together: give both for HTTPS, or neither\n";
        return ServerExitBadUsage;
    }
    if (!options.tlsKeyPassphraseFile.empty() && options.tlsKey.empty()) {
        err << ServerName << ": --tls-key-passphrase-file (TlsKeyPassphraseFile of " << ServerIniName
            << ") is the pass phrase of --tls-key: give the key too, or leave it out\n";
        return ServerExitBadUsage;
    }
    // Kept apart from the number, which alone does not tell whether the port came from the flag.
    options.portGiven = app.count("--port") > 0;
    // Needs the final ports, since a flag may turn one on or off. A section [TSL udp] is accepted
    // as long as the port of --tsl-udp is off, and refused once it is on, because two inputs would
    // then bear one name.
    for (const TslInputSettings& input : options.tslInputs)
        for (const auto& [name, port] : {std::pair{"udp", options.tslUdp}, std::pair{"tcp", options.tslTcp}})
            if (port >= 0 && ::strcasecmp(input.name.c_str(), name) == 0) {
                err << ServerName << ": " << directory << "/" << ServerIniName << ": [" << TslInputSectionPrefix
                    << input.name << "]: the name " << name << " is the input of --tsl-" << name
                    << " (Udp, Tcp of [TSL]); name the section otherwise\n";
                return ServerExitBadUsage;
            }
    // Comes after the checks above, so a combination that they refuse gives its reason and exit
    // code 2 here as well, with no settings printed.
    if (printConfig) {
        PrintConfig(options, sources, directory, out);
        return 0;
    }
    return -1; // the device's address and the listen address are checked where the server starts
}
