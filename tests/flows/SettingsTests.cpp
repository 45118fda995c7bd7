// The style settings file.
#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"
#include "platform/Profile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace
{
// The tests save and load the style settings file in a temporary profile directory and turn the
// loaded texts into a label style. A load keeps numbers as text, and StyleOf later parses and
// clamps them and settles the face from a stored name or index. Most of the weight lies on that
// face choice, because an index shifts when a font is installed while a name does not. The fixture
// redirects the profile directory before each test and puts it back afterwards, so no test sees
// another's file.
class Settings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The profile directory is state outside the fixture, so the old value must be read before
        // the next line replaces it; otherwise TearDown would restore the temporary path.
        saved_ = ProfileDirectory();
        SetProfileDirectory(dir.Path());
    }
    void TearDown() override { SetProfileDirectory(saved_); }
    TempDir dir;
    std::string saved_;
};
} // namespace

TEST_F(Settings, FirstStartGivesTheDefaults)
{
    // Nothing has been written into the new directory, so each value below comes from a default
    // and not from a file.
    const StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.FontName, 0);
    EXPECT_EQ(s.FontSize, "8");
    EXPECT_FALSE(s.FontBold);
    EXPECT_EQ(s.FontAdjust, "0");
    EXPECT_EQ(s.BkgdWidth, "256");
    EXPECT_TRUE(s.FixedBkgdSize);
}

TEST_F(Settings, RoundTripInOrderWithTextsAsTheyStand)
{
    StoredSettings s;
    // An index of -1 is written and read back unchanged; the range is not checked until a face is
    // looked up.
    s.FontName = -1;
    s.FontFace = "Some Face";
    s.FontSize = "13";
    s.FontBold = true;
    s.FontAdjust = "-4";
    s.BkgdWidth = "100";
    s.FixedBkgdSize = false;
    ASSERT_TRUE(SaveStoredSettings(s));
    // The whole file is compared as text, so the order of the keys, the section name and booleans
    // written as 1 and 0 are all part of the format held here.
    EXPECT_EQ(TempDir::ReadFile(dir.File("Panelmark.ini")),
              "[PM]\nFontName=-1\nFontFace=Some "
              "Face\nFontSize=13\nFontBold=1\nFontAdjust=-4\nBkgdWidth=100\nFixedBkgdSize=0\n");
    const StoredSettings back = LoadStoredSettings();
    EXPECT_EQ(back.FontName, -1);
    EXPECT_EQ(back.FontFace, "Some Face");
    EXPECT_EQ(back.FontSize, "13");
    EXPECT_TRUE(back.FontBold);
    EXPECT_EQ(back.FontAdjust, "-4");
    EXPECT_EQ(back.BkgdWidth, "100");
    EXPECT_FALSE(back.FixedBkgdSize);
}

TEST_F(Settings, StyleFromStoredValuesFollowsTheEditorsControls)
{
    const std::vector<std::string> faces{"Alpha", "Beta"};
    struct Case {
        const char *size, *adjust, *width;
        int wantSize, wantAdjust, wantWidth;
    };
    const Case cases[] = {
        {"13", "3", "100", 13, 3, 100},   // as stored
        {"999", "-500", "0", 24, -10, 1}, // clamped into the boxes' ranges
        {"x", "", " ", 8, 0, 256},        // not numbers: the keys' defaults
        {"4", "10", "256", 4, 10, 256},   // the ends of the ranges
    };
    for (const Case& c : cases) {
        StoredSettings s;
        // Index 1 of the two faces is "Beta". The stored flag is set by hand because these
        // settings were never loaded from a file, and an index not marked as stored may be passed
        // over for the sans-serif face.
        s.FontName = 1;
        s.FontNameStored = true;
        s.FontSize = c.size;
        s.FontAdjust = c.adjust;
        s.BkgdWidth = c.width;
        const LabelStyle style = StyleOf(s, faces);
        EXPECT_EQ(style.FontName, "Beta");
        EXPECT_EQ(style.FontSize, c.wantSize) << c.size;
        EXPECT_EQ(style.FontAdjust, c.wantAdjust) << c.adjust;
        EXPECT_EQ(style.BkgdWidth, c.wantWidth) << c.width;
        EXPECT_TRUE(style.FixedBkgdSize);
    }
    // Either side of the two-face list: -1 lies before it, 2 is the first index past its end. An
    // index without a face gives an empty name, not the nearest face.
    for (int index : {-1, 2, 99}) {
        StoredSettings s;
        s.FontName = index;
        s.FontNameStored = true;
        EXPECT_EQ(StyleOf(s, faces).FontName, "") << index;
    }
    // Three values of the wrong form: text where the index belongs is kept as a face name, 7
    // counts as true, and "no" leaves the background size fixed, as it is by default.
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontName=abc\nFontBold=7\nFixedBkgdSize=no\n");
    const StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.FontName, 0);
    EXPECT_EQ(s.FontNameFace, "abc"); // a name, not index 0
    EXPECT_TRUE(s.FontNameStored);
    EXPECT_TRUE(s.FontBold);
    EXPECT_TRUE(s.FixedBkgdSize);
}

