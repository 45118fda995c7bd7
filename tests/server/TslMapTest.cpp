// Which slot each display feeds: the default order and tsl-map.csv.
#include "server/tsl/TslMap.h"
#include "server/tsl/TslProtocol.h"

#include "labels/model/SlotTable.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

TEST(TslMap, DefaultFollowsTheWindowsReadingOrder)
{
    const TslMap map = TslMap::Default();
    const std::pair<uint16_t, int> cases[] = {
        {0, 0},       {35, 35},  // In 1, In 36
        {36, 54},     {37, 55},  // Clip 1, Clip 2
        {38, 58},                // PiP
        {39, 62},     {42, 66},  // ME1 PGM, PGM
        {43, 67},     {46, 71},  // ME1 PVW, PVW
        {47, 128},    {62, 143}, // Aux 1, Aux 16
        {63, 200},    {98, 235}, // the first and last input board channels
        {99, NoSlot}, {1000, NoSlot}, {TslBroadcastIndex, NoSlot},
    };
    for (const auto& [index, slot] : cases)
        EXPECT_EQ(map.SlotOf(index), slot) << "index " << index;
    EXPECT_EQ(map.Entries().size(), size_t{BoundSlotCount});
    EXPECT_EQ(TslMap().SlotOf(0), NoSlot);
}

TEST(TslMap, FileInSpreadsheetForms)
{
    // A byte order mark, CR LF, a quoted field, blanks around fields, an empty
    // row, an upper-case header, two displays feeding one slot, rows out of
    // order, the broadcast index, and a last line without its line end.
    const std::string content = "\xEF\xBB\xBFIndex , SLOT\r\n"
                                "500,\"62\"\r\n"
                                " 7 , 0 \r\n"
                                ",\r\n"
                                "\r\n"
                                "65534,235\r\n"
                                "65535,128\r\n"
                                "8,0";
    TslMap map;
    std::vector<std::string> errors;
    ASSERT_TRUE(TslMap::Parse(content, map, errors)) << ::testing::PrintToString(errors);
    EXPECT_EQ(map.Entries(), (std::vector<TslMapEntry>{{7, 0}, {8, 0}, {500, 62}, {65534, 235}, {65535, 128}}));
    EXPECT_EQ(map.SlotOf(0), NoSlot); // the file replaces the default mapping whole
    EXPECT_EQ(map.SlotOf(TslBroadcastIndex), 128);
    EXPECT_EQ(map.SlotOf(500), 62);

    // A header alone maps nothing.
    ASSERT_TRUE(TslMap::Parse("index,slot\n", map, errors));
    EXPECT_TRUE(map.Entries().empty());

    // As a spreadsheet of many countries saves it: a byte order mark and
    // semicolons, like the label-set file.
    ASSERT_TRUE(TslMap::Parse("\xEF\xBB\xBFindex;slot\r\n7;0\r\n\"500\" ; 62\r\n", map, errors))
        << ::testing::PrintToString(errors);
    EXPECT_EQ(map.Entries(), (std::vector<TslMapEntry>{{7, 0}, {500, 62}}));
}

TEST(TslMap, BadRowsAreEachReportedWithTheirLine)
{
    struct Case {
        const char* content;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"", {"line 1: the file is empty; it needs the header index,slot"}},
        {"slot,index\n1,2\n", {"line 1: the first line must be the header index,slot"}},
        {"index,slot\n"
         "1,0,extra\n"
         "x,0\n"
         "-1,0\n"
         "65536,0\n"
         "2,40\n"
         "3,256\n"
         "4,In 1\n"
         "5,0\n"
         "5,1\n"
         "6\n",
         {"line 2: expected 2 fields (index,slot), found 3", "line 3: the index \"x\" is not a number from 0 to 65535",
          "line 4: the index \"-1\" is not a number from 0 to 65535",
          "line 5: the index \"65536\" is not a number from 0 to 65535", "line 6: \"40\" is not the slot of a source",
          "line 7: \"256\" is not the slot of a source", "line 8: \"In 1\" is not the slot of a source",
          "line 10: index 5 is given again (first on line 9)", "line 11: expected 2 fields (index,slot), found 1"}},
        {"index;slot\n1,0\n",
         {"line 2: expected 2 fields (index,slot), found 1; the fields must be separated by semicolons, as in the "
          "header"}},
        // A quoted line break counts as a line; an unclosed quote is named at its row.
        {"index,slot\n\"1\n\",0\n2,\"3\n",
         {"line 2: the index \"1\n\" is not a number from 0 to 65535", "line 4: a quoted field is not closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        TslMap map = TslMap::Default();
        std::vector<std::string> errors;
        EXPECT_FALSE(TslMap::Parse(c.content, map, errors));
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(map.Entries().size(), size_t{BoundSlotCount}) << "the map is left as it was";
    }
}

TEST(TslMap, ManyFaultsAreListedUpToALimit)
{
    std::string content = "index,slot\n";
    for (int i = 0; i < 100; ++i)
        content += std::to_string(i) + ",999\n";
    TslMap map;
    std::vector<std::string> errors;
    EXPECT_FALSE(TslMap::Parse(content, map, errors));
    ASSERT_EQ(errors.size(), 21u);
    EXPECT_EQ(errors.back(), "line 22: checking stopped after 20 faults");
}

TEST(TslMap, LoadsFromTheConfigurationDirectory)
{
    TempDir dir;
    const std::string path = dir.File(TslMapFileName);
    TslMap map;
    std::vector<std::string> errors;

    ASSERT_TRUE(LoadTslMap(dir.Path(), map, errors)); // no file: the default
    EXPECT_EQ(map.Entries().size(), size_t{BoundSlotCount});

    TempDir::WriteFile(path, "index,slot\n1,128\n");
    ASSERT_TRUE(LoadTslMap(dir.Path(), map, errors));
    EXPECT_EQ(map.Entries(), (std::vector<TslMapEntry>{{1, 128}}));

    TempDir::WriteFile(path, "index,slot\n1,1000\n");
    EXPECT_FALSE(LoadTslMap(dir.Path(), map, errors));
    EXPECT_EQ(errors, std::vector<std::string>{path + ": line 2: \"1000\" is not the slot of a source"});
    EXPECT_EQ(map.Entries(), (std::vector<TslMapEntry>{{1, 128}}));

    errors.clear();
    TempDir::WriteFile(path, "index,slot\n" + std::string(TslMapMaxFileBytes, '\n'));
    EXPECT_FALSE(LoadTslMap(dir.Path(), map, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("longer than"), std::string::npos);

    errors.clear();
    std::filesystem::remove(path);
    std::filesystem::create_directory(path); // there, but not a file to read
    EXPECT_FALSE(LoadTslMap(dir.Path(), map, errors));
    EXPECT_EQ(errors, std::vector<std::string>{path + ": not a regular file"});
}

} // namespace
