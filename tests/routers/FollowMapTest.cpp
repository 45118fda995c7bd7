// The follow map's file: what it takes, and every row it refuses, by line.
#include "server/routers/FollowMap.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
// Drives the follow map's parser with literal text, and its loader with a file in a temporary
// directory, then compares the entries, short names and error texts that come out. Text that must
// be accepted goes through the Parse helper, which reports a refusal as a test failure. Refused
// text goes to FollowMap::Parse directly, with a map that already holds a row, so a failed read
// also has to leave its target alone. The same two router names stand behind each read.
const std::vector<std::string> Routers = {"studio-hub", "Ctrl"};

// EXPECT_TRUE does not stop the test: after a refusal the first error is printed and the caller
// goes on with whatever the map holds, so callers check the entry count with ASSERT before they
// index.
FollowMap Parse(const std::string& text)
{
    FollowMap map;
    std::vector<std::string> errors;
    EXPECT_TRUE(FollowMap::Parse(text, Routers, map, errors)) << (errors.empty() ? "" : errors.front());
    return map;
}

TEST(FollowMap, WhatAFileGives)
{
    // "In 7" is a caption and means slot 6, while the bare 7 is slot 7, so the first two rows do
    // not collide. Destinations are written from 1: 23 becomes port 22. Captions and router names
    // match in either case.
    const FollowMap map = Parse("slot,router,destination,input,prefix,suffix,short\r\n"
                                "In 7,studio-hub,23,,\"R \",,\r\n"
                                "7,STUDIO-HUB,24,,,\" (B)\",\r\n"
                                "in 9,ctrl,,5,,,Cam 5\r\n"
                                ",studio-hub,,4,,,Cam 4W\r\n"
                                "\r\n"
                                "ME1 PGM,Ctrl,1,,,,\r\n");
    // Five rows give four entries: the row without a slot adds a short name only.
    ASSERT_EQ(map.Entries().size(), 4u);
    // In increasing slot; ports 0-based; the router as its settings spell it.
    const std::vector<FollowEntry> expected = {
        {6, "studio-hub", FollowKind::Destination, 22, "R ", "", 2},
        {7, "studio-hub", FollowKind::Destination, 23, "", " (B)", 3},
        {8, "Ctrl", FollowKind::Input, 4, "", "", 4},
        {62, "Ctrl", FollowKind::Destination, 0, "", "", 7},
    };
    EXPECT_EQ(map.Entries(), expected);
    ASSERT_NE(map.OfSlot(62), nullptr);
    EXPECT_EQ(map.OfSlot(62)->line, 7);
    EXPECT_EQ(map.OfSlot(0), nullptr);
    // Look-ups take the 0-based port, so input 5 of the file is asked for as 4.
    ASSERT_NE(map.ShortName("Ctrl", 4), nullptr);
    EXPECT_EQ(*map.ShortName("Ctrl", 4), "Cam 5");
    ASSERT_NE(map.ShortName("studio-hub", 3), nullptr);
    EXPECT_EQ(*map.ShortName("studio-hub", 3), "Cam 4W");
    EXPECT_EQ(map.ShortNames().size(), 2u);

    // The fewest columns, in another order, separated by semicolons.
    const FollowMap small = Parse("Router;Destination;Slot\nstudio-hub;65536;0\n");
    ASSERT_EQ(small.Entries().size(), 1u);
    // 65536 is the highest number a file may give, and is kept as port 65535.
    EXPECT_EQ(small.Entries()[0].port, 65535);
    // An input column alone is enough; the header need not have a destination.
    const FollowMap inputs = Parse("slot,router,input\n1,ctrl,1\n");
    ASSERT_EQ(inputs.Entries().size(), 1u);
    EXPECT_EQ(inputs.Entries()[0].kind, FollowKind::Input);
    EXPECT_EQ(inputs.Entries()[0].port, 0);
}

