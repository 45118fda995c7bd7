// server.ini and the command line: which value applies, where it came from,
// and the values refused.
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace
{
// A setting as --print-config shows it: "[Section] Key" (or "--flag" of
// those only the command line gives) to its value and source.
struct Shown {
    std::string value;
    std::string source;
    // Compares the source too, so a right value from the wrong place fails a test.
    bool operator==(const Shown&) const = default;
};
using ShownSettings = std::map<std::string, Shown>;

// Reads line by line and remembers the last section seen, which becomes part of each key's name.
// Under "[Server]", the line "AuditDays = 90 ; command line" gives "[Server] AuditDays" with the
// value "90" and the source "command line". Names that begin with "--" stand alone. Lines that fit
// neither form are skipped, and a key that comes twice keeps its last value.
ShownSettings Parse(const std::string& printed)
{
    ShownSettings shown;
    std::istringstream in(printed);
    std::string line, section;
    // Three groups: key, value, source. The leading "; " is optional, so a setting shown commented
    // out is read as well. The value is matched as short as possible, which leaves the padding
    // before the source out of it and lets it be empty: "TlsCert = ; default" gives "" and
    // "default".
    const std::regex setting(R"(^(?:; )?([-A-Za-z]+) = (.*?) *; (\S.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line.front() == '[')
            section = line;
        else if (std::regex_match(line, m, setting))
            shown[m[1].str().rfind("--", 0) == 0 ? m[1].str() : section + " " + m[1].str()] = {m[2], m[3]};
    }
    return shown;
}

// --print-config with server.ini holding `file` (none when empty) and `args`.
ChildRun PrintConfig(const TempDir& dir, const std::string& file, std::vector<std::string> args = {})
{
    // Tests call this several times with one directory, so the file of the call before must go, or
    // a case without a file would run with it. Removing a file that is not there is no error.
    std::filesystem::remove(dir.File("server.ini"));
    if (!file.empty())
        TempDir::WriteFile(dir.File("server.ini"), file);
    // Put before the test's own arguments, with the program first as RunChild starts it.
    args.insert(args.begin(), {PANELMARK_SERVER_PROGRAM, "--print-config", "--config-dir", dir.Path()});
    return RunChild(args);
}

// The file writes "auditdays" and "[tsl]" in lower case, yet the expected names have the server's
// spelling: case does not matter in server.ini. AuditDays is given twice, 30 in the file and 90 on
// the command line, and 90 must win. Keys given in neither place must still be printed, with
// "default" as their source.
TEST(ServerSettings, TheCommandLineOverridesTheFileAndTheFileTheDefaults)
{
    TempDir dir;
    const ChildRun run = PrintConfig(dir,
                                     "[Server]\nListen = 0.0.0.0:9021\nauditdays=30\nSynchronous = normal\n"
                                     "[tsl]\nUdp = 5001\nAllow = 10.0.0.0/8\n",
                                     {"--audit-days", "90", "--tsl-udp", "off", "--auto-write", "250"});
    ASSERT_EQ(run.code, 0) << run.err;
    const ShownSettings shown = Parse(run.out);
    const std::pair<std::string, Shown> expected[] = {
        {"[Server] Listen", {"0.0.0.0:9021", "server.ini"}},
        {"[Server] AuditDays", {"90", "command line"}}, // in both: the command line's
        {"[Server] Synchronous", {"normal", "server.ini"}},
        {"[Server] AutoWrite", {"250", "command line"}},
        {"[Server] FlashBurst", {"500", "default"}},
        {"[Server] TlsCert", {"", "default"}},
        {"[TSL] Udp", {"off", "command line"}}, // turned off again
        {"[TSL] Allow", {"10.0.0.0/8", "server.ini"}},
        {"[TSL] Tcp", {"off", "default"}},
        {"--config-dir", {dir.Path(), "command line"}},
    };
    for (const auto& [name, value] : expected) {
        // Asserted first because at() below throws for a name that is missing; this way the
        // failure shows the whole output instead.
        ASSERT_EQ(shown.count(name), 1u) << name << " not in:\n" << run.out;
        EXPECT_EQ(shown.at(name), value) << name << ": " << shown.at(name).value << " ; " << shown.at(name).source;
    }
}

// Two named inputs beside the plain [TSL] section, to show that their keys do not mix. Keys that
// an input leaves out are printed with the value that applies: the gallery gives no Framing or
// Versions and shows "auto" and "all". Their source is still "server.ini", as the section itself
// comes from there. "3.1, 5.0" is printed without its blank.
TEST(ServerSettings, EachTslInputIsASectionOfItsOwn)
{
    TempDir dir;
    const ChildRun run = PrintConfig(dir, "[TSL]\nScreen = 2\n"
                                          "[TSL studio-router]\ntransport = connect\nPort = [::1]:9000\nFraming = off\n"
                                          "Versions = 3.1, 5.0\nBase = 1\nOffset = 36\n"
                                          "[TSL gallery]\nTransport = udp\nPort = 127.0.0.3:40001\nMap = gallery.csv\n"
                                          "Allow = 10.1.0.0/16\nScreen = 4\n");
    ASSERT_EQ(run.code, 0) << run.err;
    const ShownSettings shown = Parse(run.out);
    const std::pair<std::string, Shown> expected[] = {
        {"[TSL] Screen", {"2", "server.ini"}},
        {"[TSL studio-router] Transport", {"connect", "server.ini"}},
        {"[TSL studio-router] Port", {"[::1]:9000", "server.ini"}},
        {"[TSL studio-router] Framing", {"off", "server.ini"}},
        {"[TSL studio-router] Versions", {"3.1,5.0", "server.ini"}},
        {"[TSL studio-router] Base", {"1", "server.ini"}},
        {"[TSL studio-router] Offset", {"36", "server.ini"}},
        {"[TSL gallery] Port", {"127.0.0.3:40001", "server.ini"}},
        {"[TSL gallery] Framing", {"auto", "server.ini"}},
        {"[TSL gallery] Versions", {"all", "server.ini"}},
        {"[TSL gallery] Map", {"gallery.csv", "server.ini"}},
        {"[TSL gallery] Allow", {"10.1.0.0/16", "server.ini"}},
        {"[TSL gallery] Screen", {"4", "server.ini"}},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_EQ(shown.count(name), 1u) << name << " not in:\n" << run.out;
        EXPECT_EQ(shown.at(name), value) << name << ": " << shown.at(name).value << " ; " << shown.at(name).source;
    }
    // The other direction: a key that falls back to [TSL] must not be printed under the input,
    // where it would look as if it had been set.
    EXPECT_EQ(shown.count("[TSL studio-router] Screen"), 0u) << "not given: [TSL]'s applies";
}

// Defaults depend on the protocol: neither section gives a Port, and the videohub router shows
// 9990 where the swp08 one shows 8910. Matrix and NameLength are left out of the swp08 section
// too, and must appear as 0 and 12. As with the TSL inputs, such values have "server.ini" as their
// source.
TEST(ServerSettings, EachRouterIsASectionOfItsOwn)
{
    TempDir dir;
    const ChildRun run = PrintConfig(dir, "[Router studio-hub]\nprotocol = videohub\nHost = 10.20.0.40\n"
                                          "[router central]\nProtocol = swp08\nHost = 10.20.0.41\nLevel = 1\n"
                                          "NamesEvery = off\n");
    ASSERT_EQ(run.code, 0) << run.err;
    const ShownSettings shown = Parse(run.out);
    const std::pair<std::string, Shown> expected[] = {
        {"[Router studio-hub] Protocol", {"videohub", "server.ini"}},
        {"[Router studio-hub] Host", {"10.20.0.40", "server.ini"}},
        {"[Router studio-hub] Port", {"9990", "server.ini"}},
        {"[Router central] Protocol", {"swp08", "server.ini"}},
        {"[Router central] Port", {"8910", "server.ini"}},
        {"[Router central] Matrix", {"0", "server.ini"}},
        {"[Router central] Level", {"1", "server.ini"}},
        {"[Router central] NameLength", {"12", "server.ini"}},
        {"[Router central] NamesEvery", {"off", "server.ini"}},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_EQ(shown.count(name), 1u) << name << " not in:\n" << run.out;
        EXPECT_EQ(shown.at(name), value) << name << ": " << shown.at(name).value << " ; " << shown.at(name).source;
    }
    // A key that does not apply to a router's protocol is left out of the output rather than shown
    // with a default.
    EXPECT_EQ(shown.count("[Router studio-hub] Level"), 0u) << "swp08's keys only for swp08";
}

// A port alone means every address on that port, as users of other servers
// expect, whether on the command line or in server.ini.
TEST(ServerSettings, APortAloneListensOnEveryAddress)
{
    TempDir dir;
    const struct {
        std::string file;
        std::vector<std::string> args;
        Shown listen;
    } cases[] = {
        {"", {"--listen", "8021"}, {"0.0.0.0:8021", "command line"}},
        {"", {"--listen", ":9021"}, {"0.0.0.0:9021", "command line"}},
        {"[Server]\nListen = 8443\n", {}, {"0.0.0.0:8443", "server.ini"}},
        {"", {"--listen", "[::]:8021"}, {"[::]:8021", "command line"}},
        {"", {"--listen", "127.0.0.1:8021"}, {"127.0.0.1:8021", "command line"}},
    };
    for (const auto& c : cases) {
        const ChildRun run = PrintConfig(dir, c.file, c.args);
        ASSERT_EQ(run.code, 0) << run.err;
        // A missing setting yields an empty Shown here, which fails the comparison and prints the
        // output.
        EXPECT_EQ(Parse(run.out)["[Server] Listen"], c.listen) << run.out;
    }
}

// Each case must end with exit code 2, print nothing to standard output and explain itself on
// standard error. To add a rule to the settings, add a row with the smallest file or arguments
// that break it.
TEST(ServerSettings, RefusesUnknownKeysAndBadValuesNamingThem)
{
    TempDir dir;
    struct Case {
        std::string file;
        std::vector<std::string> args;
        // Pieces of the message, each looked for on its own: their order and the words between
        // them are free, so a message may be reworded around them.
        std::vector<std::string> said;
    };
    // Most rows expect the section or flag at fault and often the bad value in quotes, so that a
    // user can find the place. Some also expect what would be accepted, such as the transports for
    // "serial". 80211 is refused because a port ends at 65535. "studi0" ends in a zero, so the
    // section [Device studio] beside it does not match. The input [TSL udp] collides with
    // --tsl-udp, which makes an input of that same name.
    const Case cases[] = {
        {"[Server]\nListen = 127.0.0.1:8021\nLisen = 0.0.0.0:80\n",
         {},
         {"server.ini", "Lisen", "unknown key", "Listen"}},
        {"[Sever]\nListen = 127.0.0.1:8021\n",
         {},
         {"server.ini", "[Sever]", "[TSL NAME], one for each input", "[Router NAME]", "[Device NAME]"}},
        {"[Server]\nAuditDays = forever\n", {}, {"server.ini", "AuditDays", "\"forever\"", "36500"}},
        {"[TSL]\nListen = localhost\n", {}, {"server.ini", "[TSL] Listen", "\"localhost\"", "numeric"}},
        {"[Server]\nListen = 127.0.0.1\n", {}, {"server.ini", "Listen", "\"127.0.0.1\"", "ADDR:PORT"}},
        {"", {"--listen", "80211"}, {"--listen", "\"80211\"", "a port alone"}},
        {"", {"--listen", ":"}, {"--listen", "\":\""}},
        {"", {"--listen", "localhost:8021"}, {"--listen", "numeric"}},
        // The command line's bad value is refused even where the file's is good.
        {"[Server]\nSynchronous = normal\n", {"--synchronous", "sometimes"}, {"--synchronous", "\"sometimes\""}},
        {"[Server]\nTlsCert = /x.crt\n", {}, {"--tls-cert and --tls-key", "TlsCert"}},
        // The sections of TSL inputs.
        {"[TSL bad name!]\nTransport = udp\nPort = 5001\n", {}, {"[TSL bad name!]", "not the name of an input"}},
        {"[TSL a]\nTransport = udp\n", {}, {"[TSL a]", "Port is missing"}},
        {"[TSL a]\nPort = 5001\n", {}, {"[TSL a]", "Transport is missing"}},
        {"[TSL a]\nTransport = serial\nPort = 5001\n", {}, {"[TSL a] Transport = serial", "udp, tcp, connect"}},
        {"[TSL a]\nTransport = connect\nPort = 9000\n", {}, {"[TSL a]", "controller's ADDR:PORT"}},
        {"[TSL a]\nTransport = connect\nPort = router.local:9000\n", {}, {"[TSL a] Port", "numeric address"}},
        {"[TSL a]\nTransport = connect\nPort = 127.0.0.1:9000\nAllow = 10.0.0.0/8\n",
         {},
         {"[TSL a]", "Allow does not apply"}},
        {"[TSL a]\nTransport = tcp\nPort = 5001\nFraming = on\nVersions = 3.1\n", {}, {"[TSL a]", "5.0"}},
        {"[TSL a]\nTransport = tcp\nPort = 5001\nMap = a.csv\nBase = 1\n", {}, {"[TSL a]", "Base and Offset"}},
        {"[TSL a]\nTransport = udp\nPort = 5001\nMap = ../etc/passwd\n",
         {},
         {"[TSL a] Map", "configuration directory"}},
        {"[TSL a]\nTransport = udp\nPort = 5001\nBase = 2\n", {}, {"[TSL a] Base", "0 to 1"}},
        {"[TSL a]\nTransport = udp\nPort = 5001\nVersions = 6.0\n", {}, {"[TSL a] Versions", "\"6.0\""}},
        {"[TSL a]\nTransport = udp\nPort = 5001\nDevice = studio\n",
         {},
         {"[TSL a] Device", "no switcher named \"studio\""}},
        {"[Device studio]\nAddr = 127.0.0.2\n[TSL a]\nTransport = udp\nPort = 5001\nDevice = studi0\n",
         {},
         {"[TSL a] Device", "no switcher named \"studi0\""}},
        {"[TSL udp]\nTransport = udp\nPort = 5001\n", {"--tsl-udp", "5002"}, {"[TSL udp]", "--tsl-udp"}},
        // The sections of routers.
        {"[Router hub]\nHost = 127.0.0.1\n", {}, {"server.ini: [Router hub]", "Protocol is missing"}},
        {"[Router hub]\nProtocol = videohub\nHost = 127.0.0.1\nLevel = 1\n", {}, {"Level", "swp08 routers only"}},
        // The sections of switchers.
        {"[Device studio a]\nAddr = 127.0.0.2\n", {}, {"[Device studio a]", "not the name of a switcher"}},
        {"[Device a]\nPort = 21248\n", {}, {"[Device a]", "no Addr"}},
        {"[Device a]\nAddr = switcher.local\n", {}, {"[Device a] Addr", "dotted IPv4"}},
        {"[Device a]\nAddr = 127.0.0.2\nPort = 0\n", {}, {"[Device a] Port", "1 to 65535"}},
        {"[Device a]\nAddr = 127.0.0.2\nColour = red\n", {}, {"[Device a] Colour", "unknown key", "Addr, Port"}},
        {"[Device a]\nAddr = 127.0.0.2\nStyle = ../Panelmark.ini\n", {}, {"[Device a] Style", "configuration"}},
        {"[Device a]\nAddr = 127.0.0.2\n[Device b]\nAddr = 127.0.0.2\n", {}, {"[Device b]", "switcher a's"}},
    };
    for (const Case& c : cases) {
        const ChildRun run = PrintConfig(dir, c.file, c.args);
        // EXPECT rather than ASSERT throughout the loop, so one failing case does not hide those
        // after it.
        EXPECT_EQ(run.code, 2) << c.file << run.out;
        EXPECT_TRUE(run.out.empty()) << run.out;
        for (const std::string& part : c.said)
            EXPECT_TRUE(Has(run.err, part)) << part << " not in: " << run.err;
    }
}

// Checked in both directions: every setting the server prints by default is in the packaged file
// with the same value, and the file has no others. A new key or a changed default therefore needs
// the same change in the packaged server.ini.
TEST(ServerSettings, ThePackagedFileHoldsEveryKeyWithItsDefault)
{
    TempDir dir;
    const ChildRun defaults = PrintConfig(dir, "");
    ASSERT_EQ(defaults.code, 0) << defaults.err;
    const std::string packaged = TempDir::ReadFile(PANELMARK_PACKAGED_SERVER_INI);
    // The file as it is installed changes nothing.
    const ChildRun installed = PrintConfig(dir, packaged);
    ASSERT_EQ(installed.code, 0) << installed.err;
    // Sources are compared too: a key left active in the packaged file would show "server.ini"
    // instead of "default", even with the same value. Both runs use the same directory, as the
    // value of --config-dir is part of the output.
    EXPECT_EQ(Parse(installed.out), Parse(defaults.out));
    // Each key of the file is there, commented out, with its default, under its section.
    const std::string uncommented = std::regex_replace(packaged, std::regex("(^|\n);([A-Za-z]+ =)"), "$1$2");
    // Parse accepts only lines that name a source, so one is added to each: "AuditDays = 30"
    // becomes "AuditDays = 30 ; packaged", and an empty "TlsCert =" becomes "TlsCert = ;
    // packaged". The step before removes a semicolon only where a key follows it directly, so
    // prose after "; " stays a comment.
    const ShownSettings fromFile = Parse(std::regex_replace(uncommented, std::regex(" =(.*)"), " =$1 ; packaged"));
    size_t keys = 0;
    for (const auto& [name, value] : Parse(defaults.out)) {
        // Settings that only the command line gives have no place in server.ini and are not
        // counted.
        if (name.rfind("--", 0) == 0)
            continue;
        ++keys;
        const auto found = fromFile.find(name);
        ASSERT_NE(found, fromFile.end()) << name << " is not in the packaged server.ini";
        // Only the value, since the source added above is never "default".
        EXPECT_EQ(found->second.value, value.value) << name;
    }
    // Every default was found in the file by now, so a larger count can only mean keys that the
    // server does not print.
    EXPECT_EQ(fromFile.size(), keys) << "the packaged server.ini has keys that the server does not know";
}
} // namespace
