#pragma once
#include "labels/Renderer.h"

#include <string>
#include <vector>

// The label style settings file "Panelmark.ini", section "PM", as stored:
// the font as an index into the sorted list of installed faces (not a name),
// the three spin box values as the boxes' texts, the two ticks as 0 or 1.
inline constexpr const char* SettingsFile = "Panelmark.ini";
inline constexpr const char* SettingsSection = "PM";

struct StoredSettings {
    int FontName = 0;             // index in the face list; -1 or beyond it: none
    std::string FontSize = "8";   // text
    bool FontBold = false;
    std::string FontAdjust = "0"; // text
    std::string BkgdWidth = "256"; // text
    bool FixedBkgdSize = true;
};

// Reads the six keys in order; a missing file, section or key gives its
// default, an integer key that is not a number too.
StoredSettings LoadStoredSettings();

// Writes the six keys in order. Stops at the first key that cannot be
// written, with a report naming the file and the reason in `error`.
bool SaveStoredSettings(const StoredSettings& settings, std::string* error = nullptr);

// The style the renderer gets from controls holding these values: the face at
// the index (empty when none is selected), the texts as integers (11, 0 and 0
// when not numbers).
LabelStyle StyleOf(const StoredSettings& settings, const std::vector<std::string>& faces);

// A spin box text as the renderer takes it: the integer, or `fallback`.
int TextAsInt(const std::string& text, int fallback);
