// The label-set file: what it writes, what it reads back, and every row it
// refuses, by line.
#include "labels/model/LabelSetFile.h"
#include "support/LabelFiles.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
// Pins the label-set file's written form and its reader's rules by exact text: rows go out through
// the formatter and come back through ParseLabelSetFile, and hand-written files are read for their
// rows, warnings or refusal. Parse serves the files that must be taken. It fails the running test
// on a refusal but still returns, so callers check the row count before they index. Warnings reach
// a caller only if it passes a vector, to which their texts are appended. Refusals call the reader
// directly, because there the problem's text and line are what is compared. The tests share no
// state and run in any order.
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

// Compares index by index, so the order of rows counts as well as their content. The line member
// is left out on purpose: rows built in a test carry 0 there, while rows read from a file carry
// the line they came from.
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

// Checks the conversion in both directions, since the text runs red, green, blue while the value
// holds red in its lowest byte.
TEST(LabelSetFile, Colours)
{
    uint32_t colour = 0;
    ASSERT_TRUE(ParseColour("#FF8000", colour));
    EXPECT_EQ(colour, 0x000080FFu); // 0x00BBGGRR: red in the low byte
    // Three different bytes in mixed case: 0a lands in the low byte, 0B in the middle and 0c above
    // it, giving 0x000C0B0A. Any two channels swapped would show here, as they would not with a
    // grey.
    ASSERT_TRUE(ParseColour("#0a0B0c", colour));
    EXPECT_EQ(colour, 0x000C0B0Au);
    EXPECT_EQ(ColourText(0x000080FF), "#FF8000");
    // The top byte has no place in #RRGGBB, so the file form drops it, while ColourValueText on
    // the next line shows all eight digits.
    EXPECT_EQ(ColourText(0xFFFFFFFF), "#FFFFFF");
    EXPECT_EQ(ColourValueText(0xFFFFFFFF), "0xFFFFFFFF");
}

