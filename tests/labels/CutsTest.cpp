// What the multiviewer does not show of a label.
#include "labels/render/Cuts.h"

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
    // The euro sign is three bytes of UTF-8 but counts as one replaced character. The last two
    // rows stand on either side of the name record's limit: 31 characters leave room for a
    // terminator in its 32 bytes, 32 do not.
    const Case cases[] = {
        {"plain capitals fit", "CAM 1", Style(-1), false, false, false, false, 0, false},
        {"empty", "", Style(), false, false, false, false, 0, false},
        {"descenders below row 15", "gypsy", Style(0), false, false, true, false, 0, false},
        {"descenders lifted by the adjust", "gypsy", Style(-3), false, false, false, false, 0, false},
        {"pushed up out of the label", "HIGH", Style(-10), false, false, false, true, 0, false},
        {"wider than the bitmap", std::string(25, 'W'), Style(-1), false, true, false, false, 0, false},
        {"wider than a fixed background", "Camera Wide", Style(-1, 40), true, true, false, false, 0, false},
        {"a character above Latin-1", "5 \xE2\x82\xAC", Style(-1), false, false, false, false, 1, false},
        {"31 characters", std::string(31, 'i'), Style(-1), false, false, false, false, 0, false},
        {"32 characters", std::string(32, 'i'), Style(-1), false, false, false, false, 0, true},
    };
    for (const Case& c : cases) {
        const LabelCuts cuts = FindCuts(renderer, c.text, c.style);
        // The sides are compared only as cut or not cut, because the pixel counts depend on the
        // font; the replaced characters are counted exactly.
        EXPECT_EQ(cuts.left > 0, c.left) << c.what;
        EXPECT_EQ(cuts.right > 0, c.right) << c.what;
        EXPECT_EQ(cuts.bottom > 0, c.bottom) << c.what;
        EXPECT_EQ(cuts.top > 0, c.top) << c.what;
        EXPECT_EQ(cuts.replaced, c.replaced) << c.what;
        EXPECT_EQ(cuts.tooLong, c.tooLong) << c.what;
        // Any() must agree with the six expectations together, so a nonzero replaced count alone
        // makes it true.
        EXPECT_EQ(cuts.Any(), c.left || c.right || c.bottom || c.top || c.replaced || c.tooLong) << c.what;
    }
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
    // The fields are set one after another on the same object, so the last text holds all four
    // parts, joined by semicolons; sides left at zero are not mentioned.
    cuts.right = 12;
    EXPECT_EQ(cuts.Text(), "12 px cut at the right");
    cuts.bottom = 1;
    cuts.replaced = 2;
    cuts.tooLong = true;
    EXPECT_EQ(cuts.Text(), "12 px cut at the right; 1 row cut at the bottom; 2 characters stored as '?'; 32 "
                           "characters or more: the name does not read back");
}
