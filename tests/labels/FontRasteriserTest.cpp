/*
 * Checks how FontRasteriser lists faces, chooses a font for a face, size and weight, and draws
 * text into a one-bit surface. Most expectations come from a second drawing rather than a stored
 * picture: a test draws into two Scratch buffers and compares pixels, ink counts or all bytes.
 * Font returns a reference, so the tests keep the rasteriser alive while they use the font. DejaVu
 * Sans must be installed, or the list test fails.
 */
#include "labels/render/FontRasteriser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace
{

const std::string Face = "DejaVu Sans";

// A 256 x 32 surface with its own bytes.
struct Scratch {
    // 256 pixels at eight to a byte make 32 bytes a row, and there are 32 rows. The bytes start at
    // zero, which is a surface without ink.
    std::array<uint8_t, 32 * 32> bytes{};
    // The surface draws straight into `bytes`, so a test can draw through one and compare the
    // other.
    MonoSurface surface{bytes.data(), 256, 32, 32};
    int InkCount() const
    {
        int n = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 256; ++x)
                n += surface.Pixel(x, y);
        return n;
    }
};

std::string Lower(std::string s)
{
    // The cast matters for names outside ASCII: where char is signed their bytes are negative, and
    // tolower is undefined for negative values other than EOF.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(FontRasteriser, ListsEachInstalledFamilyOnceSortedByName)
{
    const auto faces = FontRasteriser::ListFaces();
    ASSERT_FALSE(faces.empty());
    EXPECT_NE(std::find(faces.begin(), faces.end(), Face), faces.end());
    // In a sorted list equal names would be neighbours, so comparing each name with the one before
    // it covers both the order and the duplicates. The order ignores case, the test for duplicates
    // does not.
    for (size_t i = 1; i < faces.size(); ++i) {
        EXPECT_NE(faces[i - 1], faces[i]);
        EXPECT_LE(Lower(faces[i - 1]), Lower(faces[i]));
    }
}

TEST(FontRasteriser, EmHeightIsPointsAtNinetySixDotsPerInchRounded)
{
    // points * 96 / 72, rounded to the nearest: 11 gives 14.67 and so 15, 4 gives 5.33 and so 5.
    const struct {
        int points, em;
    } cases[] = {{11, 15}, {4, 5}, {8, 11}, {9, 12}, {10, 13}, {24, 32}, {12, 16}};
    for (auto c : cases)
        EXPECT_EQ(FontRasteriser::EmHeightOf(c.points), c.em) << c.points;
    // Sizes no window offers still give a usable font.
    EXPECT_EQ(FontRasteriser::EmHeightOf(0), 1);
    // The sign is dropped, so -11 is sized like 11.
    EXPECT_EQ(FontRasteriser::EmHeightOf(-11), 15);
    FontRasteriser r;
    EXPECT_EQ(r.Font(Face, 11, false).EmHeight(), 15);
}

TEST(FontRasteriser, BoldTakesTheFamilysBoldFaceOrEmboldensTheRegularOne)
{
    FontRasteriser r;
    RasterFont& regular = r.Font(Face, 11, false);
    RasterFont& bold = r.Font(Face, 11, true);
    ASSERT_TRUE(regular.Loaded());
    ASSERT_TRUE(bold.Loaded());
    // A different file and no emboldening together show that the bold face was really found.
    EXPECT_NE(regular.File(), bold.File());
    EXPECT_FALSE(bold.Emboldened());

    Scratch a, b;
    regular.Draw(a.surface, 0, 0, "Label");
    bold.Draw(b.surface, 0, 0, "Label");
    EXPECT_GT(b.InkCount(), a.InkCount());

    // DejaVu Sans Light is a family with one light face and no bold one.
    const auto faces = FontRasteriser::ListFaces();
    // The skip leaves the test here, after the checks on the real bold face have run.
    if (std::find(faces.begin(), faces.end(), "DejaVu Sans Light") == faces.end())
        GTEST_SKIP() << "no family without a bold face installed";
    RasterFont& light = r.Font("DejaVu Sans Light", 11, false);
    RasterFont& lightBold = r.Font("DejaVu Sans Light", 11, true);
    // Both weights come from the one light file, so the extra ink below can only come from the
    // emboldening.
    EXPECT_EQ(light.File(), lightBold.File());
    EXPECT_FALSE(light.Emboldened());
    EXPECT_TRUE(lightBold.Emboldened());
    Scratch c, d;
    light.Draw(c.surface, 0, 0, "Label");
    lightBold.Draw(d.surface, 0, 0, "Label");
    EXPECT_GT(d.InkCount(), c.InkCount());
}

TEST(FontRasteriser, UnknownFaceNamesGetTheDefaultFace)
{
    FontRasteriser r;
    RasterFont& fallback = r.Font("", 11, false);
    EXPECT_TRUE(fallback.Loaded());
    for (const char* name : {"No Such Face At All", "\xC3\xA9\xE2\x82\xAC"}) {
        RasterFont& font = r.Font(name, 11, false);
        // The same file as the default face shows which font was substituted; the ink check below
        // shows that it can draw.
        EXPECT_EQ(font.File(), fallback.File()) << name;
        Scratch s;
        font.Draw(s.surface, 3, 1, "In 1");
        EXPECT_GT(s.InkCount(), 0);
    }
}

TEST(FontRasteriser, WidthIsTheSumOfTheAdvances)
{
    FontRasteriser r;
    RasterFont& f = r.Font(Face, 11, false);
    EXPECT_EQ(f.TextWidth(""), 0);
    EXPECT_GT(f.TextWidth("M"), 0);
    // Holds only while no kerning or rounding across letters enters the width.
    EXPECT_EQ(f.TextWidth("MI 1"), f.TextWidth("M") + f.TextWidth("I") + f.TextWidth(" ") + f.TextWidth("1"));
}

TEST(FontRasteriser, DrawingAtAnyPositionShiftsTheSamePixelsAndCutsAtTheEdges)
{
    FontRasteriser r;
    RasterFont& f = r.Font(Face, 11, true);
    const std::string text = "WgH|";
    Scratch reference;
    // The reference stands clear of the edges so that it holds the whole text. Ink cut off here
    // would be missing from every comparison below.
    f.Draw(reference.surface, 40, 8, text);
    ASSERT_GT(reference.InkCount(), 0);

    const struct {
        int x, y;
    } positions[] = {{-3, -4}, {-30, 2}, {250, 20}, {0, 0}, {200, -17}, {-600, 0}, {300, 40}};
    for (auto p : positions) {
        Scratch s;
        f.Draw(s.surface, p.x, p.y, text);
        // Each pixel is compared with the reference pixel the shift maps it to: drawn at (-3, -4),
        // pixel (0, 0) must equal reference pixel (43, 12). Positions such as (-600, 0) map
        // outside the surface, where Pixel must give no ink.
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 256; ++x)
                ASSERT_EQ(s.surface.Pixel(x, y), reference.surface.Pixel(x - p.x + 40, y - p.y + 8))
                    << "drawn at " << p.x << "," << p.y << " pixel " << x << "," << y;
    }
}