// Writes rows that need quoting, compares the file byte for byte, then reads it back. The second
// half does the same for a whole set and for looser files that the formatter would not write
// itself.
TEST(LabelSetFile, RoundTripQuotesWhatItMust)
{
    std::vector<LabelRow> rows = {
        {206, "Board 2, ch 3", 0x00112233, 0},      {0, "Say \"hi\"", 0x00FFFFFF, 0}, {1, " padded ", 0x000000FF, 0},
        {2, "Caf\xC3\xA9 \xC3\x9F", 0x0000FF00, 0}, {3, "", 0x00FF0000, 0},           {4, "two, \"three\"", 0, 0},
        {54, std::string(32, 'x'), 0x0000FFFF, 0}};
    // The list above starts with slot 206, but the expected file runs in ascending slot order and
    // SameRows compares by position. No slot occurs twice, so the unstable sort has just one
    // possible result.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.slot < b.slot; });
    const std::string text = LabelFileOf(rows);
    // Quotes appear around a text with a comma, a quote or outer blanks, and an inner quote is
    // doubled; the empty text and the accented one stay bare. The colour is turned round on the
    // way: 0x00112233 is written as #332211. Line ends are CR LF, the last row's included.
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
    // Stops the test here on a wrong count, because the loop uses the same index for the rows read
    // and for SlotBindings.
    ASSERT_EQ(whole.size(), size_t(BoundSlotCount));
    for (size_t i = 0; i < whole.size(); ++i) {
        // Position i must hold the slot of binding i, which pins the order of the rows as well as
        // their presence.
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
    // The spelling "color" is taken as the same column as "colour".
    const std::vector<LabelRow> american = Parse("slot,source,text,color\n0,In 1,Cam 1,#FF0000\n");
    ASSERT_EQ(american.size(), 1u);
    EXPECT_EQ(american[0].colour, 0x000000FFu);
}

// Each case is a whole file that must be refused, most with a single fault, so that the line and
// the reason can be checked together. Several place a good row before the bad one, to show that
// the count goes on and that the good row is not kept.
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
         "line 4: slot 0 (In 1) is given again (first on line 2)"},
        {header + "0,In 1,A,#FFFFF\n", "line 2: the colour \"#FFFFF\" is not #RRGGBB"},
        {header + "0,In 1,A,FFFFF\n", "line 2: the colour \"FFFFF\" is not #RRGGBB"},
        {header + "0,In 1,A,##FFFFF\n", "line 2: the colour \"##FFFFF\" is not #RRGGBB"},
        {header + "0,In 1,A,#GG0000\n", "line 2: the colour \"#GG0000\" is not #RRGGBB"},
        {header + "0,In 1,A,red\n", "line 2: the colour \"red\" is not #RRGGBB"},
        {header + "0,In 1,A,\n", "line 2: the colour \"\" is not #RRGGBB"},
        {header + "0,In 1,\"A,#FFFFFF\n1,In 2,B,#FFFFFF\n", "line 2: a quoted field is not closed"},
        {header + "0,In 1,A\"B,#FFFFFF\n", "line 2: a quote inside a field"},
        {header + "0,In 1,\"A\"B,#FFFFFF\n", "line 2: text after the closing quote"},
        // Lines count from the header: a quoted line break is a line.
        {header + "0,In 1,A,#FFFFFF\n1,\"In\n2\"x,B,#FFFFFF\n", "line 4: text after the closing quote"},
        // One rule for every input: a label holds no control character.
        {header + "0,In 1,\"two\nlines\",#FFFFFF\n", "line 2: the text holds the control character U+000A"},
        {header + "0,In 1,Tab\there,#FFFFFF\n", "line 2: the text holds the control character U+0009 (character 4)"},
        {header + "0,In 1,Ctl\x01,#FFFFFF\n", "line 2: the text holds the control character U+0001"},
        {header + "0,In 1,A,B,#FFFFFF\n", "line 2: expected 4 fields"},
        {header + "0,In 1,#FFFFFF\n", "line 2: expected 4 fields"},
        {header + "0,In 1,Caf\xE9,#FFFFFF\n", "line 2: the text is not UTF-8"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so rows found in it afterwards can only come from this refused
        // file.
        std::vector<LabelRow> rows;
        LabelFileProblem error;
        std::vector<LabelFileProblem> warnings;
        EXPECT_FALSE(ParseLabelSetFile(c.content, rows, error, warnings)) << c.content;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(error.Text().rfind(c.error, 0), 0u) << "got: " << error.Text() << "\nfor: " << c.content;
        // A refusal takes nothing at all, even where earlier rows were good, as with slot 0 before
        // the unknown slot "abc".
        EXPECT_TRUE(rows.empty());
    }
}

// Covers texts that are accepted in full and still earn a warning, so rows and warnings are both
// checked.
TEST(LabelSetFile, OneWarningForEachRowWhoseNameRecordCannotHoldItsText)
{
    // Every text as given (its picture is drawn from it); the name record
    // holds '?' for each character above U+00FF, and the row gets one warning
    // naming them, each once.
    const std::string euro = "5 \xE2\x82\xAC";
    const std::string camera = "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 2"; // Камера 2: а twice
    const std::string shadda = "\xD8\xB4\xD9\x91 4";                                 // a letter and a mark
    // Fourteen different characters, two more than a warning lists: it names twelve and ends with
    // "and 2 more".
    const std::string numerals = "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD\xE4\xB8\x83"
                                 "\xE5\x85\xAB\xE4\xB9\x9D\xE5\x8D\x81\xE7\x99\xBE\xE5\x8D\x83\xE4\xB8\x87\xE5\x84\x84";
    std::vector<std::string> warnings;
    const std::vector<LabelRow> set = Parse("slot,source,text,colour\n0,In 1," + euro + ",#FFFFFF\n1,In 2," + camera +
                                                ",#FFFFFF\n2,In 3,Caf\xC3\xA9 3,#FFFFFF\n3,In 4," + shadda +
                                                ",#FFFFFF\n4,In 5," + numerals + ",#FFFFFF\n",
                                            &warnings);
    ASSERT_EQ(set.size(), 5u);
    EXPECT_EQ(set[0].text, euro);
    EXPECT_EQ(set[1].text, camera);
    EXPECT_EQ(set[4].text, numerals);
    const std::vector<std::string> expected = {
        "line 2: \"" + euro + "\": the name record holds '?' for \xE2\x82\xAC",
        "line 3: \"" + camera + "\": the name record holds '?' for \xD0\x9A, \xD0\xB0, \xD0\xBC, \xD0\xB5, \xD1\x80",
        "line 5: \"" + shadda + "\": the name record holds '?' for \xD8\xB4, U+0651",
        "line 6: \"" + numerals +
            "\": the name record holds '?' for \xE4\xB8\x80, \xE4\xBA\x8C, \xE4\xB8\x89, \xE5\x9B\x9B, \xE4\xBA\x94, "
            "\xE5\x85\xAD, \xE4\xB8\x83, \xE5\x85\xAB, \xE4\xB9\x9D, \xE5\x8D\x81, \xE7\x99\xBE, \xE5\x8D\x83 and 2 "
            "more",
    };
    EXPECT_EQ(warnings, expected);
}

