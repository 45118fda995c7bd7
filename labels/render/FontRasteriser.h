#pragma once
#include "labels/render/MonoSurface.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

// Text drawing for the labels: FreeType glyphs in monochrome (no
// anti-aliasing), fontconfig for the installed faces. Sizes are in points at
// 96 logical pixels per inch.

struct FT_LibraryRec_;
struct FT_FaceRec_;

// One face at one pixel size and weight, with its rendered glyphs cached.
// Drawing never depends on what was drawn before.
class RasterFont
{
  public:
    RasterFont(FT_LibraryRec_* library, const std::string& file, int index, int emHeight, bool embolden);
    ~RasterFont();
    RasterFont(const RasterFont&) = delete;
    RasterFont& operator=(const RasterFont&) = delete;

    int EmHeight() const { return em_; }
    // The character cell: ascent (internal leading included) above the
    // baseline and descent below it.
    int Ascent() const { return ascent_; }
    int Descent() const { return descent_; }
    bool Loaded() const { return face_ != nullptr; }
    bool Emboldened() const { return embolden_; }
    const std::string& File() const { return file_; }

    // The advance width of a UTF-8 string in pixels (its text extent).
    int TextWidth(std::string_view utf8);
    // Draws a UTF-8 string with the top left corner of its cell at (x, y):
    // clears the cell (advance width x cell height), then sets the pixels the
    // glyphs cover. Anything outside the surface is cut.
    void Draw(const MonoSurface& surface, int x, int y, std::string_view utf8);

  private:
    struct Glyph {
        int left = 0;  // from the pen to the first column
        int top = 0;   // from the first row up to the baseline
        int width = 0; // pixels
        int rows = 0;
        int pitch = 0; // bytes a row
        int advance = 0;
        std::vector<uint8_t> bits; // rows x pitch, msb leftmost
    };
    const Glyph& GlyphOf(char32_t cp);
    void Blit(const MonoSurface& surface, const Glyph& g, int penX, int baseline) const;

    FT_FaceRec_* face_ = nullptr;
    std::string file_;
    int em_ = 0;
    int ascent_ = 0;
    int descent_ = 0;
    bool embolden_ = false;
    std::array<const Glyph*, 256> latin_{};
    std::unordered_map<char32_t, Glyph> glyphs_;
    Glyph empty_;
};

class FontRasteriser
{
  public:
    FontRasteriser();
    ~FontRasteriser();
    FontRasteriser(const FontRasteriser&) = delete;
    FontRasteriser& operator=(const FontRasteriser&) = delete;

    // The installed face names: every family name of every scalable font,
    // once each, sorted by name (case-insensitive).
    static std::vector<std::string> ListFaces();

    // The family that fontconfig chooses for a name or a generic family such
    // as "sans-serif"; empty when it chooses none.
    static std::string MatchedFamily(const std::string& name);

    // round(points x 96 / 72), at least 1 pixel.
    static int EmHeightOf(int points);

    // The font for a face name, size in points and weight. Bold takes the
    // family's bold face, or the regular face emboldened when the family has
    // none. A face name that is not installed (the empty name included) gets
    // fontconfig's default face.
    RasterFont& Font(const std::string& face, int points, bool bold);

  private:
    struct Match {
        std::string file;
        int index = 0;
        bool embolden = false;
    };
    const Match& Resolve(const std::string& face, bool bold);
    bool Installed(const std::string& face);

    FT_LibraryRec_* library_ = nullptr;
    std::vector<std::string> installedLower_;
    bool installedKnown_ = false;
    std::map<std::pair<std::string, bool>, Match> matches_;
    std::map<std::tuple<std::string, int, int, bool>, std::unique_ptr<RasterFont>> fonts_;
    // The request of the last call, which the renderer repeats for every slot.
    std::string lastFace_;
    int lastPoints_ = 0;
    bool lastBold_ = false;
    RasterFont* last_ = nullptr;
};
