// A seeded fuzz pass over the label-set file reader, the one parser of a
// label-set file the tool, the server's routes and its shows share: random
// bytes, and files of random rows mutated a line and a byte at a time, in
// both separators. Whatever comes in, the reader keeps its promises.
#include "labels/model/LabelCharacters.h"
#include "labels/model/LabelSetFile.h"
#include "labels/model/SlotTable.h"
#include "platform/CodePage.h"
#include "support/Fuzzer.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
// The bytes a label-set file gives a meaning to: separators, quotes, line
// ends, blanks, the colour's mark, a byte order mark's and UTF-8's lead bytes.
Fuzzer FileFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {',',  ';',  '"',  '\r', '\n', ' ',  '\t', '#',  '0',  '9',  'F',  0x00,
                         0x01, 0x7F, 0x80, 0x85, 0xC2, 0xC3, 0xEF, 0xBB, 0xBF, 0xED, 0xF0, 0xFF});
}

const std::vector<std::string_view> Words = {",",
                                             ";",
                                             "\"",
                                             "\"\"",
                                             "\r\n",
                                             "\n",
                                             "\xEF\xBB\xBF",
                                             "#FFFFFF",
                                             "#ffffff",
                                             "In 1",
                                             "in 1",
                                             "ME1 PGM",
                                             "Aux 16",
                                             "255",
                                             "0",
                                             "00",
                                             " ",
                                             "\xC2\x85",
                                             "\xC3\xA9",
                                             "\xF0\x9F\x98\x80",
                                             "\xC0\x8A",
                                             "slot,source,text,colour"};

const std::vector<std::string> Texts = {"Cam 1",
                                        " padded ",
                                        "a, b",
                                        "say \"hi\"",
                                        "",
                                        "Caf\xC3\xA9",
                                        "x;y",
                                        "\xE2\x82\xAC uro",
                                        std::string(300, 'L'),
                                        "two\r\nlines",
                                        "tab\there"};

// A file of random rows, as a writer or a spreadsheet makes one.
std::string RandomFile(Fuzzer& f)
{
    std::vector<LabelRow> rows;
    std::set<int> used;
    for (size_t n = f.Below(12); n > 0; --n) {
        const int slot = SlotBindings[f.Below(SlotBindings.size())].Slot;
        if (used.insert(slot).second)
            rows.push_back({slot, f.Pick(Texts), uint32_t(f.Below(0x1000000)), 0});
    }
    std::string file = FormatLabelRows(rows);
    if (f.OneIn(4)) // semicolons throughout, quoted where the commas were
        for (char& c : file)
            c = c == ',' ? ';' : c;
    if (f.OneIn(8))
        file = "\xEF\xBB\xBF" + file;
    return file;
}

// Lines moved, doubled, dropped, then bytes.
std::string Mutate(Fuzzer& f, const std::string& file)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < file.size();) {
        const size_t lf = file.find('\n', at);
        const size_t end = lf == std::string::npos ? file.size() : lf + 1;
        lines.push_back(file.substr(at, end - at));
        at = end;
    }
    if (!lines.empty())
        switch (f.Below(4)) {
        case 0: lines.push_back(lines[f.Below(lines.size())]); break;
        case 1: lines.erase(lines.begin() + std::ptrdiff_t(f.Below(lines.size()))); break;
        case 2: std::swap(lines[f.Below(lines.size())], lines[f.Below(lines.size())]); break;
        default: break;
        }
    std::string out;
    for (const std::string& line : lines)
        out += line;
    return f.Mutate(out, Words);
}

// What the reader promises of what it took, or of its refusal.
void Check(const std::string& file, uint64_t& taken)
{
    std::vector<LabelRow> rows;
    LabelFileProblem error;
    std::vector<LabelFileProblem> warnings;
    bool ok = false;
    try {
        ok = ParseLabelSetFile(file, rows, error, warnings);
    } catch (const std::exception& e) {
        FAIL() << "threw " << e.what();
    }
    if (!ok) {
        ASSERT_TRUE(rows.empty()) << "nothing is returned unless every row passes";
        ASSERT_FALSE(error.reason.empty());
        ASSERT_GE(error.line, 0);
        ASSERT_LE(size_t(error.line), size_t(std::count(file.begin(), file.end(), '\n')) + 1);
        return;
    }
    ++taken;
    std::set<int> slots;
    int line = 1;
    for (const LabelRow& row : rows) {
        ASSERT_NE(BindingOfSlot(row.slot), nullptr) << row.slot;
        ASSERT_TRUE(slots.insert(row.slot).second) << "slot " << row.slot << " twice";
        ASSERT_GT(row.line, line) << "rows in the order of their lines, after the header";
        line = row.line;
        ASSERT_EQ(EncodeUtf8(DecodeUtf8(row.text)), row.text) << "not UTF-8";
        std::string why;
        ASSERT_TRUE(CheckLabelCharacters(row.text, why)) << why;
        ASSERT_EQ(row.colour >> 24, 0u);
    }
    // What it took, written again, reads back the same.
    std::vector<LabelRow> again;
    ASSERT_TRUE(ParseLabelSetFile(FormatLabelRows(rows), again, error, warnings)) << error.Text();
    ASSERT_EQ(again.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(again[i].slot, rows[i].slot);
        ASSERT_EQ(again[i].text, rows[i].text);
        ASSERT_EQ(again[i].colour, rows[i].colour);
    }
}

TEST(LabelSetFileFuzz, RandomBytes)
{
    Fuzzer f = FileFuzzer(0xF11E);
    uint64_t taken = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::string header = f.OneIn(2) ? "slot,source,text,colour\n" : "";
        ASSERT_NO_FATAL_FAILURE(Check(header + f.RandomBytes<std::string>(f.OneIn(50) ? 4000 : 120), taken));
    }
}

TEST(LabelSetFileFuzz, MutatedFiles)
{
    Fuzzer f = FileFuzzer(0xF11F);
    uint64_t taken = 0;
    for (int i = 0; i < 12000; ++i) {
        const std::string file = RandomFile(f);
        ASSERT_NO_FATAL_FAILURE(Check(f.OneIn(10) ? file : Mutate(f, file), taken));
    }
    EXPECT_GT(taken, 300u) << "the mutations leave files the reader takes";
}

} // namespace