TEST(FontRasteriser, DrawingClearsTheRestOfTheTextCell)
{
    FontRasteriser r;
    RasterFont& f = r.Font(Face, 11, false);
    Scratch clean;
    f.Draw(clean.surface, 10, 4, "Hi");
    Scratch inked;
    // Starting from full ink makes every pixel that the drawing clears visible.
    inked.surface.Fill(true);
    f.Draw(inked.surface, 10, 4, "Hi");
    const int right = 10 + f.TextWidth("Hi"), bottom = 4 + f.Ascent() + f.Descent();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 256; ++x) {
            // The cell is the text's advance wide and ascent plus descent high. Inside it the
            // drawing replaces what was there, outside it nothing may change.
            const bool inCell = x >= 10 && x < right && y >= 4 && y < bottom;
            ASSERT_EQ(inked.surface.Pixel(x, y), inCell ? clean.surface.Pixel(x, y) : true) << x << "," << y;
        }
}

TEST(FontRasteriser, DrawingDoesNotDependOnEarlierDrawing)
{
    FontRasteriser first;
    Scratch a;
    first.Font(Face, 11, false).Draw(a.surface, 5, 2, "Ag\xC3\x89");
    // Other faces, sizes and weights in between, then the same again.
    for (int size : {4, 24, 11})
        for (bool bold : {true, false}) {
            Scratch s;
            first.Font(size == 24 ? "" : Face, size, bold).Draw(s.surface, 0, 0, "Ag\xC3\x89 xyz");
        }
    Scratch b;
    // The same font is fetched again from the used rasteriser, so a size, weight or glyph left
    // over from the six drawings above would show as a difference.
    first.Font(Face, 11, false).Draw(b.surface, 5, 2, "Ag\xC3\x89");
    FontRasteriser fresh;
    Scratch c;
    fresh.Font(Face, 11, false).Draw(c.surface, 5, 2, "Ag\xC3\x89");
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.bytes, c.bytes);
}

} // namespace
