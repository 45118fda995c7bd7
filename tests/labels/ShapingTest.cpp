// Text beyond Latin-1: the face that draws each character, and the order of
// right-to-left text.
#include "labels/render/FontRasteriser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace
{

const std::string Face = "DejaVu Sans";
const std::string CjkFace = "Noto Sans CJK JP";

// A 256 x 32 surface with its own bytes.
struct Scratch {
    std::array<uint8_t, 32 * 32> bytes{};
    MonoSurface surface{bytes.data(), 256, 32, 32};
    int InkCount() const
    {
        int n = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 256; ++x)
                n += surface.Pixel(x, y);
        return n;
    }
    void Add(const Scratch& other)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] |= other.bytes[i];
    }
};

// The file names, without their folders.
std::vector<std::string> Names(const std::vector<std::string>& files)
{
    std::vector<std::string> names;
    for (const std::string& file : files)
        names.push_back(file.substr(file.find_last_of('/') + 1));
    return names;
}

TEST(Shaping, ACharacterTheFaceLacksIsDrawnByTheFallbackAndOneItHasIsNot)
{
    const std::string cyrillic = "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 1"; // Камера 1
    const std::string arabic = "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 3";   // كاميرا 3
    const std::string japanese = "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9";               // カメラ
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
    EXPECT_NE(drawn.bytes, apart.bytes);
}

} // namespace