// The rows as operators write them: a source by its slot, by its caption or
// by both (which must agree), blanks around fields, semicolons throughout.
TEST(LabelSetFile, RowsAsOperatorsWriteThem)
{
    const std::string header = "slot,source,text,colour\n";
    // Accepted and refused rows share one table. Blanks around a field go, but those inside quotes
    // stay: "  Cam 8  " reads as "Cam 8", while "\" kept \"" keeps its blanks. The header settles
    // the separator for the file, so "0;In 1;A;#FFFFFF" under a comma header is one field, and a
    // comma under a semicolon header is plain text.
    const struct {
        std::string content;
        int slot;         // of the one row; -1: refused
        std::string text; // or the start of the error
    } cases[] = {
        {header + "0,In 1,Cam 1,#FFFFFF\n", 0, "Cam 1"},
        {header + ",In 1,Cam 1,#FFFFFF\n", 0, "Cam 1"},
        {header + ",in 2,Cam 2,#FFFFFF\n", 1, "Cam 2"},
        {header + ",ME1 PGM,Studio,#FFFFFF\n", 62, "Studio"},
        {header + ",Input board 2 channel 3,Line,#FFFFFF\n", 206, "Line"},
        {header + "5,,Cam 6,#FFFFFF\n", 5, "Cam 6"},
        {header + " 7 , In 8 ,  Cam 8  , #ffffff \n", 7, "Cam 8"},
        {header + "0,In 1, \" kept \" ,#FFFFFF\n", 0, " kept "},
        {header + "0,In 1,\t\"Cam, 1\"\t,#FFFFFF\n", 0, "Cam, 1"},
        {"Slot;Source;Text;Colour\r\n0;In 1;Cam 1, wide;#FFFFFF\r\n", 0, "Cam 1, wide"},
        {"\xEF\xBB\xBF\nslot ; source ; text ; colour\n;In 2; \"a;b\" ;#FFFFFF\n", 1, "a;b"},

        {header + "0,In 2,A,#FFFFFF\n", -1, "line 2: slot 0 is the source In 1, not In 2"},
        {header + "62,me2 pgm,A,#FFFFFF\n", -1, "line 2: slot 62 is the source ME1 PGM, not me2 pgm"},
        {header + " , ,A,#FFFFFF\n", -1, "line 2: the row names no source: give its slot, its source or both"},
        {header + ",In 37,A,#FFFFFF\n", -1, "line 2: no source is called \"In 37\"; the sources are the slots 0-35"},
        {header + "0,In 1,A,#FFFFFF\n,in 1,B,#FFFFFF\n", -1, "line 3: slot 0 (In 1) is given again (first on line 2)"},
        {header + "0;In 1;A;#FFFFFF\n", -1,
         "line 2: expected 4 fields (slot,source,text,colour), found 1; the fields must be separated by commas, "
         "as in the header line"},
        {"slot;source;text;colour\n0,In 1,A,#FFFFFF\n", -1,
         "line 2: expected 4 fields (slot,source,text,colour), found 1; the fields must be separated by "
         "semicolons, as in the header line"},
        {"slot;source;text\n", -1, "line 1: the header has no colour column (slot,source,text,colour)"},
        {"source,colour\n", -1, "line 1: the header has no text column"},
        {"text,colour,Text\n", -1, "line 1: the column \"text\" is given twice"},
        {"colour,color,text\n", -1, "line 1: the column \"color\" is given twice"},
        {"Name,Notes\nCam 1,x\n", -1, "line 1: the first line must be the header slot,source,text,colour"},
        {"text,colour,source\nA,#FFFFFF\n", -1, "line 2: expected 3 fields (text,colour,source), found 2"},
    };
    for (const auto& c : cases) {
        std::vector<LabelRow> rows;
        LabelFileProblem error;
        std::vector<LabelFileProblem> warnings;
        const bool ok = ParseLabelSetFile(c.content, rows, error, warnings);
        // Fatal on a mismatch, since the branches below read either rows[0] or the error, and only
        // the expected one is filled.
        ASSERT_EQ(ok, c.slot >= 0) << c.content << "\n" << error.Text();
        if (ok) {
            ASSERT_EQ(rows.size(), 1u) << c.content;
            EXPECT_EQ(rows[0].slot, c.slot) << c.content;
            EXPECT_EQ(rows[0].text, c.text) << c.content;
            // Every accepted case is written in white, in capitals or lower case, so one value
            // serves them all.
            EXPECT_EQ(rows[0].colour, 0x00FFFFFFu) << c.content;
        } else {
            EXPECT_EQ(error.Text().rfind(c.text, 0), 0u) << "got: " << error.Text() << "\nfor: " << c.content;
        }
    }
}

