/*
 * Turns a slot's text, colour and style into a one-bit label bitmap with a packed header. Text
 * becomes a drawable line, its advance width and inked rows give the layout, and the layout places
 * the line and fills the header. Measuring draws into one scratch bitmap owned by the renderer, so
 * calls on the same renderer must not overlap. The header goes in last, over pixels already drawn.
 */
#include "labels/render/Renderer.h"

#include "labels/image/FlashImage.h"
#include "labels/model/LabelCharacters.h"

#include <algorithm>

ColourCode RgbToYCbCr(uint32_t colour)
{
    const int r = int(colour & 0xFF);
    const int g = int((colour >> 8) & 0xFF);
    const int b = int((colour >> 16) & 0xFF);
    // Every product is truncated on its own before the sums.
    const int y = ((77 * r) >> 8) + ((75 * g) >> 7) + ((29 * b) >> 8);
    // Pure red (0x0000FF) gives 130 + 128 = 258 here, which the limit below brings to 239; its Y
    // is 76 and its Cb 85.
    int cr = ((131 * r) >> 8) - ((55 * g) >> 7) - ((21 * b) >> 8) + 128;
    int cb = -((11 * r) >> 6) - ((87 * g) >> 8) + ((131 * b) >> 8) + 128;
    // The device takes 16..239 for the chroma values.
    cr = std::max(cr, 16);
    cb = std::max(cb, 16);
    cr = std::min(cr, 239);
    cb = std::min(cb, 239);
    return ColourCode{cr & 0xFF, y & 0xFF, cb & 0xFF};
}

namespace
{
constexpr int64_t OffSurface = 1 << 24;

// Well-formed UTF-8 within Latin-1: the text is what StorableText gives for
// it, so it is drawn without that conversion.
bool IsItsRecordForm(const std::string& text)
{
    // One past the last Unicode code point, so a malformed byte also exceeds 0xFF and fails the
    // test.
    constexpr char32_t Malformed = 0x110000;
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        else if (NextCharacter(text, i, Malformed) > 0xFF)
            return false;
    }
    return true;
}
} // namespace

LabelLayout LayOutText(int advanceWidth, int inkHeight, const LabelStyle& style)
{
    LabelLayout layout;
    layout.TextWidth = advanceWidth + 1;
    layout.InkHeight = inkHeight;
    // The caps bound the working values only; the line itself is still drawn at full length.
    // Without a fixed size the background is then at most 288, whose half fits the header's byte.
    if (layout.TextWidth > 256)
        layout.TextWidth = 256;
    if (layout.InkHeight > 16)
        layout.InkHeight = 16;
    layout.BkgdWidth = style.FixedBkgdSize ? style.BkgdWidth : layout.TextWidth + 32;
    // C++ division truncates toward zero, as the offsets need. The difference
    // is taken in 64 bits so that no width a caller passes can overflow it.
    layout.HorizontalOffset = int((int64_t(layout.BkgdWidth) - layout.TextWidth) / 2);
    // An advance of 99 and 12 inked rows give a text width of 100, a background of 132 and offsets
    // of 16 and 2.
    layout.VerticalOffset = (layout.LabelHeight - layout.InkHeight) / 2;
    return layout;
}

LabelHeader MakeHeader(const LabelLayout& layout, const ColourCode& code)
{
    LabelHeader h;
    h.HalfBkgdWidth = uint8_t((layout.BkgdWidth / 2) & 0xFF);
    h.LastRow = uint8_t((layout.LabelHeight - 1) & 0xFF);
    // Only the high four bits of each chroma value survive: Cr 239 and Cb 85 pack to 0xE5.
    h.Chroma = uint8_t((code.Cr & 0xF0) | ((code.Cb >> 4) & 0x0F));
    h.Luma = uint8_t(code.Y & 0xFF);
    return h;
}

LabelRenderer::LabelRenderer() = default;

int LabelRenderer::MeasureInkHeight(const std::string& text, const std::string& face, int size)
{
    MonoSurface surface = MeasureSurface();
    // The scratch bitmap still holds the previous text, whose ink would otherwise be counted.
    surface.Fill(false);
    Line(text, face, size, false).Draw(surface, 0, 0);
    int first = 0;
    for (int r = 0; r < MeasureHeight; ++r)
        if (surface.RowHasInk(r)) {
            first = r;
            break;
        }
    // With no ink, first stays 0 and last 31, hence 32, which LayOutText caps to 16.
    int last = MeasureHeight - 1;
    for (int r = MeasureHeight - 1; r >= 0; --r)
        if (surface.RowHasInk(r)) {
            last = r;
            break;
        }
    return last - first + 1;
}

TextLine LabelRenderer::Line(const std::string& text, const std::string& face, int points, bool bold)
{
    // Tested first so that plain text skips conversion; malformed text without a character beyond
    // Latin-1 falls through to StorableText.
    if (IsItsRecordForm(text))
        return TextLine(rasteriser_.Font(face, points, bold), text);
    if (BeyondLatin1(text))
        return rasteriser_.Shape(face, points, bold, text);
    return TextLine(rasteriser_.Font(face, points, bold), StorableText(text));
}

LabelLayout LabelRenderer::LayOut(const std::string& text, const LabelStyle& style)
{
    const int advance = Line(text, style.FontName, style.FontSize, style.FontBold).Width();
    const int ink = MeasureInkHeight(text, style.FontName, style.FontSize);
    return LayOutText(advance, ink, style);
}

LabelLayout LabelRenderer::RenderSlot(LabelSlotTable& table, const LabelSet& labels, int slot)
{
    LabelSlot& s = table[slot];
    LabelBitmap& bitmap = s.Bitmap;
    bitmap.FillRect(0, 0, LabelBitmap::Width, LabelBitmap::Height, false);
    const LabelStyle& style = labels.Style();

    LabelLayout layout;
    ColourCode code = NoShapeColourCode;
    if (s.Binding) {
        const std::string& text = labels.Text(slot);
        const TextLine line = Line(text, style.FontName, style.FontSize, style.FontBold);
        layout = LayOutText(line.Width(), MeasureInkHeight(text, style.FontName, style.FontSize), style);
        // Far outside the bitmap every position draws the same: nothing.
        const int64_t y =
            std::clamp<int64_t>(int64_t(layout.VerticalOffset) + style.FontAdjust, -OffSurface, OffSurface);
        // FontAdjust moves only the drawing; the returned VerticalOffset leaves it out.
        line.Draw(bitmap.Surface(), layout.HorizontalOffset, int(y));
        code = RgbToYCbCr(labels.Colour(slot));
    } else {
        // A source without a name: a white box in a one-pixel black border.
        bitmap.FillRect(1, 1, LabelBitmap::Width - 1, LabelBitmap::Height - 1, true);
    }
    // Must follow all drawing, which would overwrite these bytes. An unbound slot uses the default
    // layout, so its half width is 128.
    MakeHeader(layout, code).WriteTo(bitmap.Row(0));
    return layout;
}

void LabelRenderer::RenderAllSlots(LabelSlotTable& table, const LabelSet& labels)
{
    for (int n = 0; n < LabelSlotTable::SlotCount; ++n)
        RenderSlot(table, labels, n);
}
