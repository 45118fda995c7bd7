// The label-set file: what it writes, what it reads back, and every row it
// refuses, by line.
#include "labels/LabelSetFile.h"
#include "support/LabelFiles.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
std::vector<LabelRow> Parse(const std::string& text, std::vector<std::string>* warnings = nullptr)
{
    std::vector<LabelRow> rows;
    LabelFileProblem error;
    std::vector<LabelFileProblem> w;
    EXPECT_TRUE(ParseLabelSetFile(text, rows, error, w)) << error.Text();
    if (warnings)
        for (const auto& warning : w)
            warnings->push_back(warning.Text());
    return rows;
}

bool SameRows(const std::vector<LabelRow>& a, const std::vector<LabelRow>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].slot != b[i].slot || a[i].text != b[i].text || a[i].colour != b[i].colour)
            return false;
    return true;
}
} // namespace

TEST(LabelSetFile, Colours)
{
    uint32_t colour = 0;
    ASSERT_TRUE(ParseColour("#FF8000", colour));
    EXPECT_EQ(colour, 0x000080FFu); // 0x00BBGGRR: red in the low byte
    ASSERT_TRUE(ParseColour("#0a0B0c", colour));
    EXPECT_EQ(colour, 0x000C0B0Au);
    EXPECT_EQ(ColourText(0x000080FF), "#FF8000");
    EXPECT_EQ(ColourText(0xFFFFFFFF), "#FFFFFF");
    EXPECT_EQ(ColourValueText(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(LabelSetFile, RoundTripQuotesWhatItMust)
{
    std::vector<LabelRow> rows = {
        {206, "Board 2, ch 3", 0x00112233, 0},      {0, "Say \"hi\"", 0x00FFFFFF, 0}, {1, " padded ", 0x000000FF, 0},
        {2, "Caf\xC3\xA9 \xC3\x9F", 0x0000FF00, 0}, {3, "", 0x00FF0000, 0},           {4, "two, \"three\"", 0, 0},
        {54, std::string(32, 'x'), 0x0000FFFF, 0}};
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.slot < b.slot; });
    const std::string text = LabelFileOf(rows);
    EXPECT_EQ(text, "slot,source,text,colour\r\n"
                    "0,In 1,\"Say \"\"hi\"\"\",#FFFFFF\r\n"
                    "1,In 2,\" padded \",#FF0000\r\n"
                    "2,In 3,Caf\xC3\xA9 \xC3\x9F,#00FF00\r\n"
                    "3,In 4,,#0000FF\r\n"
                    "4,In 5,\"two, \"\"three\"\"\",#000000\r\n"
                    "54,Clip 1," +
                        std::string(32, 'x') +
                        ",#FFFF00\r\n"
                        "206,Input board 2 channel 3,\"Board 2, ch 3\",#332211\r\n");

    const std::vector<LabelRow> back = Parse(text);
    EXPECT_TRUE(SameRows(back, rows));

    // The whole set as the tool and the server write it: all 99 sources in
    // slot order, each source's label as the set holds it.
    const LabelSet set = SetOf(rows);
    const std::vector<LabelRow> whole = Parse(FormatLabelSetFile(set));
    ASSERT_EQ(whole.size(), size_t(BoundSlotCount));
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].slot, SlotBindings[i].Slot);
        EXPECT_EQ(whole[i].text, set.Text(whole[i].slot));
        EXPECT_EQ(whole[i].colour, set.Colour(whole[i].slot));
    }

    // What spreadsheets and scripts also write: LF endings, a byte order mark,
    // capitalised header, lower-case colours, blank and empty rows.
    std::string loose = "\xEF\xBB\xBFSlot,Source,Text,Colour\n\n0,In 1,\"Say \"\"hi\"\"\",#ffffff\n,,,\n"
                        "206,,\"Board 2, ch 3\",#332211";
    const std::vector<LabelRow> looseSet = Parse(loose);
    ASSERT_EQ(looseSet.size(), 2u);
    EXPECT_EQ(looseSet[0].text, "Say \"hi\"");
    EXPECT_EQ(looseSet[1].line, 5);
    EXPECT_EQ(looseSet[1].colour, 0x00112233u);
}

