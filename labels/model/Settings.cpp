/*
 * Carries the label style between three forms: keys of an ini file, StoredSettings, and the
 * LabelStyle the renderer takes. Loading runs LoadStoredSettings, then StyleOf, which needs the
 * list of installed faces to turn a stored name or index into a face; saving runs StoredOf with
 * such a list, then SaveStoredSettings. StoredSettings keeps size, adjust and width as raw text,
 * so a bad number is dealt with in StyleOf and not while reading.
 */
#include "labels/model/Settings.h"

#include "labels/render/FontRasteriser.h"
#include "platform/Profile.h"

#include <algorithm>
#include <strings.h>

namespace
{
std::string Trimmed(const std::string& text)
{
    // Text of blanks alone gives npos here and returns empty; otherwise a last non-blank character
    // surely exists. " DejaVu Sans " has begin 1 and last 11, so 11 characters are kept.
    const size_t begin = text.find_first_not_of(" \t\r\n");
    return begin == std::string::npos ? "" : text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}
} // namespace

StoredSettings LoadStoredSettings(const std::string& file)
{
    using namespace StyleSettings;
    auto text = [&](const StyleSetting& s) {
        return ReadProfileString(file, SettingsSection, s.Key, std::to_string(s.Default));
    };
    auto integer = [&](const StyleSetting& s) { return ReadProfileInt(file, SettingsSection, s.Key, s.Default); };
    StoredSettings stored;
    // Asked separately because the read below gives "0" for a missing key, which looks the same as
    // a stored index 0; ChooseFace treats the two differently.
    stored.FontNameStored = ProfileHasKey(file, SettingsSection, FontName.Key);
    const std::string fontName = text(FontName);
    // "FontName=DejaVu Sans" ends with FontName 0 and FontNameFace "DejaVu Sans"; a filled
    // FontNameFace tells ChooseFace not to use that 0 as an index.
    if (!ParseDecimalInt(fontName, stored.FontName)) {
        stored.FontName = FontName.Default;
        stored.FontNameFace = Trimmed(fontName);
    }
    stored.FontFace = Trimmed(ReadProfileString(file, SettingsSection, FontFaceKey, ""));
    stored.FontSize = text(FontSize);
    stored.FontBold = integer(FontBold) != 0;
    stored.FontAdjust = text(FontAdjust);
    stored.BkgdWidth = text(BkgdWidth);
    stored.FixedBkgdSize = integer(FixedBkgdSize) != 0;
    return stored;
}

bool SaveStoredSettings(const StoredSettings& s, std::string* error, const std::string& file)
{
    using namespace StyleSettings;
    auto text = [&](const StyleSetting& key, const std::string& value) {
        return WriteProfileString(file, SettingsSection, key.Key, value, error);
    };
    auto integer = [&](const StyleSetting& key, int value) {
        return WriteProfileInt(file, SettingsSection, key.Key, value, error);
    };
    // The && chain fixes the order of writing and ends it at the first failure; keys written
    // before that are not rolled back.
    return integer(FontName, s.FontName) && WriteProfileString(file, SettingsSection, FontFaceKey, s.FontFace, error) &&
           text(FontSize, s.FontSize) && integer(FontBold, s.FontBold ? 1 : 0) && text(FontAdjust, s.FontAdjust) &&
           text(BkgdWidth, s.BkgdWidth) && integer(FixedBkgdSize, s.FixedBkgdSize ? 1 : 0);
}

int StoredNumber(const std::string& text, const StyleSetting& setting)
{
    int value = 0;
    // For FontSize, "30" gives 24, "2" gives 4 and "abc" gives 8.
    return ParseDecimalInt(text, value) ? setting.Clamp(value) : setting.Default;
}

int FindFace(const std::vector<std::string>& faces, const std::string& name)
{
    // The first match wins when two faces differ only in case.
    const auto found = std::find_if(faces.begin(), faces.end(), [&](const std::string& face) {
        return ::strcasecmp(face.c_str(), name.c_str()) == 0;
    });
    return found != faces.end() ? int(found - faces.begin()) : -1;
}

