/*
 * Turns UTF-8 text into one-bit pixels with FreeType. FontRasteriser owns the library and resolves
 * a face name, size and weight to a font file, keeping one RasterFont for each file, index, pixel
 * height and emboldening. A RasterFont renders a glyph on first use, caches it and blits it along
 * a moving pen. Callers hold references into these caches, so entries must not move or be dropped
 * while the rasteriser lives. On teardown the faces have to go before the library.
 */
#include "labels/render/FontRasteriser.h"

#include "labels/model/LabelCharacters.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace
{

constexpr int LogicalDpi = 96;
constexpr int PointsPerInch = 72;
// Guards the rasteriser against sizes no window offers (negative or huge).
constexpr int MaxEmHeight = 512;

// A font's design units scaled to pixels, rounded to the nearest.
int ScaleUnits(long units, int em, int unitsPerEm)
{
    // Multiplies before dividing to keep the fraction: 1854 units at 16 pixels and 2048 units per
    // em give 30688 / 2048, so 14.
    return int((units * em + unitsPerEm / 2) / unitsPerEm);
}

} // namespace

// ---------------------------------------------------------------- RasterFont

RasterFont::RasterFont(FT_LibraryRec_* library, const std::string& file, int index, int emHeight, bool embolden)
    : file_(file), em_(emHeight), embolden_(embolden)
{
    FT_Face face = nullptr;
    // On failure face_ stays null and the cell has no height; glyphs then come out empty with no
    // advance.
    if (file.empty() || FT_New_Face(library, file.c_str(), index, &face) != 0)
        return;
    // A face with only fixed bitmap sizes may refuse the requested height; its first size is taken
    // instead, whatever em_ says.
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(emHeight)) != 0 && face->num_fixed_sizes > 0)
        FT_Select_Size(face, 0);
    face_ = face;

    // The text cell: the OS/2 table's usWinAscent and usWinDescent when the face
    // has them, else the scaled ascender and descender.
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // FreeType marks a missing OS/2 table with version 0xFFFF.
    if (FT_IS_SCALABLE(face) && os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        ascent_ = ScaleUnits(os2->usWinAscent, em_, face->units_per_EM);
        descent_ = ScaleUnits(os2->usWinDescent, em_, face->units_per_EM);
    } else {
        // These metrics are in 1/64 pixel and round up: 784 (12.25 pixels) gives 13. The descender
        // is negative below the baseline, hence the sign change.
        ascent_ = int((face->size->metrics.ascender + 63) >> 6);
        descent_ = int((-face->size->metrics.descender + 63) >> 6);
    }
}

RasterFont::~RasterFont()
{
    if (face_)
        FT_Done_Face(face_);
}

RasterFont::Glyph RasterFont::Load(unsigned index) const
{
    Glyph g;
    if (!face_ || FT_Load_Glyph(face_, index, FT_LOAD_TARGET_MONO) != 0)
        return g;
    FT_GlyphSlot slot = face_->glyph;
    // Taken before the emboldening, which can widen the slot's advance; the difference becomes
    // g.emboldened.
    const FT_Pos plainAdvance = slot->advance.x;
    if (embolden_)
        FT_GlyphSlot_Embolden(slot);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) == 0 && slot->bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
        const FT_Bitmap& bm = slot->bitmap;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = int(bm.width);
        g.rows = int(bm.rows);
        g.pitch = (g.width + 7) / 8;
        g.bits.assign(size_t(g.pitch) * size_t(g.rows), 0);
        for (int r = 0; r < g.rows; ++r) {
            // With a negative pitch the bottom row is stored first, so row r is found counting
            // from the end. The copy always has its top row first.
            const unsigned char* src =
                bm.pitch >= 0 ? bm.buffer + r * bm.pitch : bm.buffer + (g.rows - 1 - r) * -bm.pitch;
            std::copy(src, src + g.pitch, g.bits.begin() + r * g.pitch);
            // Keep the padding bits of the last byte clear.
            if (g.width % 8)
                g.bits[size_t(r * g.pitch + g.pitch - 1)] &= uint8_t(0xFF << (8 - g.width % 8));
        }
    }
    // Set even when nothing was rendered, so a blank such as a space still moves the pen. Rounds
    // to the nearest pixel: 480/64 gives 8.
    g.advance = int((slot->advance.x + 32) >> 6);
    g.emboldened = g.advance - int((plainAdvance + 32) >> 6);
    return g;
}

const RasterFont::Glyph& RasterFont::GlyphOf(char32_t cp)
{
    if (cp < 256 && latin_[cp])
        return *latin_[cp];
    auto found = glyphs_.find(cp);
    if (found != glyphs_.end())
        return found->second;
    // A character the face lacks has index 0, which loads the face's missing glyph.
    Glyph g = face_ ? Load(FT_Get_Char_Index(face_, FT_ULong(cp))) : Glyph{};
    Glyph& stored = glyphs_.emplace(cp, std::move(g)).first->second;
    // Points into glyphs_, whose elements keep their address when the table grows.
    if (cp < 256)
        latin_[cp] = &stored;
    return stored;
}

