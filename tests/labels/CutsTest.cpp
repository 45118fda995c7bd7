// What the multiviewer does not show of a label.
#include "labels/render/Cuts.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace
{
constexpr const char* Face = "DejaVu Sans";

// A fixedWidth of 0 leaves the background unfixed; a positive one fixes it at that many pixels. A
// negative adjust raises the text: at -3 the descenders of "gypsy" fit, at -10 the capitals of
// "HIGH" run off the top.
LabelStyle Style(int adjust = 0, int fixedWidth = 0)
{
    LabelStyle style;
    style.FontName = Face;
    style.FontSize = 11;
    style.FontAdjust = adjust;
    style.FixedBkgdSize = fixedWidth > 0;
    style.BkgdWidth = fixedWidth;
    return style;
}
} // namespace

TEST(LabelCuts, TableOfTextsAndStyles)
{
    LabelRenderer renderer;
    struct Case {
        const char* what;
        std::string text;
        LabelStyle style;
        bool left, right, bottom, top;
        int replaced;
        bool tooLong;
    };
    const Case cases[] = {
        {"plain capitals fit", "CAM 1", Style(-1), false, false, false, false, 0, false},
        {"empty", "", Style(), false, false, false, false, 0, false},
        {"descenders below row 15", "gypsy", Style(0), false, false, true, false, 0, false},
        {"descenders lifted by the adjust", "gypsy", Style(-3), false, false, false, false, 0, false},
        {"pushed up out of the label", "HIGH", Style(-10), false, false, false, true, 0, false},
        {"wider than the bitmap", std::string(25, 'W'), Style(-1), false, true, false, false, 0, false},
        {"wider than a fixed background", "Camera Wide", Style(-1, 40), true, true, false, false, 0, false},
        {"a character above Latin-1", "5 \xE2\x82\xAC", Style(-1), false, false, false, false, 1, false},
        {"Cyrillic, drawn whole, with its descender", "\xD0\xA0\xD1\x83 1", Style(0), false, false, true, false, 2,
         false},
        {"Cyrillic lifted by the adjust", "\xD0\xA0\xD1\x83 1", Style(-3), false, false, false, false, 2, false},
        {"31 characters", std::string(31, 'i'), Style(-1), false, false, false, false, 0, false},
        {"32 characters", std::string(32, 'i'), Style(-1), false, false, false, false, 0, true},
    };
    for (const Case& c : cases) {
        const LabelCuts cuts = FindCuts(renderer, c.text, c.style);
        EXPECT_EQ(cuts.left > 0, c.left) << c.what;
        EXPECT_EQ(cuts.right > 0, c.right) << c.what;
        EXPECT_EQ(cuts.bottom > 0, c.bottom) << c.what;
        EXPECT_EQ(cuts.top > 0, c.top) << c.what;
        EXPECT_EQ(cuts.replaced, c.replaced) << c.what;
        EXPECT_EQ(cuts.tooLong, c.tooLong) << c.what;
        EXPECT_EQ(cuts.Any(), c.left || c.right || c.bottom || c.top || c.replaced || c.tooLong) << c.what;
        EXPECT_TRUE(cuts.undrawn.empty()) << c.what;
    }
}

