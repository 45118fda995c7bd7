#pragma once
#include "labels/model/Style.h"

#include <string>
#include <vector>

// The label style settings file "Panelmark.ini", section "PM", as stored:
// the font as an index into the sorted list of installed faces (not a name),
// the three spin box values as the boxes' texts, the two ticks as 0 or 1.
inline constexpr const char* SettingsFile = "Panelmark.ini";
inline constexpr const char* SettingsSection = "PM";

struct StoredSettings {
    int FontName = 0;              // index in the face list; -1 or beyond it: none
    bool FontNameStored = false;   // the file holds the key
    std::string FontSize = "8";    // text
    bool FontBold = false;         //
    std::string FontAdjust = "0";  // text
    std::string BkgdWidth = "256"; // text
    bool FixedBkgdSize = true;     //
};

// Reads the six keys in order; a missing file, section or key gives its
// default, an integer key that is not a number too.
StoredSettings LoadStoredSettings();

// Writes the six keys in order. Stops at the first key that cannot be
// written, with a report naming the file and the reason in `error`.
bool SaveStoredSettings(const StoredSettings& settings, std::string* error = nullptr);

// The style that the stored values give, read as the editor's controls read
// them: each number clamped into its control's range, a text that is not a
// number its key's default, the face at the stored index (none when the index
// is outside the list). A file without "FontName" selects the face that
// fontconfig gives for "sans-serif" (index 0 when that is not in the list).
LabelStyle StyleOf(const StoredSettings& settings, const std::vector<std::string>& faces);

// The index in `faces` of the face named `name`, in any case; -1 when it is
// not there.
int FindFace(const std::vector<std::string>& faces, const std::string& name);

// The index a stored "FontName" selects in `faces` (-1 for none), with the
// first-start rule above.
int FaceIndexOf(const StoredSettings& settings, const std::vector<std::string>& faces);

// The stored form of a style: the face's index in `faces` (-1 when it is not
// there), the numbers as text.
StoredSettings StoredOf(const LabelStyle& style, const std::vector<std::string>& faces);

// A stored number as its control takes it: clamped into the range, or the
// key's default when the text is not a number.
int StoredNumber(const std::string& text, const StyleSetting& setting);
