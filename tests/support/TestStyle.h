#pragma once
#include "labels/FontRasteriser.h"
#include "labels/Settings.h"

#include <algorithm>
#include <string>

// Saves Panelmark.ini in the current profile directory for tests that
// render: DejaVu Sans (the first face where this machine lacks it), size 11,
// the background following the text, the other keys at their defaults.
inline bool SaveTestStyle(std::string* error)
{
    const auto faces = FontRasteriser::ListFaces();
    const auto sans = std::find(faces.begin(), faces.end(), "DejaVu Sans");
    StoredSettings settings;
    settings.FontName = sans == faces.end() ? 0 : int(sans - faces.begin());
    settings.FontSize = "11";
    settings.FixedBkgdSize = false;
    return SaveStoredSettings(settings, error);
}