FaceChoice ChooseFace(const StoredSettings& s, const std::vector<std::string>& faces)
{
    // A name under FontFace hides one written in FontName.
    const std::string& name = s.FontFace.empty() ? s.FontNameFace : s.FontFace;
    FaceChoice choice;
    // The condition also assigns Index; after a miss it holds -1 until one of the branches below
    // sets it again.
    if (!name.empty() && (choice.Index = FindFace(faces, name)) >= 0)
        return choice;
    // An index counts only if the key was in the file and held a number. With three faces, 2
    // selects the last one, while 3 or -1 selects none.
    if (s.FontNameStored && s.FontNameFace.empty()) {
        choice.Index = s.FontName >= 0 && size_t(s.FontName) < faces.size() ? s.FontName : -1;
    } else {
        const int found = FindFace(faces, FontRasteriser::MatchedFamily(DefaultFacePattern));
        choice.Index = found >= 0 ? found : (faces.empty() ? -1 : 0);
    }
    // A name that was found has already returned, so a name still present here is one that is not
    // installed.
    if (!name.empty())
        choice.Warning =
            std::string(SettingsFile) + " names the face \"" + name + "\", which is not installed: the labels use " +
            (choice.Index >= 0 ? "\"" + faces[size_t(choice.Index)] + "\"" : "the default face") + " instead";
    return choice;
}

LabelStyle StyleOf(const StoredSettings& s, const std::vector<std::string>& faces, std::string* warning)
{
    using namespace StyleSettings;
    LabelStyle style;
    const FaceChoice face = ChooseFace(s, faces);
    // Also assigned when there is nothing to report, which clears text left from an earlier call.
    if (warning)
        *warning = face.Warning;
    style.FontName = face.Index >= 0 ? faces[size_t(face.Index)] : "";
    style.FontSize = StoredNumber(s.FontSize, FontSize);
    style.FontBold = s.FontBold;
    style.FontAdjust = StoredNumber(s.FontAdjust, FontAdjust);
    style.FixedBkgdSize = s.FixedBkgdSize;
    style.BkgdWidth = StoredNumber(s.BkgdWidth, BkgdWidth);
    return style;
}

StoredSettings StoredOf(const LabelStyle& style, const std::vector<std::string>& faces)
{
    StoredSettings s;
    // Compares exactly, unlike FindFace, so a name in another case counts as not in the list and
    // is stored as -1 with an empty FontFace.
    const auto found = std::find(faces.begin(), faces.end(), style.FontName);
    s.FontName = style.FontName.empty() || found == faces.end() ? -1 : int(found - faces.begin());
    // Makes ChooseFace respect an index of -1 as "no face"; if this were false it would pick the
    // sans-serif face instead.
    s.FontNameStored = true;
    s.FontFace = s.FontName >= 0 ? style.FontName : "";
    s.FontSize = std::to_string(style.FontSize);
    s.FontBold = style.FontBold;
    s.FontAdjust = std::to_string(style.FontAdjust);
    s.BkgdWidth = std::to_string(style.BkgdWidth);
    s.FixedBkgdSize = style.FixedBkgdSize;
    return s;
}

std::string DescribeStyle(const LabelStyle& style)
{
    // A default LabelStyle reads "the default face 8 pt, background 256 px".
    std::string text = (style.FontName.empty() ? std::string("the default face") : style.FontName) + " " +
                       std::to_string(style.FontSize) + " pt" + (style.FontBold ? " bold" : "");
    if (style.FontAdjust != 0)
        text += ", adjust " + std::to_string(style.FontAdjust);
    // The width is named only when it is fixed, as BkgdWidth has no effect on a background that
    // follows the text.
    text += style.FixedBkgdSize ? ", background " + std::to_string(style.BkgdWidth) + " px"
                                : ", background following the text";
    return text;
}
