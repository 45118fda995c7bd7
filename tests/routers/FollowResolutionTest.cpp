// What the labels that follow a router say: route changes, renamings, the
// whole table again, salvos, prefixes and short names, and what is not known.
#include "server/routers/FollowResolution.h"

#include "labels/model/SlotTable.h"

#include <gtest/gtest.h>

namespace
{
// A label shows 12 characters; the cut says how many more a text has.
std::string FitTwelve(const std::string& text)
{
    return text.size() <= 12 ? std::string() : std::to_string(text.size() - 12) + " characters too many";
}

FollowMap Map(const std::string& text)
{
    FollowMap map;
    std::vector<std::string> errors;
    EXPECT_TRUE(FollowMap::Parse(text, {"hub", "ctrl"}, map, errors)) << (errors.empty() ? "" : errors.front());
    return map;
}

// Inputs named "Cam N" (0-based N), outputs routed from the same input.
RouterState Table(int ports)
{
    RouterState s;
    for (int i = 0; i < ports; ++i) {
        s.inputNames[i] = "Cam " + std::to_string(i);
        s.outputNames[i] = "Out " + std::to_string(i);
        s.routes[i] = i;
    }
    return s;
}

std::vector<int> SlotsOf(const std::vector<FollowedText>& texts)
{
    std::vector<int> slots;
    for (const FollowedText& t : texts)
        slots.push_back(t.slot);
    return slots;
}

const FollowMap Studio = Map("slot,router,destination,input,prefix,short\n"
                             "0,hub,1,,,\n"       // destination 0
                             "1,hub,2,,\"R \",\n" // destination 1, with a prefix
                             "2,hub,,4,,\n"       // input 3, fixed
                             "3,ctrl,1,,,\n");    // another router

TEST(FollowResolution, WhatEachSlotSays)
{
    RouterStates states = {{"hub", Table(8)}, {"ctrl", Table(2)}};
    const std::vector<FollowedText> texts = ResolveFollowMap(Studio, states, FitTwelve);
    ASSERT_EQ(SlotsOf(texts), (std::vector<int>{0, 1, 2, 3}));
    const FollowedText expected[] = {
        {0, "hub", FollowKind::Destination, 0, 0, true, "Cam 0", false, ""},
        {1, "hub", FollowKind::Destination, 1, 1, true, "R Cam 1", false, ""},
        {2, "hub", FollowKind::Input, 3, 3, true, "Cam 3", false, ""},
        {3, "ctrl", FollowKind::Destination, 0, 0, true, "Cam 0", false, ""},
    };
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], expected[i]) << i;

    // What the router has not said is not known: the label keeps its text.
    states["hub"].routes.erase(0);
    states["hub"].inputNames.erase(3);
    states.erase("ctrl");
    const std::vector<FollowedText> partial = ResolveFollowMap(Studio, states, FitTwelve);
    EXPECT_FALSE(partial[0].known);
    EXPECT_EQ(partial[0].input, -1);
    EXPECT_TRUE(partial[1].known);
    EXPECT_FALSE(partial[2].known);
    EXPECT_EQ(partial[2].input, 3);
    EXPECT_FALSE(partial[3].known);
}

TEST(FollowResolution, OnlyWhatChanged)
{
    const RouterStates before = {{"hub", Table(8)}, {"ctrl", Table(2)}};
    auto changed = [&](const RouterStates& after) { return ChangedFollowedTexts(Studio, before, after, FitTwelve); };

    EXPECT_TRUE(changed(before).empty()) << "the whole table again changes nothing";

    RouterStates route = before;
    route["hub"].routes[0] = 5; // destination 1 now shows input 6
    const std::vector<FollowedText> routed = changed(route);
    ASSERT_EQ(SlotsOf(routed), (std::vector<int>{0}));
    EXPECT_EQ(routed[0].text, "Cam 5");
    EXPECT_EQ(routed[0].input, 5);

    // A renamed input renames every label it feeds, by route or fixed.
    RouterStates renamed = before;
    renamed["hub"].routes[0] = 3;
    renamed["hub"].routes[1] = 3;
    const RouterStates routedToThree = renamed;
    renamed["hub"].inputNames[3] = "Replay";
    EXPECT_EQ(SlotsOf(ChangedFollowedTexts(Studio, routedToThree, renamed, FitTwelve)), (std::vector<int>{0, 1, 2}));
    // Renaming an input nothing shows, or an output, changes nothing.
    RouterStates elsewhere = before;
    elsewhere["hub"].inputNames[7] = "Spare";
    elsewhere["hub"].outputNames[0] = "MV 1";
    EXPECT_TRUE(changed(elsewhere).empty());

    // A router that went away and came back with a changed table: while its
    // dump comes in, what it has not said yet keeps its text; at the end only
    // what differs.
    RouterStates coming = before;
    coming["hub"] = RouterState();
    coming["hub"].inputNames = {{0, "Cam 0"}, {1, "Cam 1"}};
    EXPECT_TRUE(changed(coming).empty());
    RouterStates back = before;
    back["hub"].inputNames[1] = "Host";
    back["ctrl"].routes[0] = 1;
    EXPECT_EQ(SlotsOf(changed(back)), (std::vector<int>{1, 3}));
}

