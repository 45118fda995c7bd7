// The style settings file.
#include "labels/Settings.h"
#include "platform/Profile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {
class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    s.FontName = -1;
    s.FontSize = "13";
    s.FontBold = true;
    s.FontAdjust = "-4";
    s.BkgdWidth = "100";
    s.FixedBkgdSize = false;
    ASSERT_TRUE(SaveStoredSettings(s));
    EXPECT_EQ(TempDir::ReadFile(dir.File("Panelmark.ini")),
              "[PM]\nFontName=-1\nFontSize=13\nFontBold=1\nFontAdjust=-4\nBkgdWidth=100\nFixedBkgdSize=0\n");
    const StoredSettings back = LoadStoredSettings();
    EXPECT_EQ(back.FontName, -1);
    EXPECT_EQ(back.FontSize, "13");
    EXPECT_TRUE(back.FontBold);
    EXPECT_EQ(back.FontAdjust, "-4");
    EXPECT_EQ(back.BkgdWidth, "100");
    EXPECT_FALSE(back.FixedBkgdSize);
}

TEST_F(Settings, StyleFromStoredValues)
{
    const std::vector<std::string> faces{"Alpha", "Beta"};
    StoredSettings s;
    s.FontName = 1;
    s.FontSize = "x";
    s.FontAdjust = "3";
    s.BkgdWidth = "";
    LabelStyle style = StyleOf(s, faces);
    EXPECT_EQ(style.FontName, "Beta");
    EXPECT_EQ(style.FontSize, 11);
    EXPECT_EQ(style.FontAdjust, 3);
    EXPECT_EQ(style.BkgdWidth, 0);
    EXPECT_TRUE(style.FixedBkgdSize);
    for (int index : {-1, 2, 99})
        EXPECT_EQ(StyleOf(StoredSettings{index}, faces).FontName, "") << index;
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontName=abc\nFontBold=7\nFixedBkgdSize=no\n");
    s = LoadStoredSettings();
    EXPECT_EQ(s.FontName, 0);
    EXPECT_TRUE(s.FontBold);
    EXPECT_TRUE(s.FixedBkgdSize);
}
