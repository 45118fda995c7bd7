// A router's section of server.ini: what it takes, its defaults, and every
// fault said with the key.
#include "server/routers/RouterSettings.h"

#include <gtest/gtest.h>

namespace
{
using Keys = std::vector<std::pair<std::string, std::string>>;

// One RouterSettings goes through all three sections, so the later checks also show that values
// are replaced and not left over: the second section names no port, and the port still follows the
// protocol to SW-P-08's default.
TEST(RouterSettings, SectionsAndDefaults)
{
    EXPECT_EQ(RouterSectionName("Router studio-hub"), "studio-hub");
    // Blanks around and between the words are dropped and the word router is matched in any case,
    // but the name keeps its own letters: Hub.2, not hub.2. In the three lines after this, either
    // no name follows or the first word is not exactly router, and the answer is nullopt.
    EXPECT_EQ(RouterSectionName(" router  Hub.2 "), "Hub.2");
    EXPECT_EQ(RouterSectionName("Router"), std::nullopt);
    EXPECT_EQ(RouterSectionName("Routers x"), std::nullopt);
    EXPECT_EQ(RouterSectionName("TSL"), std::nullopt);

    RouterSettings s;
    std::string error;
    ASSERT_TRUE(ParseRouterSection("Router hub", {{"Protocol", "videohub"}, {"Host", "10.20.0.40"}}, s, error))
        << error;
    EXPECT_EQ(s.name, "hub");
    EXPECT_EQ(s.protocol, RouterProtocol::Videohub);
    EXPECT_EQ(s.host, "10.20.0.40");
    EXPECT_EQ(s.port, VideohubDefaultPort);

    // Keys and the protocol's value are taken in any case.
    ASSERT_TRUE(ParseRouterSection("Router ctrl", {{"protocol", "SWP08"}, {"HOST", "::1"}}, s, error)) << error;
    EXPECT_EQ(s.protocol, RouterProtocol::Swp08);
    EXPECT_EQ(s.port, Swp08DefaultPort);
    EXPECT_EQ(std::tie(s.matrix, s.level, s.nameLength), std::make_tuple(0, 0, 12));
    EXPECT_EQ(s.namesEvery, std::chrono::seconds(10));

    ASSERT_TRUE(ParseRouterSection("Router ctrl",
                                   {{"Protocol", "swp08"},
                                    {"Host", "127.0.0.5"},
                                    {"Port", " 2008 "},
                                    {"Matrix", "2"},
                                    {"Level", "17"},
                                    {"NameLength", "8"},
                                    {"NamesEvery", "off"}},
                                   s, error))
        << error;
    EXPECT_EQ(std::tie(s.port, s.matrix, s.level, s.nameLength), std::make_tuple(2008, 2, 17, 8));
    // The word off is stored as 0 s. A 0 written in the file is refused instead, as the faults
    // below show.
    EXPECT_EQ(s.namesEvery.count(), 0);
}

TEST(RouterSettings, FaultsNameTheKey)
{
    const Keys hub = {{"Protocol", "videohub"}, {"Host", "10.0.0.1"}};
    // Takes the keys by value, so hub stays the same small valid section and a case built from it
    // differs by the one key added.
    auto with = [](Keys keys, std::pair<std::string, std::string> more) {
        keys.push_back(std::move(more));
        return keys;
    };
    // The error column is a part of the message, looked for with find. Limits are tried one step
    // outside: 33 letters for a name, ports 0 and 65536, level 256. The key host added to hub is
    // Host in other letters, so it counts as given twice, and the message uses the spelling Host.
    const struct {
        std::string section;
        Keys keys;
        std::string error;
    } cases[] = {
        {"Router", hub, "[Router]: not a router's section"},
        {"Router a/b", hub, "[Router a/b]: a router's name is 1 to 32 letters"},
        {"Router " + std::string(33, 'r'), hub, "a router's name is 1 to 32"},
        {"Router hub", {{"Host", "10.0.0.1"}}, "[Router hub]: Protocol is missing (videohub or swp08)"},
        {"Router hub", {{"Protocol", "videohub"}}, "[Router hub]: Host is missing"},
        {"Router hub", with(hub, {"Speed", "9600"}), "[Router hub] Speed: unknown key (keys of a router: Protocol"},
        {"Router hub", with(hub, {"host", "10.0.0.2"}), "[Router hub] Host: given twice"},
        {"Router hub", {{"Protocol", "tsl"}, {"Host", "10.0.0.1"}}, "Protocol = tsl: takes videohub or swp08"},
        {"Router hub",
         {{"Protocol", "videohub"}, {"Host", "router.local"}},
         "Host = router.local: takes a numeric IPv4 or IPv6 address (nothing is looked up by name)"},
        {"Router hub", with(hub, {"Port", "0"}), "Port = 0: takes a TCP port, 1 to 65535"},
        {"Router hub", with(hub, {"Port", "65536"}), "Port = 65536: takes a TCP port"},
        {"Router hub", with(hub, {"Port", "-1"}), "Port = -1: takes a TCP port"},
        {"Router hub", with(hub, {"Matrix", "1"}), "[Router hub] Matrix: applies to swp08 routers only"},
        {"Router hub", with(hub, {"NamesEvery", "5"}), "[Router hub] NamesEvery: applies to swp08 routers only"},
        {"Router c",
         {{"Protocol", "swp08"}, {"Host", "10.0.0.1"}, {"Level", "256"}},
         "Level = 256: takes a level number, 0 to 255"},
        {"Router c",
         {{"Protocol", "swp08"}, {"Host", "10.0.0.1"}, {"NameLength", "16"}},
         "NameLength = 16: takes 4, 8 or 12"},
        {"Router c", {{"Protocol", "swp08"}, {"Host", "10.0.0.1"}, {"NameLength", "6"}}, "takes 4, 8 or 12"},
        {"Router c",
         {{"Protocol", "swp08"}, {"Host", "10.0.0.1"}, {"NamesEvery", "0"}},
         "NamesEvery = 0: takes seconds, 1 to 3600, or off"},
        {"Router c", {{"Protocol", "swp08"}, {"Host", "10.0.0.1"}, {"NamesEvery", "1.5"}}, "takes seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        RouterSettings s;
        // A mark that a failed parse must leave alone. Cases such as Port = 0 have a good section
        // name, so a parser that filled in the caller's settings while reading would leave hub
        // here.
        s.name = "untouched";
        std::string error;
        EXPECT_FALSE(ParseRouterSection(c.section, c.keys, s, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(s.name, "untouched");
    }
}
} // namespace