TEST(FollowResolution, ASalvoOverEveryFollowingSlot)
{
    std::string file = "slot,router,destination\n";
    for (const SlotBinding& b : SlotBindings)
        file += std::to_string(b.Slot) + ",hub," + std::to_string(&b - SlotBindings.data() + 1) + "\n";
    const FollowMap all = Map(file);
    ASSERT_EQ(all.Entries().size(), SlotBindings.size());
    const RouterStates before = {{"hub", Table(128)}};
    RouterStates salvo = before;
    for (int output = 0; output < 99; ++output)
        salvo["hub"].routes[output] = 127 - output;
    const std::vector<FollowedText> changed = ChangedFollowedTexts(all, before, salvo, FitTwelve);
    ASSERT_EQ(changed.size(), 99u);
    for (const FollowedText& t : changed)
        EXPECT_EQ(t.text, "Cam " + std::to_string(127 - t.port));
    // The same salvo told twice (a router that sends its table again).
    EXPECT_TRUE(ChangedFollowedTexts(all, salvo, salvo, FitTwelve).empty());
}

TEST(FollowResolution, PrefixesShortNamesAndWhatDoesNotFit)
{
    const FollowMap map = Map("slot,router,destination,input,prefix,suffix,short\n"
                              "0,hub,1,,\"R \",,\n"
                              ",hub,,2,,,Cam 1\n"        // input 1's short name
                              ",hub,,3,,,Camera Two W\n" // too long itself
                              "1,hub,,4,,\" (B)\",Ext\n");
    RouterState hub = Table(8);
    hub.inputNames[1] = "Camera One Wide";  // too long: the short name
    hub.inputNames[2] = "Camera Two Wide";  // too long, and so is its short name
    hub.inputNames[3] = "Exterior\t\x7F  "; // control characters, trailing blanks
    auto at = [&](int output, int input) {
        hub.routes[output] = input;
        return ResolveFollowMap(map, {{"hub", hub}}, FitTwelve);
    };
    const std::vector<FollowedText> full = at(0, 0);
    EXPECT_EQ(full[0].text, "R Cam 0");
    EXPECT_FALSE(full[0].shortName);
    EXPECT_EQ(full[1].text, "Ext (B)") << "\"Exterior?? (B)\" is 2 characters too many";
    EXPECT_TRUE(full[1].shortName);
    EXPECT_EQ(full[1].cut, "");
    // The short name belongs to the input: it follows it to whichever slot shows it.
    const std::vector<FollowedText> shortened = at(0, 1);
    EXPECT_EQ(shortened[0].text, "R Cam 1");
    EXPECT_TRUE(shortened[0].shortName);
    EXPECT_EQ(shortened[0].cut, "");
    const std::vector<FollowedText> cut = at(0, 2);
    EXPECT_EQ(cut[0].text, "R Camera Two Wide");
    EXPECT_FALSE(cut[0].shortName);
    EXPECT_EQ(cut[0].cut, "5 characters too many");
    // Without a fit, everything fits.
    EXPECT_EQ(ResolveFollowMap(map, {{"hub", hub}}, nullptr)[0].cut, "");
}

TEST(FollowResolution, RouterNamesAsLabelsTakeThem)
{
    EXPECT_EQ(LabelTextOfRouterName("Cam 1   "), "Cam 1");
    EXPECT_EQ(LabelTextOfRouterName("  Cam 1"), "  Cam 1");
    EXPECT_EQ(LabelTextOfRouterName("A\tB\x1B"), "A?B?");
    EXPECT_EQ(LabelTextOfRouterName("Caf\xC3\xA9 \xC2\x85"), "Caf\xC3\xA9 ?");
    EXPECT_EQ(LabelTextOfRouterName(""), "");
}
} // namespace
