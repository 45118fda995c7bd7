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
// anti-aliasing), fontconfig for the installed faces and for the faces that
// stand in for characters a face lacks, HarfBuzz and FriBidi for text beyond
// Latin-1. Sizes are in points at 96 logical pixels per inch.

struct FT_LibraryRec_;
struct FT_FaceRec_;
struct _FcPattern;

// One face at one pixel size and weight, with its rendered glyphs cached.
// Drawing never depends on what was drawn before.
class RasterFont
{
  public:
    RasterFont(FT_LibraryRec_* library, const std::string& file, int index, int emHeight, bool embolden);
    ~RasterFont();
    RasterFont(const RasterFont&) = delete;
    RasterFont& operator=(const RasterFont&) = delete;

    // A glyph as drawn: its bits and where they lie from the pen.
    struct Glyph {
        int left = 0;  // from the pen to the first column
        int top = 0;   // from the first row up to the baseline
        int width = 0; // pixels
        int rows = 0;
        int pitch = 0; // bytes a row
        int advance = 0;
        int emboldened = 0;        // pixels the emboldening added to the advance
        std::vector<uint8_t> bits; // rows x pitch, msb leftmost
    };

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

    // Whether the face has a glyph of its own for the character.
    bool HasGlyph(char32_t cp) const;
    // The glyph of a glyph index of the face (as a shaper gives them).
    const Glyph& GlyphAt(unsigned index);
    // The face, for a shaper (null when the file did not load).
    FT_FaceRec_* Face() const { return face_; }

    // Sets the pixels a glyph covers, with the pen at (penX, baseline).
    static void Blit(const MonoSurface& surface, const Glyph& g, int penX, int baseline);

  private:
    const Glyph& GlyphOf(char32_t cp);
    Glyph Load(unsigned index) const;

    FT_FaceRec_* face_ = nullptr;
    std::string file_;
    int em_ = 0;
    int ascent_ = 0;
    int descent_ = 0;
    bool embolden_ = false;
    std::array<const Glyph*, 256> latin_{};
    std::unordered_map<char32_t, Glyph> glyphs_;
    std::unordered_map<unsigned, Glyph> byIndex_;
    Glyph empty_;
};

// A text with characters beyond Latin-1 as a label draws it: shaped, its runs
// in visual order, each glyph with its place from the start of the text.
struct ShapedText {
    struct Placed {
        const RasterFont::Glyph* glyph = nullptr;
        int x = 0;  // the glyph's pen from the text's left edge
        int dy = 0; // from the baseline down
    };
    std::vector<Placed> glyphs;
    int width = 0;                  // the advance width of the whole text
    std::vector<std::string> files; // the font files that drew it, each once, in the text's order
    std::u32string undrawn;         // characters no installed face has, each once: drawn as the face's missing glyph
};

// A text laid out in one face, size and weight, as a label draws it. Within
// Latin-1 it is the face's glyphs one after the other, each character its own
// glyph; beyond it the shaped text. Either way one cell: the face's ascent
// and descent.
class TextLine
{
  public:
    TextLine(RasterFont& font, std::string latin1) : font_(&font), latin1_(std::move(latin1)) {}
    TextLine(RasterFont& font, std::shared_ptr<const ShapedText> shaped) : font_(&font), shaped_(std::move(shaped)) {}

    int Width() const;
    int Ascent() const { return font_->Ascent(); }
    int Descent() const { return font_->Descent(); }
    // As RasterFont::Draw: the cell cleared, then the glyphs' pixels set.
    void Draw(const MonoSurface& surface, int x, int y) const;

    bool Shaped() const { return shaped_ != nullptr; }
    // The font files that draw the text, each once.
    std::vector<std::string> Files() const;
    // The characters no installed face draws (always none within Latin-1).
    std::u32string Undrawn() const;

  private:
    RasterFont* font_;
    std::string latin1_;
    std::shared_ptr<const ShapedText> shaped_;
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

    // A UTF-8 text with characters beyond Latin-1 shaped in the font of
    // Font(face, points, bold): its bidirectional runs (FriBidi) in visual
    // order, right-to-left runs drawn from the right; each character in that
    // font when it has a glyph for it, else in the first face of fontconfig's
    // fallback for the font that has one (a mark and a joiner in the face of
    // the character before); each run of one face, script and direction
    // shaped by HarfBuzz. A malformed byte is '?'.
    TextLine Shape(const std::string& face, int points, bool bold, const std::string& utf8);

  private:
    struct Match {
        std::string file;
        int index = 0;
        bool embolden = false;
    };
    const Match& Resolve(const std::string& face, bool bold);
    bool Installed(const std::string& face);
    // The pattern that asks fontconfig for a face and weight (the face only
    // when installed), substituted; null when none could be made. The caller
    // destroys it.
    _FcPattern* FacePattern(const std::string& face, bool bold);
    // The file, index and emboldening of a face fontconfig found for a weight.
    static Match MatchOf(_FcPattern* found, bool bold);
    RasterFont& FontOfFile(const Match& match, int em);
    // The face of fontconfig's fallback for (face, bold) that first has a
    // glyph for the character, at em pixels; null when none has.
    RasterFont* FallbackFor(const std::string& face, bool bold, int em, char32_t cp);

    // What the shaping keeps: the fallback lists, HarfBuzz's fonts and the
    // texts shaped last (TextShaper.cpp).
    struct Shaping;
    struct ShapingDeleter {
        void operator()(Shaping* shaping) const;
    };
    std::unique_ptr<Shaping, ShapingDeleter> shaping_;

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
