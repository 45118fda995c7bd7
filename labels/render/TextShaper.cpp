// Text beyond Latin-1: the bidirectional runs (FriBidi), the face that draws
// each character (the label's face, else fontconfig's fallback for it), each
// run shaped (HarfBuzz), and the glyphs placed in visual order.
#include "labels/render/FontRasteriser.h"

#include "labels/model/LabelCharacters.h"

#include <fontconfig/fontconfig.h>
#include <fribidi/fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <harfbuzz/hb-ft.h>
#include <harfbuzz/hb.h>

#include <algorithm>
#include <unordered_map>

namespace
{

// Texts shaped are kept for the renderer's next calls (a label is laid out,
// measured and drawn from the same text); past this many, all are forgotten.
constexpr size_t MaxShapedTexts = 512;
// fontconfig's fallback faces asked for one face and weight: enough to reach
// a face for any script the system has, without keeping every face.
constexpr size_t MaxFallbackFaces = 64;
// Characters whose fallback face is kept, for one face and weight; past this
// many (texts from anywhere may hold any), all are forgotten.
constexpr size_t MaxChosenCharacters = 65536;

// A character drawn with the one before it, in its face: a combining mark, a
// joiner, a variation selector.
bool FollowsItsBase(hb_unicode_funcs_t* unicode, char32_t cp)
{
    switch (hb_unicode_general_category(unicode, cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT: return true;
    default: return false;
    }
}

bool ScriptOfItsOwn(hb_script_t script)
{
    return script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN;
}

// A position of 26.6 pixels rounded to the nearest pixel.
int Pixels(int64_t units)
{
    return int((units + 32) >> 6);
}

} // namespace

struct FontRasteriser::Shaping {
    struct Fallback {
        Match match;
        FcCharSet* characters = nullptr;
    };
    struct FallbackList {
        std::vector<Fallback> faces;
        std::unordered_map<char32_t, int> chosen; // index into faces, -1: none has it
    };

    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    hb_buffer_t* buffer = hb_buffer_create();
    std::map<std::pair<std::string, bool>, FallbackList> fallbacks;
    std::unordered_map<const RasterFont*, hb_font_t*> hbFonts;
    std::unordered_map<std::string, std::shared_ptr<const ShapedText>> shaped;

    ~Shaping()
    {
        for (auto& [key, list] : fallbacks)
            for (Fallback& face : list.faces)
                FcCharSetDestroy(face.characters);
        for (auto& [font, hb] : hbFonts)
            hb_font_destroy(hb);
        hb_buffer_destroy(buffer);
    }

    hb_font_t* HbFont(RasterFont& font)
    {
        auto found = hbFonts.find(&font);
        if (found != hbFonts.end())
            return found->second;
        hb_font_t* hb = hb_ft_font_create_referenced(font.Face());
        // Advances as the glyphs are drawn: hinted for monochrome.
        hb_ft_font_set_load_flags(hb, FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO);
        return hbFonts.emplace(&font, hb).first->second;
    }
};

void FontRasteriser::ShapingDeleter::operator()(Shaping* shaping) const
{
    delete shaping;
}

RasterFont* FontRasteriser::FallbackFor(const std::string& face, bool bold, int em, char32_t cp)
{
    auto [entry, added] = shaping_->fallbacks.try_emplace(std::make_pair(face, bold));
    Shaping::FallbackList& list = entry->second;
    if (added) {
        if (FcPattern* pattern = FacePattern(face, bold)) {
            FcResult result = FcResultNoMatch;
            // Trimmed: a face that adds no character to those before it is left out.
            if (FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result)) {
                for (int i = 0; i < set->nfont && list.faces.size() < MaxFallbackFaces; ++i) {
                    FcCharSet* characters = nullptr;
                    if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &characters) != FcResultMatch)
                        continue;
                    FcPattern* prepared = FcFontRenderPrepare(nullptr, pattern, set->fonts[i]);
                    if (!prepared)
                        continue;
                    Shaping::Fallback fallback;
                    fallback.match = MatchOf(prepared, bold); // emboldened as the label's face would be
                    FcPatternDestroy(prepared);
                    if (fallback.match.file.empty())
                        continue;
                    fallback.characters = FcCharSetCopy(characters);
                    list.faces.push_back(std::move(fallback));
                }
                FcFontSetDestroy(set);
            }
            FcPatternDestroy(pattern);
        }
    }
    if (list.chosen.size() >= MaxChosenCharacters)
        list.chosen.clear();
    auto [chosen, fresh] = list.chosen.try_emplace(cp, -1);
    if (fresh) {
        for (size_t i = 0; i < list.faces.size(); ++i) {
            if (!FcCharSetHasChar(list.faces[i].characters, FcChar32(cp)))
                continue;
            if (FontOfFile(list.faces[i].match, em).HasGlyph(cp)) {
                chosen->second = int(i);
                break;
            }
        }
    }
    return chosen->second < 0 ? nullptr : &FontOfFile(list.faces[size_t(chosen->second)].match, em);
}

