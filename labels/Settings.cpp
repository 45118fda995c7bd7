/*
 * Moves the label style between the settings file and the renderer, keeping the spin box values as
 * text until StyleOf turns them into numbers.
 */
#include "labels/Settings.h"

#include "platform/Profile.h"

StoredSettings LoadStoredSettings()
{
    StoredSettings s;
    s.FontName = ReadProfileInt(SettingsFile, SettingsSection, "FontName", 0);
    // The defaults here serve missing keys. Text that is present but not a number passes through
    // unchanged and meets the fallback in StyleOf, so a missing FontSize ends as 8 and the text
    // "abc" as 11.
    s.FontSize = ReadProfileString(SettingsFile, SettingsSection, "FontSize", "8");
    s.FontBold = ReadProfileInt(SettingsFile, SettingsSection, "FontBold", 0) != 0;
    s.FontAdjust = ReadProfileString(SettingsFile, SettingsSection, "FontAdjust", "0");
    s.BkgdWidth = ReadProfileString(SettingsFile, SettingsSection, "BkgdWidth", "256");
    s.FixedBkgdSize = ReadProfileInt(SettingsFile, SettingsSection, "FixedBkgdSize", 1) != 0;
    return s;
}

bool SaveStoredSettings(const StoredSettings& s, std::string* error)
{
    // The chain stops at the first false: keys ahead of the failed one are already written, and
    // those after it are not attempted.
    return WriteProfileInt(SettingsFile, SettingsSection, "FontName", s.FontName, error) &&
           WriteProfileString(SettingsFile, SettingsSection, "FontSize", s.FontSize, error) &&
           WriteProfileInt(SettingsFile, SettingsSection, "FontBold", s.FontBold ? 1 : 0, error) &&
           WriteProfileString(SettingsFile, SettingsSection, "FontAdjust", s.FontAdjust, error) &&
           WriteProfileString(SettingsFile, SettingsSection, "BkgdWidth", s.BkgdWidth, error) &&
           WriteProfileInt(SettingsFile, SettingsSection, "FixedBkgdSize", s.FixedBkgdSize ? 1 : 0, error);
}

int TextAsInt(const std::string& text, int fallback)
{
    int value = 0;
    return ParseDecimalInt(text, value) ? value : fallback;
}

LabelStyle StyleOf(const StoredSettings& s, const std::vector<std::string>& faces)
{
    LabelStyle style;
    // With three faces, index 2 gives the last one, while 3 and -1 give an empty name.
    style.FontName = s.FontName >= 0 && static_cast<size_t>(s.FontName) < faces.size() ? faces[s.FontName] : "";
    style.FontSize = TextAsInt(s.FontSize, 11);
    style.FontBold = s.FontBold;
    style.FontAdjust = TextAsInt(s.FontAdjust, 0);
    style.FixedBkgdSize = s.FixedBkgdSize;
    style.BkgdWidth = TextAsInt(s.BkgdWidth, 0);
    return style;
}
