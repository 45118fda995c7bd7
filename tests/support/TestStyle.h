#pragma once
#include "labels/model/Settings.h"
#include "labels/model/Style.h"
#include "labels/render/FontRasteriser.h"

#include <algorithm>
#include <string>

// The style of the tests that render in-process: DejaVu Sans, size 11, the
// background following the text (as SaveTestStyle stores it).
inline LabelStyle TestLabelStyle()
{
    LabelStyle style;
    style.FontName = "DejaVu Sans";
    style.FontSize = 11;
    style.FixedBkgdSize = false;
    style.BkgdWidth = 0;
    return style;
}

// Saves Panelmark.ini in the current profile directory for tests that
// render: DejaVu Sans (the first face where this machine lacks it), size 11,
// the background following the text, the other keys at their defaults.
inline bool SaveTestStyle(std::string* error)
{
    const auto faces = FontRasteriser::ListFaces();
    const auto sans = std::find(faces.begin(), faces.end(), "DejaVu Sans");
    StoredSettings settings;
    settings.FontName = sans == faces.end() ? 0 : int(sans - faces.begin());
    settings.FontFace = faces.empty() ? "" : faces[size_t(settings.FontName)];
    settings.FontSize = "11";
    settings.FixedBkgdSize = false;
    return SaveStoredSettings(settings, error);
}