TextLine FontRasteriser::Shape(const std::string& face, int points, bool bold, const std::string& utf8)
{
    RasterFont& font = Font(face, points, bold);
    if (!shaping_)
        shaping_.reset(new Shaping);
    std::string key = face;
    key += '\0';
    key += std::to_string(points);
    key += bold ? "b" : "r";
    key += '\0';
    key += utf8;
    if (auto found = shaping_->shaped.find(key); found != shaping_->shaped.end())
        return TextLine(font, found->second);

    auto shaped = std::make_shared<ShapedText>();
    std::vector<FriBidiChar> codes;
    for (size_t i = 0; i < utf8.size();)
        codes.push_back(FriBidiChar(NextCharacter(utf8, i, U'?'))); // as the name record holds a malformed byte
    const auto n = FriBidiStrIndex(codes.size());

    // The embedding level of every character: odd is right to left. The
    // paragraph's direction is that of its first strong character.
    std::vector<FriBidiCharType> types(codes.size());
    std::vector<FriBidiBracketType> brackets(codes.size());
    std::vector<FriBidiLevel> levels(codes.size(), 0);
    if (n > 0) {
        fribidi_get_bidi_types(codes.data(), n, types.data());
        fribidi_get_bracket_types(codes.data(), n, types.data(), brackets.data());
        FriBidiParType direction = FRIBIDI_PAR_ON;
        if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction, levels.data()) == 0)
            std::fill(levels.begin(), levels.end(), FriBidiLevel(0));
    }

    // The script of every character: a character common to scripts (a space,
    // a digit, a mark) takes that of the one before it, at the start that of
    // the first after it.
    std::vector<hb_script_t> scripts(codes.size(), HB_SCRIPT_COMMON);
    hb_script_t last = HB_SCRIPT_COMMON;
    for (size_t i = 0; i < codes.size(); ++i) {
        const hb_script_t own = hb_unicode_script(shaping_->unicode, codes[i]);
        last = ScriptOfItsOwn(own) ? own : last;
        scripts[i] = last;
    }
    for (size_t i = codes.size(); i-- > 0;)
        if (!ScriptOfItsOwn(scripts[i]))
            scripts[i] = i + 1 < codes.size() ? scripts[i + 1] : HB_SCRIPT_COMMON;

    // The face of every character.
    const int em = font.EmHeight();
    std::vector<RasterFont*> faces(codes.size(), &font);
    for (size_t i = 0; i < codes.size(); ++i) {
        const char32_t cp = codes[i];
        // HarfBuzz hides a joiner or a direction mark whatever the face.
        const bool format = hb_unicode_general_category(shaping_->unicode, cp) == HB_UNICODE_GENERAL_CATEGORY_FORMAT;
        if (i > 0 && FollowsItsBase(shaping_->unicode, cp) && (format || faces[i - 1]->HasGlyph(cp))) {
            faces[i] = faces[i - 1];
            continue;
        }
        if (format || font.HasGlyph(cp))
            continue;
        if (RasterFont* fallback = FallbackFor(face, bold, em, cp))
            faces[i] = fallback;
        else if (shaped->undrawn.find(cp) == std::u32string::npos)
            shaped->undrawn += cp;
    }

    // Runs of one level, script and face, in logical order.
    struct Run {
        size_t start, length;
        FriBidiLevel level;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (!runs.empty() && runs.back().level == levels[i] && scripts[runs.back().start] == scripts[i] &&
            faces[runs.back().start] == faces[i])
            ++runs.back().length;
        else
            runs.push_back({i, 1, levels[i]});
    }
    // In visual order: from the highest level down to the lowest odd one,
    // every sequence of runs at that level or above reversed.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    FriBidiLevel highest = 0, lowestOdd = 127;
    for (const Run& run : runs) {
        highest = std::max(highest, run.level);
        if (run.level % 2)
            lowestOdd = std::min(lowestOdd, run.level);
    }
    for (int level = highest; level >= lowestOdd && level > 0; --level)
        for (size_t i = 0; i < order.size();) {
            if (runs[order[i]].level < level) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < order.size() && runs[order[end]].level >= level)
                ++end;
            std::reverse(order.begin() + long(i), order.begin() + long(end));
            i = end;
        }

    // Each run shaped, its glyphs (in visual order already) placed after the
    // runs to its left.
    static hb_language_t const language = hb_language_from_string("und", -1);
    int64_t pen = 0; // 26.6 pixels
    for (size_t r : order) {
        const Run& run = runs[r];
        RasterFont& runFont = *faces[run.start];
        if (!runFont.Face())
            continue;
        hb_buffer_t* buffer = shaping_->buffer;
        hb_buffer_reset(buffer);
        // The whole text as context, so that letters join across a change of face.
        hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(codes.data()), int(codes.size()),
                                 unsigned(run.start), int(run.length));
        hb_buffer_set_direction(buffer, run.level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, scripts[run.start]);
        hb_buffer_set_language(buffer, language);
        hb_shape(shaping_->HbFont(runFont), buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
        for (unsigned g = 0; g < count; ++g) {
            const RasterFont::Glyph& glyph = runFont.GlyphAt(infos[g].codepoint);
            shaped->glyphs.push_back({&glyph, Pixels(pen + positions[g].x_offset), -Pixels(positions[g].y_offset)});
            pen += positions[g].x_advance + (positions[g].x_advance != 0 ? int64_t(glyph.emboldened) * 64 : 0);
        }
        if (std::find(shaped->files.begin(), shaped->files.end(), runFont.File()) == shaped->files.end())
            shaped->files.push_back(runFont.File());
    }
    shaped->width = Pixels(pen);

    if (shaping_->shaped.size() >= MaxShapedTexts)
        shaping_->shaped.clear();
    shaping_->shaped.emplace(std::move(key), shaped);
    return TextLine(font, std::move(shaped));
}

// ------------------------------------------------------------------ TextLine

int TextLine::Width() const
{
    return shaped_ ? shaped_->width : font_->TextWidth(latin1_);
}

void TextLine::Draw(const MonoSurface& surface, int x, int y) const
{
    if (!shaped_) {
        font_->Draw(surface, x, y, latin1_);
        return;
    }
    // As RasterFont::Draw: nothing this far off can reach the surface.
    constexpr int Far = 1 << 24;
    if (x >= surface.width || y >= surface.height || x < -Far || y < -Far)
        return;
    surface.FillRect(x, y, x + shaped_->width, y + Ascent() + Descent(), false);
    const int baseline = y + Ascent();
    for (const ShapedText::Placed& placed : shaped_->glyphs)
        RasterFont::Blit(surface, *placed.glyph, x + placed.x, baseline + placed.dy);
}

std::vector<std::string> TextLine::Files() const
{
    if (shaped_)
        return shaped_->files;
    return {font_->File()};
}

std::u32string TextLine::Undrawn() const
{
    return shaped_ ? shaped_->undrawn : std::u32string();
}