const RasterFont::Glyph& RasterFont::GlyphAt(unsigned index)
{
    auto found = byIndex_.find(index);
    if (found == byIndex_.end())
        found = byIndex_.emplace(index, Load(index)).first;
    return found->second;
}

bool RasterFont::HasGlyph(char32_t cp) const
{
    return face_ && FT_Get_Char_Index(face_, FT_ULong(cp)) != 0;
}

int RasterFont::TextWidth(std::string_view utf8)
{
    int width = 0;
    // NextCharacter moves i on. Draw decodes in the same way, so the cell it clears ends where its
    // pen does.
    for (size_t i = 0; i < utf8.size();)
        width += GlyphOf(NextCharacter(utf8, i, U'\uFFFD')).advance;
    return width;
}

void RasterFont::Blit(const MonoSurface& surface, const Glyph& g, int penX, int baseline)
{
    const int x0 = penX + g.left;
    const int y0 = baseline - g.top;
    for (int r = 0; r < g.rows; ++r) {
        const int y = y0 + r;
        if (y < 0)
            continue;
        if (y >= surface.height)
            break;
        uint8_t* row = surface.Row(y);
        const uint8_t* src = g.bits.data() + size_t(r) * size_t(g.pitch);
        for (int b = 0; b < g.pitch; ++b) {
            const uint8_t v = src[b];
            if (!v)
                continue;
            const int p = x0 + 8 * b;
            // A whole byte that fits is written at once, relying on the padding bits Load cleared.
            // At p = 13 the shift is 5: the top 3 bits go into byte 1 and the other 5 into byte 2.
            if (p >= 0 && p + 8 <= surface.width) {
                // The 8 pixels straddle at most two bytes of the row.
                const int shift = p & 7;
                row[p >> 3] |= uint8_t(v >> shift);
                if (shift)
                    row[(p >> 3) + 1] |= uint8_t(v << (8 - shift));
            } else {
                // At the left or right edge the pixels go one by one, as SetPixel ignores those
                // outside.
                for (int k = 0; k < 8; ++k)
                    if (v & (0x80 >> k))
                        surface.SetPixel(p + k, y, true);
            }
        }
    }
}

void RasterFont::Draw(const MonoSurface& surface, int x, int y, std::string_view utf8)
{
    // Nothing of a text this far off the surface can reach it; leaving early
    // also keeps the pen arithmetic below far from overflow.
    constexpr int Far = 1 << 24;
    if (x >= surface.width || y >= surface.height || x < -Far || y < -Far)
        return;
    // The whole cell is cleared before the first glyph. Clearing glyph by glyph would erase ink
    // that reaches into the next one's advance.
    surface.FillRect(x, y, x + TextWidth(utf8), y + ascent_ + descent_, false);
    const int baseline = y + ascent_;
    int pen = x;
    for (size_t i = 0; i < utf8.size();) {
        const Glyph& g = GlyphOf(NextCharacter(utf8, i, U'\uFFFD'));
        Blit(surface, g, pen, baseline);
        pen += g.advance;
    }
}

// ------------------------------------------------------------ FontRasteriser

FontRasteriser::FontRasteriser()
{
    FcInit();
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) == 0)
        library_ = library;
}

FontRasteriser::~FontRasteriser()
{
    shaping_.reset(); // its HarfBuzz fonts hold the faces
    last_ = nullptr;
    // Each RasterFont releases its face here. FT_Done_FreeType also destroys the faces still open,
    // so doing this after it would release them twice.
    fonts_.clear();
    if (library_)
        FT_Done_FreeType(library_);
}

int FontRasteriser::EmHeightOf(int points)
{
    // Rounded to the nearest pixel, halves away from zero.
    const long scaled = long(points) * LogicalDpi;
    long em =
        scaled >= 0 ? (scaled + PointsPerInch / 2) / PointsPerInch : -((-scaled + PointsPerInch / 2) / PointsPerInch);
    // A negative size counts by its magnitude: 12 and -12 both give 16 pixels, 10 gives 13, and 0
    // is raised to 1.
    em = std::labs(em);
    return int(std::clamp(em, 1L, long(MaxEmHeight)));
}

RasterFont& FontRasteriser::Font(const std::string& face, int points, bool bold)
{
    // Skips both map lookups for a repeated request; the cheap comparisons come before the string.
    if (last_ && points == lastPoints_ && bold == lastBold_ && face == lastFace_)
        return *last_;
    const Match& match = Resolve(face, bold);
    const int em = EmHeightOf(points);
    last_ = &FontOfFile(match, em);
    lastFace_ = face;
    lastPoints_ = points;
    lastBold_ = bold;
    return *last_;
}

RasterFont& FontRasteriser::FontOfFile(const Match& match, int em)
{
    // Keyed by file and pixel height, not by the name asked for, so names that resolve to the same
    // file share one font and its glyphs.
    auto key = std::make_tuple(match.file, match.index, em, match.embolden);
    auto found = fonts_.find(key);
    if (found == fonts_.end())
        found = fonts_.emplace(key, std::make_unique<RasterFont>(library_, match.file, match.index, em, match.embolden))
                    .first;
    return *found->second;
}