TEST(LabelSetFile, BadFilesNameTheLine)
{
    const std::string header = "slot,source,text,colour\n";
    const struct {
        std::string content;
        std::string error;
    } cases[] = {
        {"", "line 1: the file is empty"},
        {"0,In 1,A,#FFFFFF\n", "line 1: the first line must be the header"},
        {header + "0,In 1,A,#FFFFFF\nabc,In 2,B,#FFFFFF\n", "line 3: unknown slot \"abc\""},
        {header + "256,,B,#FFFFFF\n", "line 2: unknown slot \"256\""},
        {header + "-1,,B,#FFFFFF\n", "line 2: unknown slot \"-1\""},
        {header + "0,In 1,A,#FFFFFF\n36,,B,#FFFFFF\n", "line 3: slot 36 has no source"},
        {header + "0,In 1,A,#FFFFFF\n1,In 2,B,#FFFFFF\n0,In 1,C,#FFFFFF\n",
         "line 4: slot 0 is given again (first on line 2)"},
        {header + "0,In 1,A,#FFFFF\n", "line 2: the colour \"#FFFFF\" is not #RRGGBB"},
        {header + "0,In 1,A,FFFFFF\n", "line 2: the colour \"FFFFFF\" is not #RRGGBB"},
        {header + "0,In 1,A,#GG0000\n", "line 2: the colour \"#GG0000\" is not #RRGGBB"},
        {header + "0,In 1,A,red\n", "line 2: the colour \"red\" is not #RRGGBB"},
        {header + "0,In 1,A,\n", "line 2: the colour \"\" is not #RRGGBB"},
        {header + "0,In 1,\"A,#FFFFFF\n1,In 2,B,#FFFFFF\n", "line 2: a quoted field is not closed"},
        {header + "0,In 1,A\"B,#FFFFFF\n", "line 2: a quote inside a field"},
        {header + "0,In 1,\"A\"B,#FFFFFF\n", "line 2: text after the closing quote"},
        // Lines count from the header: a quoted line break is a line.
        {header + "0,\"In\n1\",A,#FFFFFF\n1,In 2,\"x\"y,#FFFFFF\n", "line 4: text after the closing quote"},
        // One rule for every input: a label holds no control character.
        {header + "0,In 1,\"two\nlines\",#FFFFFF\n", "line 2: the text holds the control character U+000A"},
        {header + "0,In 1,Tab\there,#FFFFFF\n", "line 2: the text holds the control character U+0009 (character 4)"},
        {header + "0,In 1,Ctl\x01,#FFFFFF\n", "line 2: the text holds the control character U+0001"},
        {header + "0,In 1,A,B,#FFFFFF\n", "line 2: expected 4 fields"},
        {header + "0,In 1,#FFFFFF\n", "line 2: expected 4 fields"},
        {header + "0,In 1,Caf\xE9,#FFFFFF\n", "line 2: the text is not UTF-8"},
    };
    for (const auto& c : cases) {
        std::vector<LabelRow> rows;
        LabelFileProblem error;
        std::vector<LabelFileProblem> warnings;
        EXPECT_FALSE(ParseLabelSetFile(c.content, rows, error, warnings)) << c.content;
        EXPECT_EQ(error.Text().rfind(c.error, 0), 0u) << "got: " << error.Text() << "\nfor: " << c.content;
        EXPECT_TRUE(rows.empty());
    }
}

TEST(LabelSetFile, AcceptedWithAWarning)
{
    std::vector<std::string> warnings;
    const std::vector<LabelRow> set = Parse("slot,source,text,colour\n"
                                            "0,In 1,5 \xE2\x82\xAC,#FFFFFF\n" // the euro sign is above U+00FF
                                            "62,ME2 PGM,Studio,#FFFFFF\n",    // caption of another source
                                            &warnings);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].text, "5 \xE2\x82\xAC"); // as given: the name record holds "5 ?", as for any text
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("line 2: the character U+20AC", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("stored as '?'"), std::string::npos);
    EXPECT_EQ(warnings[1].rfind("line 3: slot 62 is the source \"ME1 PGM\"", 0), 0u) << warnings[1];
}
