#pragma once
#include "labels/model/Style.h"

#include <string>
#include <vector>

// The label style settings file "Panelmark.ini", section "PM", as stored:
// the font as an index into the sorted list of installed faces and, beside
// it, as the face's name, the three spin box values as the boxes' texts, the
// two ticks as 0 or 1.
inline constexpr const char* SettingsFile = "Panelmark.ini";
inline constexpr const char* SettingsSection = "PM";

struct StoredSettings {
    int FontName = 0;              // index in the face list; -1 or beyond it: none
    bool FontNameStored = false;   // the file holds the key
    std::string FontNameFace;      // a face's name written where the index belongs ("FontName=DejaVu Sans")
    std::string FontFace;          // the face's name ("FontFace"); empty: none stored
    std::string FontSize = "8";    // text
    bool FontBold = false;         //
    std::string FontAdjust = "0";  // text
    std::string BkgdWidth = "256"; // text
    bool FixedBkgdSize = true;     //
};

// Reads the keys in order; a missing file, section or key gives its
// default, an integer key that is not a number too (but a FontName that is
// not a number is kept as a face's name). `file`: another file of the
// profile directory in the same form (a switcher's style of its own).
StoredSettings LoadStoredSettings(const std::string& file = SettingsFile);

// Writes the keys in order, FontFace after FontName (empty when no face). Stops at the first key that cannot be
// written, with a report naming the file and the reason in `error`.
bool SaveStoredSettings(const StoredSettings& settings, std::string* error = nullptr,
                        const std::string& file = SettingsFile);

// The face the stored values select in `faces`, and what an operator is told
// when it is not the one the file names.
struct FaceChoice {
    int Index = -1;      // in `faces`; -1 for none
    std::string Warning; // empty unless the file names a face that is not installed
};

// The face that the stored values select: the face named by "FontFace" (or
// by a name written in "FontName") when it is installed; else the index in
// "FontName" (none when it is outside the list), with a warning when a name
// was not found. A file without an index selects the face that fontconfig
// gives for "sans-serif" (index 0 when that is not in the list).
FaceChoice ChooseFace(const StoredSettings& settings, const std::vector<std::string>& faces);

// The style that the stored values give, read as the editor's controls read
// them: each number clamped into its control's range, a text that is not a
// number its key's default, the face ChooseFace selects; its warning, if
// any, goes to `warning`.
LabelStyle StyleOf(const StoredSettings& settings, const std::vector<std::string>& faces,
                   std::string* warning = nullptr);

// The index in `faces` of the face named `name`, in any case; -1 when it is
// not there.
int FindFace(const std::vector<std::string>& faces, const std::string& name);

// The stored form of a style: the face's index in `faces` (-1 when it is not
// there) and its name, the numbers as text.
StoredSettings StoredOf(const LabelStyle& style, const std::vector<std::string>& faces);

// A stored number as its control takes it: clamped into the range, or the
// key's default when the text is not a number.
int StoredNumber(const std::string& text, const StyleSetting& setting);