// The columns as spreadsheets leave them: found by their names in any order,
// others ignored with one warning, a colour without its '#', and without a
// slot or source column the rows are the sources in order.
TEST(LabelSetFile, ColumnsAreFoundByTheirNames)
{
    // In the third case the 7 under "Cue" must not be taken for a slot: the source In 2 decides,
    // giving slot 1. A comma at the end of the header makes an unnamed column, which is ignored
    // with a warning like the others. In the last case the blank line uses up no source, so Cam 2
    // still gets slot 1.
    const struct {
        std::string content;
        std::vector<std::pair<int, std::string>> rows; // slot, text
        std::vector<std::string> warnings;
    } cases[] = {
        {"Colour,Text,Slot\n#FFFFFF,Cam 1,0\nFFFFFF,Cam 3,2\n", {{0, "Cam 1"}, {2, "Cam 3"}}, {}},
        {"text;source;color\nStudio;ME1 PGM;ffffff\n", {{62, "Studio"}}, {}},
        {"Cue,source,Notes,text,colour\n7,In 2,wide,Cam 2,#FFFFFF\n",
         {{1, "Cam 2"}},
         {"line 1: the columns \"Cue\" and \"Notes\" are not of a label-set file (slot,source,text,colour) and "
          "ignored"}},
        {"slot,source,text,colour,\n4,In 5,Cam 5,#FFFFFF,\n",
         {{4, "Cam 5"}},
         {"line 1: the column (unnamed) is not of a label-set file (slot,source,text,colour) and ignored"}},
        // Neither slot nor source: the sources in the order the tool writes them.
        {"text,colour\nCam 1,#FFFFFF\n\nCam 2,FFFFFF\nCam 3,#FFFFFF\n", {{0, "Cam 1"}, {1, "Cam 2"}, {2, "Cam 3"}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const std::vector<LabelRow> rows = Parse(c.content, &warnings);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.content;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].slot, c.rows[i].first) << c.content;
            EXPECT_EQ(rows[i].text, c.rows[i].second) << c.content;
            EXPECT_EQ(rows[i].colour, 0x00FFFFFFu) << c.content;
        }
        // Cases with an empty list require silence: reordered columns, "color" or a missing '#'
        // must not warn.
        EXPECT_EQ(warnings, c.warnings) << c.content;
    }

    // In order, every source from the first to the last, and no row beyond.
    std::string inOrder = "text,colour\n";
    // One row per binding, with no slot or source column to place it, so position alone decides
    // where each label goes.
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        inOrder += "L" + std::to_string(i) + ",#FFFFFF\n";
    const std::vector<LabelRow> all = Parse(inOrder);
    ASSERT_EQ(all.size(), SlotBindings.size());
    // If the last row lands on the last binding's slot, the rows ran through the whole table and
    // not through consecutive slot numbers, which have gaps.
    EXPECT_EQ(all.back().slot, SlotBindings.back().Slot);
    std::vector<LabelRow> rows;
    LabelFileProblem error;
    std::vector<LabelFileProblem> warnings;
    EXPECT_FALSE(ParseLabelSetFile(inOrder + "One more,#FFFFFF\n", rows, error, warnings));
    EXPECT_EQ(error.Text(), "line 101: without a slot or source column the rows are the 99 sources in order (In 1 "
                            "first), and this is one more");
}