TEST_F(Settings, WithoutAStoredFaceTheSansSerifFaceIsSelected)
{
    const std::vector<std::string> faces = FontRasteriser::ListFaces();
    ASSERT_FALSE(faces.empty());
    const StoredSettings first = LoadStoredSettings();
    EXPECT_FALSE(first.FontNameStored);
    // The expected face is asked of the font matcher instead of being spelled out, so the test
    // follows the fonts of the machine it runs on.
    const std::string family = FontRasteriser::MatchedFamily("sans-serif");
    const int index = ChooseFace(first, faces).Index;
    // Checked before the cast below, since -1 as a size_t would index far outside the list.
    ASSERT_GE(index, 0);
    EXPECT_EQ(faces[size_t(index)], family); // DejaVu Sans here, not the first face of the list

    // An index that was stored is used as it is, 0 included.
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontName=0\n");
    EXPECT_EQ(ChooseFace(LoadStoredSettings(), faces).Index, 0);
}

TEST_F(Settings, TheFaceIsFoundByItsNameAndAMissingOneIsSaid)
{
    const std::string sans = FontRasteriser::MatchedFamily("sans-serif");
    // The installed faces as a resolver sees them, before and after a face
    // sorted ahead of the others is installed.
    const std::vector<std::string> before{"Alpha", sans, "Zeta"};
    const std::vector<std::string> after{"Aaa New", "Alpha", sans, "Zeta"};
    struct Case {
        const char* what;
        const char* ini;
        const char* face;    // the face used, before and after; null: the one at the stored position
        const char* missing; // the face the warning names, or none
        const char* instead; // the face it says is used, in `before`
    };
    const Case cases[] = {
        {"index only: the position, as it always was", "FontName=2\n", nullptr, nullptr, nullptr},
        {"name installed", "FontName=0\nFontFace=Zeta\n", "Zeta", nullptr, nullptr},
        {"name in any case", "FontName=0\nFontFace=zeta\n", "Zeta", nullptr, nullptr},
        {"name missing: the position", "FontName=0\nFontFace=Gone Sans\n", nullptr, "Gone Sans", "\"Alpha\""},
        {"name missing, index outside", "FontName=9\nFontFace=Gone Sans\n", "", "Gone Sans", "the default face"},
        {"name where the index belongs", "FontName= Zeta \n", "Zeta", nullptr, nullptr},
        {"missing name where the index belongs: the sans face, not index 0", "FontName=Gone Mono\n", sans.c_str(),
         "Gone Mono", nullptr},
        {"both, disagreeing: the name wins", "FontName=0\nFontFace=Zeta\n", "Zeta", nullptr, nullptr},
        {"both names: FontFace wins", "FontName=Alpha\nFontFace=Zeta\n", "Zeta", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        TempDir::WriteFile(dir.File("Panelmark.ini"), std::string("[PM]\n") + c.ini);
        const StoredSettings stored = LoadStoredSettings();
        std::string warning;
        const std::string used = StyleOf(stored, before, &warning).FontName;
        // The same stored settings are resolved against both lists. With "FontFace=Zeta" the face
        // moves from position 2 to position 3, and the name must still find it.
        if (c.face) {
            EXPECT_EQ(used, c.face) << c.what;
            EXPECT_EQ(StyleOf(stored, after).FontName, used) << c.what << ": a font installed changed the face";
        } else {
            // Reached by the rows without an expected face, whose stored indexes are 2 and 0, so
            // the lookup stays within the three faces.
            EXPECT_EQ(used, before[size_t(stored.FontName)]) << c.what;
        }
        if (!c.missing) {
            EXPECT_EQ(warning, "") << c.what;
            continue;
        }
        EXPECT_NE(warning.find(std::string("\"") + c.missing + "\", which is not installed"), std::string::npos)
            << c.what << ": " << warning;
        // A row that names a missing face but no substitute expects the warning to quote the face
        // actually used, as the sans-serif row does.
        const std::string instead = c.instead ? c.instead : "\"" + used + "\"";
        EXPECT_NE(warning.find("use " + instead + " instead"), std::string::npos) << c.what << ": " << warning;
    }

    // A save writes the name beside the index, and the name survives a font
    // removed from ahead of it in the list.
    LabelStyle style;
    style.FontName = "Zeta";
    // In the longer list Zeta is stored with index 3, which is outside the three faces of the
    // shorter one. The later lookup can therefore succeed by name alone, and without a warning.
    ASSERT_TRUE(SaveStoredSettings(StoredOf(style, after)));
    const StoredSettings saved = LoadStoredSettings();
    EXPECT_EQ(saved.FontName, 3);
    EXPECT_EQ(saved.FontFace, "Zeta");
    std::string warning;
    EXPECT_EQ(StyleOf(saved, before, &warning).FontName, "Zeta");
    EXPECT_EQ(warning, "");
}
