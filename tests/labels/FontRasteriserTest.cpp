/*
 * These tests check text drawing by comparing pictures that the rasteriser draws itself, so no
 * reference images are stored. Text goes through a font or a shaped line onto a one-bit Scratch
 * surface, and the test then compares whole byte arrays, single pixels or the amount of ink. The
 * first tests cover the font list, sizes, bold, widths and placing; the later ones cover fallback
 * faces, right-to-left order and Arabic joining. Exact file names and faces are expected, so the
 * results depend on the fonts installed on the machine.
 */
#include "labels/render/FontRasteriser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace
{

// The shaping tests expect this face to have Cyrillic, Arabic and Hebrew letters but no Japanese
// ones; another face here would change which file draws each text.
const std::string Face = "DejaVu Sans";
const std::string CjkFace = "Noto Sans CJK JP";

// A 256 x 32 surface with its own bytes.
struct Scratch {
    // One bit a pixel: 256 pixels take 32 bytes a row, and there are 32 rows.
    std::array<uint8_t, 32 * 32> bytes{};
    // The surface draws into this object's own bytes. Of a Scratch that a function returns, read
    // only the bytes, as its surface may still refer to the object it was copied from.
    MonoSurface surface{bytes.data(), 256, 32, 32};
    int InkCount() const
    {
        int n = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 256; ++x)
                n += surface.Pixel(x, y);
        return n;
    }
    // Joins the ink of both pictures with OR, so neither clears what the other has set.
    void Add(const Scratch& other)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] |= other.bytes[i];
    }
};

std::string Lower(std::string s)
{
    // The cast matters for UTF-8 names: a negative char passed to tolower is undefined behaviour.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(FontRasteriser, ListsEachInstalledFamilyOnceSortedByName)
{
    const auto faces = FontRasteriser::ListFaces();
    ASSERT_FALSE(faces.empty());
    EXPECT_NE(std::find(faces.begin(), faces.end(), Face), faces.end());
    // The order ignores case, so two families that differ only in case may stand side by side; the
    // same spelling twice in a row may not.
    for (size_t i = 1; i < faces.size(); ++i) {
        EXPECT_NE(faces[i - 1], faces[i]);
        EXPECT_LE(Lower(faces[i - 1]), Lower(faces[i]));
    }
}

TEST(FontRasteriser, EmHeightIsPointsAtNinetySixDotsPerInchRounded)
{
    // Points times 96 / 72, to the nearest whole: 11 gives 14.67 and so 15, while 10 gives 13.33
    // and so 13.
    const struct {
        int points, em;
    } cases[] = {{11, 15}, {4, 5}, {8, 11}, {9, 12}, {10, 13}, {24, 32}, {12, 16}};
    for (auto c : cases)
        EXPECT_EQ(FontRasteriser::EmHeightOf(c.points), c.em) << c.points;
    // Sizes no window offers still give a usable font.
    EXPECT_EQ(FontRasteriser::EmHeightOf(0), 1);
    // The sign is dropped, so -11 gives the same height as 11; zero is raised to 1.
    EXPECT_EQ(FontRasteriser::EmHeightOf(-11), 15);
    FontRasteriser r;
    EXPECT_EQ(r.Font(Face, 11, false).EmHeight(), 15);
}

TEST(FontRasteriser, BoldTakesTheFamilysBoldFaceOrEmboldensTheRegularOne)
{
    FontRasteriser r;
    // The reference is used again after the bold font has been asked for, so a later call to Font
    // must leave earlier references valid.
    RasterFont& regular = r.Font(Face, 11, false);
    RasterFont& bold = r.Font(Face, 11, true);
    ASSERT_TRUE(regular.Loaded());
    ASSERT_TRUE(bold.Loaded());
    EXPECT_NE(regular.File(), bold.File());
    EXPECT_FALSE(bold.Emboldened());

    Scratch a, b;
    regular.Draw(a.surface, 0, 0, "Label");
    bold.Draw(b.surface, 0, 0, "Label");
    EXPECT_GT(b.InkCount(), a.InkCount());

    // DejaVu Sans Light is a family with one light face and no bold one.
    const auto faces = FontRasteriser::ListFaces();
    // The skip leaves the test at this point, but the checks on the real bold face above have
    // already run.
    if (std::find(faces.begin(), faces.end(), "DejaVu Sans Light") == faces.end())
        GTEST_SKIP() << "no family without a bold face installed";
    RasterFont& light = r.Font("DejaVu Sans Light", 11, false);
    RasterFont& lightBold = r.Font("DejaVu Sans Light", 11, true);
    // The same file serves both weights, so the extra ink can come only from the emboldening.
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
    // Each character is measured alone, so the sum holds only while no pair is kerned and each
    // advance is a whole number of pixels. The space counts with its own advance.
    EXPECT_EQ(f.TextWidth("MI 1"), f.TextWidth("M") + f.TextWidth("I") + f.TextWidth(" ") + f.TextWidth("1"));
}

TEST(FontRasteriser, DrawingAtAnyPositionShiftsTheSamePixelsAndCutsAtTheEdges)
{
    FontRasteriser r;
    RasterFont& f = r.Font(Face, 11, true);
    const std::string text = "WgH|";
    // Drawn far enough inside the surface that nothing is cut; the other positions are compared
    // with this whole picture.
    Scratch reference;
    f.Draw(reference.surface, 40, 8, text);
    ASSERT_GT(reference.InkCount(), 0);

    const struct {
        int x, y;
    } positions[] = {{-3, -4}, {-30, 2}, {250, 20}, {0, 0}, {200, -17}, {-600, 0}, {300, 40}};
    for (auto p : positions) {
        Scratch s;
        f.Draw(s.surface, p.x, p.y, text);
        // Each pixel is traced back to the reference: drawn at -3,-4, pixel 0,0 must equal
        // reference pixel 43,12. Many of these lie outside the reference surface, for instance x
        // from 640 for the text at -600, so Pixel has to answer unset there.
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
    // On a surface full of ink, a cleared pixel shows as well as a set one. Inside the cell, text
    // width by ascent plus descent, the result must match the drawing on an empty surface; outside
    // it the ink must stay.
    inked.surface.Fill(true);
    f.Draw(inked.surface, 10, 4, "Hi");
    const int right = 10 + f.TextWidth("Hi"), bottom = 4 + f.Ascent() + f.Descent();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 256; ++x) {
            const bool inCell = x >= 10 && x < right && y >= 4 && y < bottom;
            ASSERT_EQ(inked.surface.Pixel(x, y), inCell ? clean.surface.Pixel(x, y) : true) << x << "," << y;
        }
}

TEST(FontRasteriser, DrawingDoesNotDependOnEarlierDrawing)
{
    // One rasteriser is kept throughout, so anything it retains from the six drawings in between
    // would show in the second picture. The fresh one shows that the first picture did not depend
    // on its history either.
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
    first.Font(Face, 11, false).Draw(b.surface, 5, 2, "Ag\xC3\x89");
    FontRasteriser fresh;
    Scratch c;
    fresh.Font(Face, 11, false).Draw(c.surface, 5, 2, "Ag\xC3\x89");
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.bytes, c.bytes);
}

