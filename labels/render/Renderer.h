#pragma once
#include "labels/image/FlashImage.h"
#include "labels/model/LabelSet.h"
#include "labels/model/SlotTable.h"
#include "labels/model/Style.h"
#include "labels/render/FontRasteriser.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// A colour as the device's header carries it.
struct ColourCode {
    int Cr = 128;
    int Y = 255;
    int Cb = 128;
    bool operator==(const ColourCode&) const = default;
};

// 0x00BBGGRR (top byte ignored) to Cr, Y, Cb; Cr and Cb limited to 16..239.
ColourCode RgbToYCbCr(uint32_t colour);

// The colour code of a slot without a shape.
constexpr ColourCode NoShapeColourCode{128, 255, 128};

// The working values of one rendering.
struct LabelLayout {
    int TextWidth = 256;
    int InkHeight = 16;
    int BkgdWidth = 256;
    int LabelHeight = 16;
    int HorizontalOffset = 0;
    int VerticalOffset = 0;
};

// The layout of a label with text: advance width of the text and its measured
// ink height in, working values out.
LabelLayout LayOutText(int advanceWidth, int inkHeight, const LabelStyle& style);

// The header that a layout and a colour code give.
LabelHeader MakeHeader(const LabelLayout& layout, const ColourCode& code);

// Draws the labels of the slot table from the label set. Owns the font
// rasteriser and the 256 x 32 scratch bitmap on which ink heights are measured.
class LabelRenderer
{
  public:
    static constexpr int MeasureWidth = 256;
    static constexpr int MeasureHeight = 32;

    LabelRenderer();

    // Redraws the slot's bitmap, with the text and colour the set holds for a
    // bound slot and the set's style, and writes its header over the first 4
    // bytes of the top row. Returns the working values.
    LabelLayout RenderSlot(LabelSlotTable& table, const LabelSet& labels, int slot);
    // RenderSlot for slots 0 to 255 in order.
    void RenderAllSlots(LabelSlotTable& table, const LabelSet& labels);

    // The working values of a label with this text: its advance width in the
    // style's font, and its ink height.
    LabelLayout LayOut(const std::string& text, const LabelStyle& style);

    // Rows from the first to the last that the text inks when drawn in regular
    // weight at the top left of the scratch bitmap: 1..32, and 32 for a text
    // without ink.
    int MeasureInkHeight(const std::string& text, const std::string& face, int size);

    // A label's text as it is drawn. Within Latin-1, as the name record holds
    // it (StorableText), one glyph after the other in the face; a text with a
    // character beyond Latin-1 from the whole text, shaped, with fontconfig's
    // fallback for a character the face lacks (FontRasteriser::Shape).
    TextLine Line(const std::string& text, const std::string& face, int points, bool bold);

    FontRasteriser& Rasteriser() { return rasteriser_; }
    MonoSurface MeasureSurface() { return MonoSurface{measure_.data(), MeasureWidth, MeasureHeight, MeasureWidth / 8}; }

  private:
    FontRasteriser rasteriser_;
    std::array<uint8_t, MeasureWidth / 8 * MeasureHeight> measure_{};
};