// A text a spreadsheet would run as a formula is written with the apostrophe
// that marks text, and read back without it: every text comes back as it
// was, one that really begins with an apostrophe too.
TEST(LabelSetFile, FormulasAreGuardedAndReadBackUnchanged)
{
    // The guard goes on when the first character is =, +, -, @ or an apostrophe; the same signs
    // further in, as in "Cam -1" or "a=b", need none. An apostrophe has to be guarded too: "'=1"
    // written bare would be indistinguishable from a guarded "=1". Quoting comes after the guard,
    // so in the HYPERLINK field the apostrophe stands inside the quotes.
    const struct {
        std::string text;
        std::string field; // as the file holds it
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+1+1", "'+1+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(1)", "'@SUM(1)"},
        {"'=1", "''=1"},
        {"'", "''"},
        {"''", "'''"},
        {"'s Hertogenbosch", "''s Hertogenbosch"},
        {"Cam -1", "Cam -1"},
        {"a=b", "a=b"},
        {"", ""},
    };
    std::vector<LabelRow> rows;
    // Case i takes the slot of binding i, which gives each text a source of its own, as a file may
    // not name a slot twice.
    for (size_t i = 0; i < std::size(cases); ++i)
        rows.push_back({SlotBindings[i].Slot, cases[i].text, 0x00FFFFFF, 0});
    const std::string file = LabelFileOf(rows);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Searches for the whole row with its slot, caption and line end, so a guard or quote too
        // many in the field would not match.
        const std::string line =
            std::to_string(rows[i].slot) + "," + SourceCaption(rows[i].slot) + "," + cases[i].field + ",#FFFFFF\r\n";
        EXPECT_NE(file.find(line), std::string::npos) << line << " not in:\n" << file;
    }
    EXPECT_TRUE(SameRows(Parse(file), rows));
}

// A row that names no source that exists says which do, and where a file
// with all of them comes from.
TEST(LabelSetFile, AnUnknownSourceListsTheSources)
{
    // The groups add up to the 99 sources: 36 inputs, 3 from Clip 1 to PiP, 8 from ME1 PGM to PVW,
    // 16 Aux and 36 board channels. A change to the slot table changes this text as well.
    const std::string sources =
        "; the sources are the slots 0-35 (In 1 to In 36); 54, 55, 58 (Clip 1 to PiP); 62-64, 66-69, 71 "
        "(ME1 PGM to PVW); 128-143 (Aux 1 to Aux 16); 200-235 (Input board 1 channel 1 to Input board 9 channel 4); "
        "\"panelmark-cli read -o template.csv\" writes a file with a row for each";
    // Three ways to miss: a number outside the slots, a slot number that has no source, and a
    // caption that no source bears. Each has its own reason, followed by the same list.
    for (const auto& [row, error] : std::vector<std::pair<std::string, std::string>>{
             {"256,,A,#FFFFFF", "unknown slot \"256\""},
             {"36,,A,#FFFFFF", "slot 36 has no source"},
             {",Cam 1,A,#FFFFFF", "no source is called \"Cam 1\""},
         }) {
        std::vector<LabelRow> rows;
        LabelFileProblem problem;
        std::vector<LabelFileProblem> warnings;
        EXPECT_FALSE(ParseLabelSetFile("slot,source,text,colour\n" + row + "\n", rows, problem, warnings));
        // Compares the complete message, where the tables of refused files above check only its
        // start, so this is where the wording of the hint is held.
        EXPECT_EQ(problem.Text(), "line 2: " + error + sources);
    }
}
