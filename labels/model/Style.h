#pragma once
#include <algorithm>
#include <array>
#include <string>

// One style setting as the settings file "Panelmark.ini" stores it: its key,
// the value a missing or unreadable key gives, and the range of the control.
struct StyleSetting {
    const char* Key;
    int Default;
    int Min;
    int Max;

    int Clamp(int value) const { return std::clamp(value, Min, Max); }
};

// In the order the settings file is read and written. FontName is stored as
// an index into the sorted list of installed faces (-1: none); the face's
// name goes beside it under FontFaceKey.
namespace StyleSettings
{
inline constexpr StyleSetting FontName{"FontName", 0, -1, 1 << 20};
inline constexpr StyleSetting FontSize{"FontSize", 8, 4, 24};
inline constexpr StyleSetting FontBold{"FontBold", 0, 0, 1};
inline constexpr StyleSetting FontAdjust{"FontAdjust", 0, -10, 10};
inline constexpr StyleSetting BkgdWidth{"BkgdWidth", 256, 1, 256};
inline constexpr StyleSetting FixedBkgdSize{"FixedBkgdSize", 1, 0, 1};
inline constexpr std::array<const StyleSetting*, 6> All{&FontName,   &FontSize,  &FontBold,
                                                        &FontAdjust, &BkgdWidth, &FixedBkgdSize};
// The face's name, written beside FontName on every save: the name is what
// a load goes by, the index only when the name is missing or not installed.
inline constexpr const char* FontFaceKey = "FontFace";
} // namespace StyleSettings

// The style every label is rendered with. The renderer takes the values as
// they are, without clamping; the ranges above are what the editor's boxes,
// the tool's options and the server accept, and a style nobody set is the
// settings file's defaults (with no face: the renderer's default face).
struct LabelStyle {
    std::string FontName;                           // face name; one that is not installed gets the default face
    int FontSize = StyleSettings::FontSize.Default; // points
    bool FontBold = StyleSettings::FontBold.Default != 0;
    int FontAdjust = StyleSettings::FontAdjust.Default; // pixels added to the text's vertical position
    // Background width BkgdWidth (pixels) instead of following the text.
    bool FixedBkgdSize = StyleSettings::FixedBkgdSize.Default != 0;
    int BkgdWidth = StyleSettings::BkgdWidth.Default;

    bool operator==(const LabelStyle&) const = default;
};

// The face a first start selects when the settings file names none.
inline constexpr const char* DefaultFacePattern = "sans-serif";

// One line describing a style, for reports: "DejaVu Sans 11 pt bold, adjust
// -1, background 256 px".
std::string DescribeStyle(const LabelStyle& style);