// Text beyond Latin-1: the face that draws each character, and the order of
// right-to-left text.

// The file names, without their folders.
std::vector<std::string> Names(const std::vector<std::string>& files)
{
    std::vector<std::string> names;
    // A name without a slash is kept whole: find_last_of gives npos, and npos + 1 wraps to 0.
    for (const std::string& file : files)
        names.push_back(file.substr(file.find_last_of('/') + 1));
    return names;
}

TEST(Shaping, ACharacterTheFaceLacksIsDrawnByTheFallbackAndOneItHasIsNot)
{
    const std::string cyrillic = "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 1"; // Камера 1
    const std::string arabic = "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 3";   // كاميرا 3
    const std::string japanese = "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9";               // カメラ
    // Neighbouring characters from one file give one entry: "Cam " and three kana are seven
    // characters but two files.
    const struct {
        const char* what;
        std::string face, text;
        bool bold;
        std::vector<std::string> files; // the files that draw it, in the text's order
    } cases[] = {
        {"Cyrillic in a face that has it", Face, cyrillic, false, {"DejaVuSans.ttf"}},
        {"Arabic in a face that has it", Face, arabic, false, {"DejaVuSans.ttf"}},
        {"Japanese in a face without it", Face, japanese, false, {"NotoSansCJK-Regular.ttc"}},
        {"Latin and Japanese: each in its face",
         Face,
         "Cam " + japanese,
         false,
         {"DejaVuSans.ttf", "NotoSansCJK-Regular.ttc"}},
        {"bold: the fallback's bold face", Face, japanese, true, {"NotoSansCJK-Bold.ttc"}},
        {"Japanese in a face that has it", CjkFace, japanese, false, {"NotoSansCJK-Regular.ttc"}},
        {"Arabic in a face without it", CjkFace, "\xD9\x83\xD8\xA7", false, {"DejaVuSans.ttf"}},
    };
    FontRasteriser r;
    for (const auto& c : cases) {
        const TextLine line = r.Shape(c.face, 11, c.bold, c.text);
        EXPECT_EQ(Names(line.Files()), c.files) << c.what;
        EXPECT_TRUE(line.Undrawn().empty()) << c.what;
        Scratch s;
        line.Draw(s.surface, 2, 2);
        EXPECT_GT(s.InkCount(), 20) << c.what;
        EXPECT_GT(line.Width(), 0) << c.what;
        // The cell is the label's face's, whatever face draws the glyphs.
        EXPECT_EQ(line.Ascent(), r.Font(c.face, 11, c.bold).Ascent()) << c.what;
    }

    // A character that no face has: the face's missing glyph, and said.
    const TextLine none = r.Shape(Face, 11, false, "A\xF4\x8F\xBF\xBD");
    EXPECT_EQ(none.Undrawn(), U"\U0010FFFD");
    EXPECT_EQ(Names(none.Files()), std::vector<std::string>{"DejaVuSans.ttf"});
}

