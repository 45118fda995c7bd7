// Where display messages go, and who may send them: screens, the broadcast
// index, control characters, allowed senders. No sockets.
#include "server/tsl/TslRouting.h"
#include "TslBytes.h"
#include "labels/model/SlotTable.h"
#include "server/tsl/SenderAllowList.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>

namespace
{

// Builds a map from data rows alone, putting the header in front. It uses EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value. After a failed parse the test
// goes on with the map as it stands.
TslMap MapOf(const std::string& rows)
{
    TslMap map;
    std::vector<std::string> errors;
    EXPECT_TRUE(TslMap::Parse("index,slot\n" + rows, map, errors)) << ::testing::PrintToString(errors);
    return map;
}

// Sends one message at a time, so each counter can be checked for exactly 0 or 1. A message ends
// in one of three ways: a text for a slot, one refusal with its reason, or a count of unmapped
// displays.
TEST(TslRouting, OnlyTextsForThisScreenAndAMappedDisplayGoOn)
{
    using R = TslRefusal;
    struct Case {
        const char* name;
        TslMessage message;
        std::string map; // rows; empty: the default mapping
        uint16_t screen;
        int slot; // NoSlot: goes nowhere
        // NoSlot without a reason means that the map has no row for the display, which is counted
        // as unmapped and not as a refusal.
        std::optional<TslRefusal> refused = std::nullopt;
    };
    // The screen is checked even where the map has a row: a broadcast for screen 2 is refused at
    // screen 0 although 65535 is mapped. Without such a row a broadcast is refused under its own
    // reason, not counted as unmapped.
    const Case cases[] = {
        {"screen 0 to screen 0", V50(5, "Cam"), "", 0, 5},
        {"screen 1 to screen 0", V50(5, "Cam", 1), "", 0, NoSlot, R::Screen},
        {"screen 1 to screen 1", V50(5, "Cam", 1), "", 1, 5},
        {"every screen to screen 7", V50(5, "Cam", TslEveryScreen), "", 7, 5},
        {"3.1 has no screen: every one", V31(5, "Cam"), "", 7, 5},
        {"a broadcast without a row", V50(TslBroadcastIndex, "All"), "", 0, NoSlot, R::Broadcast},
        {"a broadcast with a row of its own", V50(TslBroadcastIndex, "All"), "65535,128\n1,0\n", 0, 128},
        {"a broadcast for another screen", V50(TslBroadcastIndex, "All", 2), "65535,128\n", 0, NoSlot, R::Screen},
        {"a display the map does not name", V50(300, "Cam"), "", 0, NoSlot},
        {"a tab in the text", V50(5, "Cam\t1"), "", 0, NoSlot, R::Control},
        {"DEL in a 3.1 text", V31(5, "Cam\x7F"), "", 0, NoSlot, R::Control},
        {"a C1 character", V50(5, "Cam\xC2\x85"), "", 0, NoSlot, R::Control},
        {"Latin-1 and beyond are characters", V50(5, "K\xC3\xBC \xE2\x82\xAC"), "", 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TslRouted routed;
        RouteTslMessages({c.message}, c.map.empty() ? TslMap::Default() : MapOf(c.map), c.screen, routed);
        if (c.slot == NoSlot) {
            EXPECT_TRUE(routed.texts.empty());
        } else {
            ASSERT_EQ(routed.texts.size(), 1u);
            EXPECT_EQ(routed.texts[0].slot, c.slot);
            EXPECT_EQ(routed.texts[0].index, c.message.index);
            // The flag follows the index alone, so a broadcast stays marked as one after its row
            // has given it an ordinary slot.
            EXPECT_EQ(routed.texts[0].broadcast, c.message.index == TslBroadcastIndex);
        }
        // Checks every reason, so a message refused for the right reason and for another one as
        // well fails.
        for (size_t i = 0; i < TslRefusalKinds; ++i)
            EXPECT_EQ(routed.refused[i], c.refused && size_t(*c.refused) == i ? 1u : 0u)
                << TslRefusalName(TslRefusal(i));
        EXPECT_EQ(routed.unmapped, c.slot == NoSlot && !c.refused ? 1u : 0u);
    }
}

sockaddr_storage Sender(const char* address)
{
    sockaddr_storage s{};
    if (::inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(s).sin_addr) == 1)
        s.ss_family = AF_INET;
    else if (::inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6&>(s).sin6_addr) == 1)
        s.ss_family = AF_INET6;
    return s;
}

TEST(SenderAllowList, TakesBlocksAndMatchesThem)
{
    const SenderAllowList loopback = SenderAllowList::Loopback();
    EXPECT_EQ(loopback.Text(), "127.0.0.0/8, ::1/128");
    EXPECT_TRUE(loopback.OnlyLoopback());
    const std::pair<const char*, bool> byDefault[] = {
        {"127.0.0.1", true},        {"127.200.3.4", true}, {"::1", true},
        {"::ffff:127.0.0.9", true}, {"128.0.0.1", false},  {"192.168.0.201", false},
        {"::ffff:10.0.0.1", false}, {"fe80::1", false}};
    for (const auto& [address, allowed] : byDefault)
        EXPECT_EQ(loopback.Allows(Sender(address)), allowed) << address;

    SenderAllowList list;
    std::string why;
    ASSERT_TRUE(SenderAllowList::Parse(" 10.1.0.0/16 , 192.168.5.7,fd00::/8,0.0.0.0/0", list, why)) << why;
    EXPECT_FALSE(list.OnlyLoopback());
    ASSERT_TRUE(SenderAllowList::Parse("10.1.0.0/16,192.168.5.7,fd00::/8", list, why)) << why;
    const std::pair<const char*, bool> given[] = {
        {"10.1.200.3", true}, {"10.2.0.1", false}, {"192.168.5.7", true}, {"192.168.5.8", false},
        {"fd12::5", true},    {"fe00::1", false},  {"127.0.0.1", false},  {"::ffff:10.1.0.1", true}};
    for (const auto& [address, allowed] : given)
        EXPECT_EQ(list.Allows(Sender(address)), allowed) << address;

    for (const char* bad : {"", "10.0.0.0/33", "::1/129", "10.0.0/8", "host.example", "10.0.0.0/", "10.0.0.0/-1",
                            "1.2.3.4,", "1.2.3.4/8x"}) {
        SenderAllowList kept = SenderAllowList::Loopback();
        EXPECT_FALSE(SenderAllowList::Parse(bad, kept, why)) << bad;
        EXPECT_NE(why.find("CIDR"), std::string::npos) << why;
        EXPECT_EQ(kept.Text(), "127.0.0.0/8, ::1/128") << "left as it was";
    }
}

} // namespace
