/*
 * Measures what a label loses between its text and what the bitmap and the name record hold.
 * FindCuts has DrawUnclipped draw the text on a surface with room to spare, marks the columns and
 * rows that carry ink and counts those outside the shown area. It then checks the characters
 * themselves, and LabelCuts::Text words the result for an operator. Positions are compared in the
 * label's own coordinates, so ink at a negative x or y is cut.
 */
#include "labels/render/Cuts.h"

#include "labels/image/FlashImage.h"
#include "labels/model/LabelBitmap.h"
#include "labels/model/LabelCharacters.h"
#include "labels/model/Wording.h"
#include "platform/CodePage.h"

#include <algorithm>

namespace
{
// Room around the text's cell for glyphs that reach beyond it.
constexpr int Margin = 32;
// No label is wider than this; a text beyond it is far outside the bitmap.
constexpr int MaxInkWidth = 16384;
} // namespace

bool UnclippedInk::At(int x, int y) const
{
    const int col = x - left, row = y - top;
    return col >= 0 && row >= 0 && col < width && row < height && bits[size_t(row) * size_t(width) + size_t(col)];
}

UnclippedInk DrawUnclipped(LabelRenderer& renderer, const std::string& text, const LabelStyle& style)
{
    const LabelLayout layout = renderer.LayOut(text, style);
    const TextLine line = renderer.Line(text, style.FontName, style.FontSize, style.FontBold);
    UnclippedInk ink;
    // The cap bounds the buffer for a very long text; ink past the surface's right edge is dropped
    // and so not counted.
    ink.width = std::min(line.Width(), MaxInkWidth) + 2 * Margin;
    ink.height = line.Ascent() + line.Descent() + 2 * Margin;
    // The pen starts at surface column Margin. With an offset of 5, column 0 is label x -27 and
    // column 32 is label x 5.
    ink.left = layout.HorizontalOffset - Margin;
    ink.top = layout.VerticalOffset + style.FontAdjust - Margin;
    // The device shows the background as the header gives it: twice its half width.
    ink.shown = std::min(2 * int(MakeHeader(layout, NoShapeColourCode).HalfBkgdWidth), LabelBitmap::Width);

    const int stride = (ink.width + 7) / 8;
    std::vector<uint8_t> surfaceBits(size_t(stride) * size_t(ink.height), 0);
    const MonoSurface surface{surfaceBits.data(), ink.width, ink.height, stride};
    line.Draw(surface, Margin, Margin);
    ink.bits.assign(size_t(ink.width) * size_t(ink.height), 0);
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x)
            ink.bits[size_t(y) * size_t(ink.width) + size_t(x)] = surface.Pixel(x, y) ? 1 : 0;
    return ink;
}

LabelCuts FindCuts(LabelRenderer& renderer, const std::string& text, const LabelStyle& style)
{
    LabelCuts cuts;
    const UnclippedInk ink = DrawUnclipped(renderer, text, style);
    std::vector<bool> column(size_t(ink.width), false), row(size_t(ink.height), false);
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x)
            if (ink.bits[size_t(y) * size_t(ink.width) + size_t(x)])
                column[size_t(x)] = row[size_t(y)] = true;
    // Only columns with ink count, so gaps between letters do not. With 100 columns shown and
    // solid ink up to x 103, right becomes 4.
    for (int x = 0; x < ink.width; ++x) {
        if (!column[size_t(x)])
            continue;
        const int lx = ink.left + x;
        cuts.left += lx < 0 ? 1 : 0;
        cuts.right += lx >= ink.shown ? 1 : 0;
    }
    for (int y = 0; y < ink.height; ++y) {
        if (!row[size_t(y)])
            continue;
        const int ly = ink.top + y;
        cuts.top += ly < 0 ? 1 : 0;
        cuts.bottom += ly >= LabelBitmap::Height ? 1 : 0;
    }
    const std::u32string codes = DecodeUtf8(text);
    // Counts every occurrence, while unstorable holds each character once: the same one typed
    // twice gives 2 here and one entry there.
    cuts.replaced = int(std::count_if(codes.begin(), codes.end(), [](char32_t c) { return c > 0xFF; }));
    if (cuts.replaced)
        cuts.unstorable = CharactersBeyondLatin1(text);
    if (BeyondLatin1(text)) // only a shaped text may hold a character no font has
        cuts.undrawn = renderer.Line(text, style.FontName, style.FontSize, style.FontBold).Undrawn();
    cuts.tooLong = NameRecord::Truncated(text);
    return cuts;
}

// Tests the same conditions as Any(), so the text is empty exactly when Any() is false. A new kind
// of cut belongs in both.
std::string LabelCuts::Text() const
{
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (left)
        add(std::to_string(left) + " px cut at the left");
    if (right)
        add(std::to_string(right) + " px cut at the right");
    if (top)
        add(Counted(top, "row", "rows") + " cut at the top");
    if (bottom)
        add(Counted(bottom, "row", "rows") + " cut at the bottom");
    if (!undrawn.empty())
        add("no installed font draws " + NameCharacters(undrawn));
    if (!unstorable.empty())
        add("the name record holds '?' for " + NameCharacters(unstorable));
    if (tooLong)
        add("32 characters or more: the name does not read back");
    return text;
}