TEST(FollowMap, BadFilesNameTheLine)
{
    // Six columns, so a row built on this header needs exactly five commas, or it fails on its
    // field count before the fault under test is seen.
    const std::string header = "slot,router,destination,input,prefix,short\n";
    // The error may be just the start or a part of the message, since it is searched for within
    // the first error.
    const struct {
        std::string content;
        std::string error;
    } cases[] = {
        {"", "line 1: the file is empty; it needs a header with the columns slot,router,destination"},
        {"slot,router\n0,ctrl\n", "line 1: the header needs the columns slot,router,destination (or input)"},
        {"slot,router,destination,colour\n", "line 1: unknown column \"colour\""},
        {"slot,router,destination,Slot\n", "line 1: the column slot is given twice"},
        {header + "0,ctrl,1,,,\n1,ctrl,2,,\n", "line 3: expected 6 fields, as the header has, found 5"},
        {header + "0,,1,,,\n", "line 2: the row names no router"},
        {header + "0,hub,1,,,\n", "line 2: no router is called \"hub\" (the routers are studio-hub, Ctrl)"},
        {header + "0,ctrl,1,2,,\n", "line 2: give a destination or an input, not both"},
        {header + "0,ctrl,,,,\n", "line 2: the row gives neither a destination nor an input"},
        {header + "0,ctrl,0,,,\n", "line 2: the destination \"0\" is not a number from 1 to 65536"},
        {header + "0,ctrl,65537,,,\n", "line 2: the destination \"65537\" is not a number"},
        {header + "0,ctrl,,x,,\n", "line 2: the input \"x\" is not a number"},
        {header + "0,ctrl,-3,,,\n", "line 2: the destination \"-3\" is not"},
        {header + "36,ctrl,1,,,\n", "line 2: \"36\" is neither the slot nor the caption of a source"},
        {header + "In 99,ctrl,1,,,\n", "line 2: \"In 99\" is neither the slot nor the caption"},
        {header + "0,ctrl,1,,,\nIn 1,ctrl,2,,,\n", "line 3: slot 0 (In 1) is given again (first on line 2)"},
        {header + "0,ctrl,1,,,Cam\n",
         "line 2: a short name belongs to a router input, not to a destination whose source changes"},
        {header + "0,ctrl,,1,,Cam\n,ctrl,,1,,Camera\n", "line 3: the short name of Ctrl input 1 is given again"},
        {header + ",ctrl,,1,R,Cam\n", "line 2: a row without a slot gives a router input's short name only"},
        {header + ",ctrl,,1,,\n", "line 2: a row without a slot gives a router input's short name only"},
        {header + "0,ctrl,1,,\"a\tb\",\n", "line 2: the prefix: the text holds the control character U+0009"},
        {header + "0,ctrl,1,,\xFF,\n", "line 2: the prefix: the text is not UTF-8"},
        {header + "0,ctrl,1,,\"R ,\n", "line 2: a quoted field is not closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // One row is loaded beforehand so that a refused parse has something it could have spoilt.
        FollowMap map = Parse("slot,router,input\n1,ctrl,1\n");
        std::vector<std::string> errors;
        EXPECT_FALSE(FollowMap::Parse(c.content, Routers, map, errors));
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.front().find(c.error), std::string::npos) << errors.front();
        EXPECT_EQ(map.Entries().size(), 1u) << "the map is left as it was";
    }
    // Every fault of a file at once.
    FollowMap map;
    std::vector<std::string> errors;
    EXPECT_FALSE(FollowMap::Parse(header + "0,hub,1,,,\n1,ctrl,0,,,\n2,ctrl,3,,,\n", Routers, map, errors));
    EXPECT_EQ(errors.size(), 2u);
}

TEST(FollowMap, TheFileBesideTheOthers)
{
    TempDir dir;
    FollowMap map = Parse("slot,router,input\n1,ctrl,1\n");
    std::vector<std::string> errors;
    // A missing file counts as success and empties the map, which held one row until here.
    ASSERT_TRUE(LoadFollowMap(dir.Path(), Routers, map, errors));
    EXPECT_TRUE(map.Empty()) << "no file follows nothing";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before it is loaded.
    std::ofstream(dir.File(FollowMapFileName)) << "slot,router,destination\n0,ctrl,2\n";
    ASSERT_TRUE(LoadFollowMap(dir.Path(), Routers, map, errors));
    ASSERT_EQ(map.Entries().size(), 1u);
    std::ofstream(dir.File(FollowMapFileName)) << "slot,router,destination\n0,other,2\n";
    EXPECT_FALSE(LoadFollowMap(dir.Path(), Routers, map, errors));
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches at the start only, so the message has to begin with the file's
    // path.
    EXPECT_EQ(errors[0].rfind(dir.File(FollowMapFileName) + ": line 2: no router", 0), 0u) << errors[0];
    // The row of the earlier good load is still there after the failed one.
    EXPECT_EQ(map.Entries().size(), 1u);
}
} // namespace
