/*
 * Builds the label style a command renders with by layering command-line overrides on the stored
 * settings, and can describe the result in one line. LoadSetAndStyle reads the label-set file
 * first and resolves the style only when that succeeded. Errors from ResolveStyle come back as
 * text, which LoadSetAndStyle prints and turns into ExitBadUsage.
 */
#include "cli/Style.h"

#include "cli/Session.h"
#include "labels/FontRasteriser.h"
#include "labels/Settings.h"

#include <algorithm>
#include <ostream>
#include <strings.h>

bool ResolveStyle(const std::string& configDir, const StyleOverrides& overrides, LabelStyle& style, std::string& error)
{
    // The directory has to be set before the stored settings are loaded, or they would come from
    // the wrong place.
    UseConfigDirectory(configDir);
    const std::vector<std::string> faces = FontRasteriser::ListFaces();
    style = StyleOf(LoadStoredSettings(), faces);
    if (overrides.font) {
        const auto face = std::find_if(faces.begin(), faces.end(), [&](const std::string& f) {
            return ::strcasecmp(f.c_str(), overrides.font->c_str()) == 0;
        });
        if (face == faces.end()) {
            error = "--font \"" + *overrides.font + "\" is not an installed face (fc-list : family lists them)";
            return false;
        }
        // Takes the installed spelling, not the typed one, since the match above ignores case.
        style.FontName = *face;
    }
    if (overrides.size)
        style.FontSize = *overrides.size;
    if (overrides.bold)
        style.FontBold = *overrides.bold;
    if (overrides.adjust)
        style.FontAdjust = *overrides.adjust;
    if (overrides.fixed)
        style.FixedBkgdSize = *overrides.fixed;
    if (overrides.width)
        style.BkgdWidth = *overrides.width;
    return true;
}

std::string DescribeStyle(const LabelStyle& style)
{
    // For example, face Sans, size 20, bold, adjust -1 and a fixed width of 80 give "Sans 20 pt
    // bold, adjust -1, background 80 px"; an adjust of 0 is left out.
    std::string text = (style.FontName.empty() ? std::string("the default face") : style.FontName) + " " +
                       std::to_string(style.FontSize) + " pt" + (style.FontBold ? " bold" : "");
    if (style.FontAdjust != 0)
        text += ", adjust " + std::to_string(style.FontAdjust);
    text += style.FixedBkgdSize ? ", background " + std::to_string(style.BkgdWidth) + " px"
                                : ", background following the text";
    return text;
}

int LoadSetAndStyle(const std::string& file, const std::string& configDir, const StyleOverrides& overrides,
                    LabelSet& set, LabelStyle& style, std::ostream& err)
{
    if (const int code = LoadLabelSetFile(file, set, err))
        return code;
    std::string error;
    if (!ResolveStyle(configDir, overrides, style, error)) {
        err << ToolName << ": " << error << '\n';
        return ExitBadUsage;
    }
    return ExitSuccess;
}