TEST(Shaping, AFallbackGlyphIsTheFallbackFacesOwn)
{
    // カ drawn for a face without it is the glyph the CJK face draws, on the
    // label face's baseline.
    FontRasteriser r;
    const std::string ka = "\xE3\x82\xAB";
    Scratch fallback, own;
    r.Shape(Face, 11, false, ka).Draw(fallback.surface, 10, 8);
    // Text is placed by the top of its cell, so faces with different ascents need different tops
    // for one baseline. If the ascents were 14 and 17, the shift would be -3, and both baselines
    // would fall on row 22: 8 + 14 and 5 + 17.
    const int shift = r.Font(Face, 11, false).Ascent() - r.Font(CjkFace, 11, false).Ascent();
    r.Shape(CjkFace, 11, false, ka).Draw(own.surface, 10, 8 + shift);
    EXPECT_GT(own.InkCount(), 20);
    EXPECT_EQ(fallback.bytes, own.bytes);
}

// A text drawn as its pieces side by side from the left, in the order given.
Scratch Pieces(FontRasteriser& r, const std::vector<std::string>& pieces)
{
    Scratch all;
    int x = 0;
    for (const std::string& piece : pieces) {
        // Each piece gets its own surface because drawing clears the text cell, which would wipe
        // ink that a neighbour hangs over the edge.
        Scratch one;
        const TextLine line = r.Shape(Face, 11, false, piece);
        line.Draw(one.surface, x, 0);
        all.Add(one);
        x += line.Width();
    }
    return all;
}

TEST(Shaping, RightToLeftTextIsDrawnFromTheRight)
{
    const std::string alef = "\xD7\x90", bet = "\xD7\x91", gimel = "\xD7\x92";
    // Hebrew letters do not join, so each can be drawn alone and set in place. In the last two
    // cases the line runs left to right: " Go" stays to the right of the Hebrew, while a 7 counts
    // as part of the Hebrew run and moves to its left with the space.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> visual; // from the left
    } cases[] = {
        {"Hebrew letters", alef + bet + gimel, {gimel, bet, alef}},
        {"digits keep their order in right-to-left text", alef + bet + " 12", {"12", " ", bet, alef}},
        {"Hebrew inside Latin", "Cam " + alef + bet + " Go", {"Cam ", bet, alef, " Go"}},
        {"a number after Hebrew goes with it", "Cam " + alef + bet + " 7", {"Cam ", "7", " ", bet, alef}},
    };
    FontRasteriser r;
    for (const auto& c : cases) {
        Scratch drawn;
        r.Shape(Face, 11, false, c.text).Draw(drawn.surface, 0, 0);
        EXPECT_GT(drawn.InkCount(), 20) << c.what;
        EXPECT_EQ(drawn.bytes, Pieces(r, c.visual).bytes) << c.what;
    }
}

TEST(Shaping, ArabicLettersAreJoinedAndRightToLeft)
{
    // كاميرا as its joined forms (the presentation forms of the letters as
    // they join) from the left: alef alone, reh final, yeh medial, meem
    // initial, alef final, kaf initial; held left to right by an override.
    const std::string word = "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7";
    // Alef and reh do not join to the letter after them, so the word falls into three groups:
    // kaf-alef, meem-yeh-reh and a lone alef. Without the override these forms, themselves
    // right-to-left characters, would be reordered.
    const std::string joinedFromTheLeft = "\xE2\x80\xAD"             // LEFT-TO-RIGHT OVERRIDE
                                          "\xEF\xBA\x8D\xEF\xBA\xAE" // alef isolated, reh final
                                          "\xEF\xBB\xB4\xEF\xBB\xA3" // yeh medial, meem initial
                                          "\xEF\xBA\x8E\xEF\xBB\x9B" // alef final, kaf initial
                                          "\xE2\x80\xAC";            // POP DIRECTIONAL FORMATTING
    FontRasteriser r;
    Scratch drawn, joined, apart;
    r.Shape(Face, 11, false, word).Draw(drawn.surface, 0, 0);
    r.Shape(Face, 11, false, joinedFromTheLeft).Draw(joined.surface, 0, 0);
    EXPECT_GT(drawn.InkCount(), 20);
    EXPECT_EQ(drawn.bytes, joined.bytes);
    // Not the letters' own forms side by side.
    r.Shape(Face, 11, false,
            "\xE2\x80\xAE\xD9\x83\xE2\x80\x8C\xD8\xA7\xE2\x80\x8C\xD9\x85\xE2\x80\x8C\xD9\x8A\xE2\x80"
            "\x8C\xD8\xB1\xE2\x80\x8C\xD8\xA7\xE2\x80\xAC")
        .Draw(apart.surface, 0, 0);
    // A zero-width non-joiner stands between the letters here and the override keeps them right to
    // left, so the two pictures differ by the joining and not by the order.
    EXPECT_NE(drawn.bytes, apart.bytes);
}

} // namespace