// A long name in Japanese: its picture is the whole text drawn (in the face
// that has its glyphs), so what the width leaves out is counted on the
// glyphs; the name record holds '?' for each character, named once.
TEST(LabelCuts, ALongJapaneseNameIsCutAtTheRightOfThePicture)
{
    LabelRenderer renderer;
    const std::string studio =
        "\xE7\xAC\xAC\xE4\xB8\x80\xE3\x82\xB9\xE3\x82\xBF\xE3\x82\xB8\xE3\x82\xAA"; // 第一スタジオ
    const std::string camera = "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9";              // カメラ
    const LabelCuts fits = FindCuts(renderer, camera, Style(-1));
    EXPECT_FALSE(fits.left || fits.right || fits.top || fits.bottom) << fits.Text();

    const std::string name = studio + camera + studio + camera; // 18 glyphs of about 15 px
    const LabelCuts cuts = FindCuts(renderer, name, Style(-1));
    const TextLine line = renderer.Line(name, Face, 11, false);
    ASSERT_GT(line.Width(), 256);
    // The background follows the text up to the bitmap's edge: what lies
    // beyond pixel 255 of the drawn glyphs is cut, nothing at the left.
    const UnclippedInk ink = DrawUnclipped(renderer, name, Style(-1));
    int beyond = 0;
    for (int x = 256; x < ink.left + ink.width; ++x)
        for (int y = ink.top; y < ink.top + ink.height; ++y)
            if (ink.At(x, y)) {
                ++beyond;
                break;
            }
    EXPECT_EQ(cuts.right, beyond);
    EXPECT_GT(cuts.right, 15); // more than a glyph
    EXPECT_EQ(cuts.left, 0);
    EXPECT_EQ(cuts.replaced, 18);
    EXPECT_EQ(cuts.unstorable, U"\u7B2C\u4E00\u30B9\u30BF\u30B8\u30AA\u30AB\u30E1\u30E9");
    EXPECT_EQ(cuts.Text(),
              std::to_string(cuts.right) +
                  " px cut at the right; the name record holds '?' for \xE7\xAC\xAC, \xE4\xB8\x80, "
                  "\xE3\x82\xB9, \xE3\x82\xBF, \xE3\x82\xB8, \xE3\x82\xAA, \xE3\x82\xAB, \xE3\x83\xA1, \xE3\x83\xA9");

    // A fixed background narrower than the text cuts it on both sides.
    const LabelCuts narrow = FindCuts(renderer, studio, Style(-1, 40));
    EXPECT_GT(narrow.left, 10);
    EXPECT_LE(std::abs(narrow.left - narrow.right), 2);
}

TEST(LabelCuts, ACharacterNoFontDrawsIsSaid)
{
    // U+10FFFD, of the private use plane: no font has it.
    LabelRenderer renderer;
    const LabelCuts cuts = FindCuts(renderer, "Cam \xF4\x8F\xBF\xBD", Style(-1));
    EXPECT_EQ(cuts.undrawn, U"\U0010FFFD");
    EXPECT_TRUE(cuts.Any());
    EXPECT_EQ(cuts.Text().rfind("no installed font draws \xF4\x8F\xBF\xBD; ", 0), 0u) << cuts.Text();
}

TEST(LabelCuts, CountsWhatTheBoxLeavesOut)
{
    LabelRenderer renderer;
    // Centred in a fixed box narrower than itself: about as much on each side.
    const LabelCuts narrow = FindCuts(renderer, "MMMMMMMM", Style(-1, 40));
    EXPECT_GT(narrow.left, 10);
    EXPECT_LE(std::abs(narrow.left - narrow.right), 2);
    // An odd width shows twice its half: one more column cut at the right.
    const LabelCuts odd = FindCuts(renderer, "MMMMMMMM", Style(-1, 41));
    // Half of 41 is 20 in whole pixels, so 40 columns show, as with a width of 40, and the right
    // side loses the same number.
    EXPECT_EQ(odd.right, narrow.right);

    // The unclipped ink holds what the bitmap cannot.
    const UnclippedInk ink = DrawUnclipped(renderer, std::string(25, 'W'), Style(-1));
    bool beyond = false;
    // The bitmap's columns end at 255, so a single inked pixel from column 260 on proves that the
    // drawing was not clipped to it.
    for (int y = 0; y < 16; ++y)
        for (int x = 260; x < 300; ++x)
            beyond |= ink.At(x, y);
    EXPECT_TRUE(beyond);
}

TEST(LabelCuts, SayWhatIsCut)
{
    LabelCuts cuts;
    EXPECT_EQ(cuts.Text(), "");
    cuts.right = 12;
    EXPECT_EQ(cuts.Text(), "12 px cut at the right");
    cuts.bottom = 1;
    cuts.replaced = 3;
    cuts.unstorable = U"\u041A\u0651";
    cuts.tooLong = true;
    EXPECT_EQ(cuts.Text(), "12 px cut at the right; 1 row cut at the bottom; the name record holds '?' for "
                           "\xD0\x9A, U+0651; 32 characters or more: the name does not read back");
}
