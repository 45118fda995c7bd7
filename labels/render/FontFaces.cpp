// The fontconfig side of the rasteriser: which faces are installed, and
// which file serves a face name and weight.
#include "labels/render/FontRasteriser.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace
{
// Folds byte by byte, so a multi-byte UTF-8 letter is not folded as a character. The cast matters
// because tolower is undefined for a negative char other than EOF.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
} // namespace

std::vector<std::string> FontRasteriser::ListFaces()
{
    FcInit();
    std::vector<std::string> names;
    // The argument list is variadic, so its end must be a null of pointer type; a plain 0 could be
    // passed as an int.
    FcPattern* pattern = FcPatternBuild(nullptr, FC_SCALABLE, FcTypeBool, FcTrue, static_cast<char*>(nullptr));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr));
    FcFontSet* set = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    if (set) {
        std::set<std::string> seen;
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* family = nullptr;
            // A font may carry several family names, for instance one per language; k walks them
            // until fontconfig has no more. The string belongs to the pattern, so it is copied
            // before the set is destroyed.
            for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &family) == FcResultMatch; ++k) {
                std::string name(reinterpret_cast<const char*>(family));
                if (!name.empty() && seen.insert(name).second)
                    names.push_back(name);
            }
        }
        FcFontSetDestroy(set);
    }
    if (objects)
        FcObjectSetDestroy(objects);
    if (pattern)
        FcPatternDestroy(pattern);
    // Names that differ only in case fall back to the exact comparison, which keeps their order
    // fixed: "Arial" before "arial".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = Lower(a), lb = Lower(b);
        return la != lb ? la < lb : a < b;
    });
    return names;
}

// The name is parsed as a fontconfig pattern, so ':' and '-' have a meaning in it, unlike in
// FacePattern, which adds the face as a plain string.
std::string FontRasteriser::MatchedFamily(const std::string& name)
{
    FcInit();
    std::string family;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
    if (!pattern)
        return family;
    // Both substitutions must run before FcFontMatch: first the configuration's rules, then
    // defaults for what is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* found = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8* value = nullptr;
        // The value points into the found pattern, so it has to be copied before that pattern is
        // destroyed.
        if (FcPatternGetString(found, FC_FAMILY, 0, &value) == FcResultMatch)
            family = reinterpret_cast<const char*>(value);
        FcPatternDestroy(found);
    }
    FcPatternDestroy(pattern);
    return family;
}

bool FontRasteriser::Installed(const std::string& face)
{
    // The list is read once for each rasteriser, so a face installed later is not seen.
    // binary_search needs the lowered names in order.
    if (!installedKnown_) {
        for (const std::string& name : ListFaces())
            installedLower_.push_back(Lower(name));
        std::sort(installedLower_.begin(), installedLower_.end());
        installedKnown_ = true;
    }
    return !face.empty() && std::binary_search(installedLower_.begin(), installedLower_.end(), Lower(face));
}

FcPattern* FontRasteriser::FacePattern(const std::string& face, bool bold)
{
    FcPattern* pattern = FcPatternCreate();
    if (!pattern)
        return nullptr;
    // A face that is not installed is left out, so its name cannot steer the match and
    // fontconfig's default is chosen.
    if (Installed(face))
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

FontRasteriser::Match FontRasteriser::MatchOf(FcPattern* found, bool bold)
{
    Match match;
    FcChar8* file = nullptr;
    if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch)
        match.file = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch)
        match.index = index;
    // Stays regular when the pattern has no weight, so a bold request is then emboldened.
    int weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(found, FC_WEIGHT, 0, &weight);
    // A family without a bold face gets its regular face emboldened. The
    // configuration may already have said so and raised the match's weight
    // to bold.
    FcBool synthetic = FcFalse;
    FcPatternGetBool(found, FC_EMBOLDEN, 0, &synthetic);
    // For a bold request, a match of weight 80 is emboldened and one of 200 is not, unless the
    // configuration asks for it. A regular request never is.
    match.embolden = bold && (synthetic || weight < FC_WEIGHT_DEMIBOLD);
    return match;
}

const FontRasteriser::Match& FontRasteriser::Resolve(const std::string& face, bool bold)
{
    auto key = std::make_pair(face, bold);
    auto found = matches_.find(key);
    if (found != matches_.end())
        return found->second;

    Match match;
    if (FcPattern* pattern = FacePattern(face, bold)) {
        FcResult result = FcResultNoMatch;
        if (FcPattern* found = FcFontMatch(nullptr, pattern, &result)) {
            match = MatchOf(found, bold);
            FcPatternDestroy(found);
        }
        FcPatternDestroy(pattern);
    }
    // A failed match is stored too, with an empty file name, and is not looked up again. Map
    // entries do not move, so the reference stays valid as others are added.
    return matches_.emplace(key, match).first->second;
}
