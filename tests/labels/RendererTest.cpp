/*
 * Checks how a label becomes a 256 x 16 one-bit picture with a four-byte header: colour
 * conversion, layout arithmetic, text drawing and the final page bytes. The first two tests call
 * RgbToYCbCr, LayOutText and MakeHeader directly and compare fixed numbers. The others render
 * slots of a BoundTable through a LabelRenderer and read the slot's bitmap back, in several tests
 * against text drawn or measured with the renderer's own fonts. The header takes the place of the
 * first 32 pixels of row 0, so pixel checks leave that stretch out or compare it apart.
 */
#include "labels/render/Renderer.h"
#include "BoundTable.h"
#include "labels/image/FlashImage.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

namespace
{

const std::string Face = "DejaVu Sans";

// With FixedBkgdSize false the box is the text width plus 32 and the BkgdWidth of 0 has no effect.
// A test that needs a set width must change both fields on the copy it gets.
LabelStyle Style(bool bold = false, int adjust = 0)
{
    LabelStyle s;
    s.FontName = Face;
    s.FontSize = 11;
    s.FontBold = bold;
    s.FontAdjust = adjust;
    s.FixedBkgdSize = false;
    s.BkgdWidth = 0;
    return s;
}

LabelHeader HeaderOf(const LabelBitmap& bm)
{
    return LabelHeader::ReadFrom(bm.Row(0));
}

// The pixels of a label below its header (pixels 0..31 of row 0 hold the header).
bool Ink(const LabelBitmap& bm, int x, int y)
{
    return (y > 0 || x >= 32) && bm.Pixel(x, y);
}

TEST(RgbToYCbCr, ConvertsTheReferenceColours)
{
    // Colours hold red in the lowest byte and blue in the third. The header packs the upper four
    // bits of Cr and of Cb into one byte and keeps Y whole: red has Cr 239 = 0xEF and Cb 85 =
    // 0x55, so Chroma is 0xE5, and Y 76 is Luma 0x4C.
    const struct {
        uint32_t colour;
        int cr, y, cb;
        uint8_t chroma, luma;
    } cases[] = {
        {0x00FFFFFF, 129, 253, 129, 0x88, 0xFD}, // white
        {0x00000000, 128, 0, 128, 0x88, 0x00},   // black
        {0x000000FF, 239, 76, 85, 0xE5, 0x4C},   // red
        {0x0000FF00, 19, 149, 42, 0x12, 0x95},   // green
        {0x00FF0000, 108, 28, 239, 0x6E, 0x1C},  // blue
        {0x0000FFFF, 149, 225, 16, 0x91, 0xE1},  // yellow
        {0xFFFFFFFF, 129, 253, 129, 0x88, 0xFD}, // erased record: the top byte is ignored
    };
    for (const auto& c : cases) {
        const ColourCode code = RgbToYCbCr(c.colour);
        EXPECT_EQ(code, (ColourCode{c.cr, c.y, c.cb})) << std::hex << c.colour;
        const LabelHeader h = MakeHeader(LabelLayout{}, code);
        EXPECT_EQ(h.Chroma, c.chroma) << std::hex << c.colour;
        EXPECT_EQ(h.Luma, c.luma) << std::hex << c.colour;
    }
    // A slot without a shape has a luma of 0xFF, which tells it from a white shape's 0xFD. The
    // default layout accounts for the first two bytes: 0x80 is half of 256 and 0x0F is the last of
    // 16 rows.
    const LabelHeader none = MakeHeader(LabelLayout{}, NoShapeColourCode);
    EXPECT_EQ(none, (LabelHeader{0x80, 0x0F, 0x88, 0xFF}));
}

TEST(LayOutText, FollowsTheIntegerArithmeticOfTheLabel)
{
    LabelStyle followsText;
    followsText.FontSize = 11;
    followsText.FixedBkgdSize = false;
    followsText.BkgdWidth = 0;
    auto fixed = [&followsText](int width) {
        LabelStyle s = followsText;
        s.FixedBkgdSize = true;
        s.BkgdWidth = width;
        return s;
    };
    // The text width is the advance plus 1, at most 256, and the ink height is capped at the
    // label's 16 rows. For "fixed 100, text 151" the width is 150 + 1 = 151, the horizontal offset
    // (100 - 151) / 2 = -25, as integer division rounds toward zero, and the vertical one (16 -
    // 11) / 2 = 2.
    const struct {
        const char* what;
        int advance, ink;
        LabelStyle style;
        int textWidth, inkHeight, bkgd, hOffset, vOffset;
        uint8_t half;
    } cases[] = {
        {"empty text", 0, 32, followsText, 1, 16, 33, 16, 0, 16},
        {"300 pixels", 299, 11, followsText, 256, 11, 288, 16, 2, 144},
        {"fixed 100, text 151", 150, 11, fixed(100), 151, 11, 100, -25, 2, 50},
        {"odd fixed width", 40, 12, fixed(101), 41, 12, 101, 30, 2, 50},
        {"fixed 1 under a wide text", 254, 11, fixed(1), 255, 11, 1, -127, 2, 0},
        {"width wraps above 511", 20, 1, fixed(600), 21, 1, 600, 289, 7, 44},
        {"negative width", 9, 16, fixed(-7), 10, 16, -7, -8, 0, 0xFD},
        {"255 pixels", 255, 15, followsText, 256, 15, 288, 16, 0, 144},
        {"lowest width", 0, 16, fixed(INT_MIN), 1, 16, INT_MIN, -1073741824, 0, 0},
    };
    for (const auto& c : cases) {
        const LabelLayout l = LayOutText(c.advance, c.ink, c.style);
        EXPECT_EQ(l.TextWidth, c.textWidth) << c.what;
        EXPECT_EQ(l.InkHeight, c.inkHeight) << c.what;
        EXPECT_EQ(l.BkgdWidth, c.bkgd) << c.what;
        EXPECT_EQ(l.LabelHeight, 16) << c.what;
        // The INT_MIN case expects (INT_MIN - 1) / 2 = -1073741824. That difference does not fit
        // in 32 bits, so a plain int subtraction would overflow before the division.
        EXPECT_EQ(l.HorizontalOffset, c.hOffset) << c.what;
        EXPECT_EQ(l.VerticalOffset, c.vOffset) << c.what;
        // Half the width goes into a single byte and only its low eight bits stay: 600 / 2 = 300
        // becomes 300 - 256 = 44, and -7 / 2 = -3 becomes 0xFD.
        EXPECT_EQ(MakeHeader(l, NoShapeColourCode).HalfBkgdWidth, c.half) << c.what;
        EXPECT_EQ(MakeHeader(l, NoShapeColourCode).LastRow, 15) << c.what;
    }
}

TEST(LabelRenderer, UnboundSlotIsAWhiteBoxWhosePageMatchesByteForByte)
{
    BoundTable t;
    LabelRenderer renderer;
    LabelSlot& slot = (*t.table)[36];
    std::memset(slot.Bitmap.Bytes(), 0xFF, LabelBitmap::ByteCount); // leftovers to clear
    const LabelLayout l = t.Render(renderer, 36, Style());
    EXPECT_EQ(l.BkgdWidth, 256);
    EXPECT_EQ(l.TextWidth, 256);
    EXPECT_EQ(HeaderOf(slot.Bitmap), (LabelHeader{0x80, 0x0F, 0x88, 0xFF}));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 256; ++x)
            if (y > 0 || x >= 32) {
                // White fills the inside and a black frame one pixel wide runs along all four
                // edges. The header's own pixels are skipped, since its bits would read as
                // picture.
                ASSERT_EQ(slot.Bitmap.Pixel(x, y), x >= 1 && x <= 254 && y >= 1 && y <= 14) << x << "," << y;
            }

    // The page: header, then the box with every pixel byte mirrored.
    std::array<uint8_t, 512> expected{};
    // The array starts as zeros, so row 0 needs only its header and row 15 nothing at all: both
    // are black frame rows.
    expected[0] = 0x80, expected[1] = 0x0F, expected[2] = 0x88, expected[3] = 0xFF;
    // A row is 32 bytes, and in the page a byte's lowest bit is its leftmost pixel. Rows 1 to 14
    // are therefore one byte with the left frame pixel, 30 full bytes and one byte with the right
    // frame pixel.
    for (int r = 1; r <= 14; ++r) {
        expected[size_t(32 * r)] = 0xFE; // pixel 0 black: bit 0 clear
        std::memset(&expected[size_t(32 * r + 1)], 0xFF, 30);
        expected[size_t(32 * r + 31)] = 0x7F; // pixel 255 black: bit 7 clear
    }
    // The call above drew slot 36 only. The pages compared below need the bitmaps of the other
    // slots too, so everything is rendered before the image is composed.
    t.RenderAll(renderer, Style());
    LabelFlashImage image;
    image.ComposePages(*t.table);
    for (int n : {36, 53, 56, 65, 70, 127, 144, 199, 236, 255})
        EXPECT_EQ(0, std::memcmp(image.Page(n).data(), expected.data(), 512)) << "slot " << n;
}

TEST(LabelRenderer, EveryBoundHeaderCarriesWidthHeightAndColour)
{
    BoundTable t;
    t.LoadDefaults();
    for (size_t i = 0; i < BoundSlotCount; ++i)
        t.Row(i).SetColour(uint32_t(0x00010203 * (i + 1)));
    // Must come after the loop, which sets the colour of each row and could otherwise replace this
    // white.
    t.Box(54).SetColour(0x00FFFFFF);
    LabelRenderer renderer;
    for (bool bold : {false, true}) {
        const LabelStyle style = Style(bold);
        t.RenderAll(renderer, style);
        // The expected width is measured with the renderer's own font of the same size and weight,
        // because bold text has other advances. Nothing here depends on a stored width.
        RasterFont& font = renderer.Rasteriser().Font(Face, 11, bold);
        for (const SlotBinding& b : SlotBindings) {
            const LabelSlot& slot = (*t.table)[b.Slot];
            const int textWidth = std::min(font.TextWidth(std::string(b.DefaultText)) + 1, 256);
            const ColourCode code = RgbToYCbCr(t.labels.Colour(b.Slot));
            const LabelHeader h = HeaderOf(slot.Bitmap);
            // No wrap is possible here: the text is at most 256 wide, so the byte holds at most
            // (256 + 32) / 2 = 144.
            EXPECT_EQ(h.HalfBkgdWidth, (textWidth + 32) / 2) << b.Slot;
            EXPECT_EQ(h.LastRow, 15) << b.Slot;
            EXPECT_EQ(h.Chroma, (code.Cr & 0xF0) | (code.Cb >> 4)) << b.Slot;
            EXPECT_EQ(h.Luma, code.Y) << b.Slot;
        }
        // A white shape gives 0xFD; only a slot without a shape gives 0xFF.
        EXPECT_EQ(HeaderOf((*t.table)[54].Bitmap).Luma, 0xFD);
        EXPECT_EQ(HeaderOf((*t.table)[54].Bitmap).Chroma, 0x88);
    }
}

TEST(LabelRenderer, EmptyTextAndOverlongTexts)
{
    BoundTable t;
    LabelRenderer renderer;
    t.Box(0).SetText("");
    // An adjust of 3 is passed, yet the layout below still reports a vertical offset of 0. The
    // adjust moves only the drawing and is not part of the layout's numbers.
    LabelLayout l = t.Render(renderer, 0, Style(false, 3));
    EXPECT_EQ(l.TextWidth, 1);
    EXPECT_EQ(l.InkHeight, 16);
    EXPECT_EQ(l.BkgdWidth, 33);
    EXPECT_EQ(l.HorizontalOffset, 16);
    EXPECT_EQ(l.VerticalOffset, 0);
    EXPECT_EQ(HeaderOf((*t.table)[0].Bitmap).HalfBkgdWidth, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 256; ++x)
            ASSERT_FALSE(Ink((*t.table)[0].Bitmap, x, y));

    t.Box(1).SetText(std::string(60, 'W'));
    l = t.Render(renderer, 1, Style());
    EXPECT_EQ(l.TextWidth, 256);
    EXPECT_EQ(l.BkgdWidth, 288);
    EXPECT_EQ(l.HorizontalOffset, 16);
    EXPECT_EQ(HeaderOf((*t.table)[1].Bitmap).HalfBkgdWidth, 144);
    // The text starts at pixel 16, so just 240 columns are left for it. Ink in the last eight
    // shows that the bitmap's edge cuts it.
    bool inkAtRightEdge = false; // the text runs on to the bitmap's right edge
    for (int y = 1; y < 16; ++y)
        for (int x = 248; x < 256; ++x)
            inkAtRightEdge |= (*t.table)[1].Bitmap.Pixel(x, y);
    EXPECT_TRUE(inkAtRightEdge);

    // A fixed width narrower than the text cuts it on the left.
    LabelStyle narrow = Style();
    narrow.FixedBkgdSize = true;
    narrow.BkgdWidth = 100;
    t.Box(2).SetText(std::string(20, 'M'));
    l = t.Render(renderer, 2, narrow);
    EXPECT_LT(l.HorizontalOffset, 0);
    EXPECT_EQ(l.HorizontalOffset, (100 - l.TextWidth) / 2);
    EXPECT_EQ(HeaderOf((*t.table)[2].Bitmap).HalfBkgdWidth, 50);
}

TEST(LabelRenderer, ValuesFarOutsideTheControlsLimitsRenderWithoutHarm)
{
    BoundTable t;
    t.LoadDefaults();
    LabelRenderer renderer;
    // Each entry gives font size, adjust, width and whether that width is fixed. The last one has
    // a width of 256 that must be ignored, as it is not fixed.
    const struct {
        int size, adjust, width;
        bool fixed;
    } styles[] = {{INT_MAX, INT_MAX, INT_MAX, true},
                  {INT_MIN, INT_MIN, INT_MIN, true},
                  {0, -40, 0, false},
                  {-11, 40, 0, true},
                  {48, -3, 256, false}};
    for (const auto& v : styles) {
        LabelStyle style = Style(true, v.adjust);
        style.FontSize = v.size;
        style.FixedBkgdSize = v.fixed;
        style.BkgdWidth = v.width;
        const LabelLayout l = t.Render(renderer, 0, style);
        // The expected byte is worked out from the returned layout: INT_MAX / 2 is 0x3FFFFFFF, so
        // the header holds 0xFF. A fixed width itself comes back unchanged, even when negative.
        EXPECT_EQ(HeaderOf((*t.table)[0].Bitmap).HalfBkgdWidth, uint8_t((l.BkgdWidth / 2) & 0xFF));
        EXPECT_EQ(l.BkgdWidth, v.fixed ? v.width : l.TextWidth + 32);
    }
}

TEST(LabelRenderer, TextLandsWhereTheArithmeticPutsIt)
{
    BoundTable t;
    LabelRenderer renderer;
    for (const char* text : {"In 1", "Clip 2", "ME3PVW", "Aux 16"})
        for (int adjust : {-2, 0, 1}) {
            t.Box(58).SetText(text);
            const LabelLayout l = t.Render(renderer, 58, Style(false, adjust));
            const LabelBitmap& bm = (*t.table)[58].Bitmap;

            // Where the text's first ink row lies in its own cell.
            std::array<uint8_t, 32 * 32> scratch{};
            // The reference surface has 32 rows, twice the label's height, and the text is drawn
            // at its origin. The search for the first ink row below has no bound of its own, so a
            // text added to this list must have ink.
            MonoSurface s{scratch.data(), 256, 32, 32};
            renderer.Rasteriser().Font(Face, 11, false).Draw(s, 0, 0, text);
            int cellFirst = 0;
            while (!s.RowHasInk(cellFirst))
                ++cellFirst;

            // Starting values that the first ink pixel replaces: 256 is right of every column, and
            // -1 is left of the first and marks that no row was found.
            int firstRow = -1, left = 256, right = -1;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 256; ++x)
                    if (Ink(bm, x, y)) {
                        if (firstRow < 0)
                            firstRow = y;
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            ASSERT_GE(firstRow, 0) << text;
            // The first ink row is the sum of three parts: the layout's centring, the style's
            // adjust, and the empty rows above the ink in the font's cell.
            EXPECT_EQ(firstRow, l.VerticalOffset + adjust + cellFirst) << text << " adjust " << adjust;
            EXPECT_EQ(l.VerticalOffset, (16 - l.InkHeight) / 2);
            EXPECT_GE(left, l.HorizontalOffset) << text;
            EXPECT_LT(right, l.HorizontalOffset + l.TextWidth) << text;
            // Every pixel is the text's own pixel moved by the two offsets.
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 256; ++x) {
                    if (y == 0 && x < 32)
                        continue;
                    // Left of the text or above it, the reference coordinates go negative: pixel 0
                    // with an offset of 16 asks for column -16. Such places must read as no ink
                    // for the comparison to hold.
                    ASSERT_EQ(bm.Pixel(x, y), s.Pixel(x - l.HorizontalOffset, y - l.VerticalOffset - adjust))
                        << text << " adjust " << adjust << " pixel " << x << "," << y;
                }
        }
}

TEST(LabelRenderer, HeaderOverwritesInkInTheTopRow)
{
    BoundTable t;
    LabelRenderer renderer;
    LabelStyle style = Style(true, -10);
    style.FixedBkgdSize = true;
    style.BkgdWidth = 1; // the text starts left of pixel 0
    const std::string text(12, 'M');
    t.Box(3).SetText(text);
    const LabelLayout l = t.Render(renderer, 3, style);

    std::array<uint8_t, 512> drawn{};
    MonoSurface s{drawn.data(), 256, 16, 32};
    // Repeats the renderer's drawing without a header. The -10 is the style's adjust, which has to
    // be added by hand because VerticalOffset does not contain it.
    renderer.Rasteriser().Font(Face, 11, true).Draw(s, l.HorizontalOffset, l.VerticalOffset - 10, text);
    // If the text left the first four bytes empty, the test would pass without showing that the
    // header replaces ink, so it stops here.
    ASSERT_NE(std::memcmp(drawn.data(), "\0\0\0\0", 4), 0) << "the text must ink the header bytes";

    const LabelBitmap& bm = (*t.table)[3].Bitmap;
    // The colour of this box is never set in the test, so white is what a box starts with. The
    // header must be exact, with no ink bits mixed in.
    EXPECT_EQ(HeaderOf(bm), MakeHeader(l, RgbToYCbCr(0x00FFFFFF)));
    EXPECT_EQ(0, std::memcmp(bm.Bytes() + 4, drawn.data() + 4, 512 - 4));
}

TEST(LabelRenderer, InkHeightIsMeasuredInRegularWeight)
{
    LabelRenderer renderer;
    // Text without ink measures 32. The layout caps that at 16, which puts the vertical offset at
    // 0.
    EXPECT_EQ(renderer.MeasureInkHeight("", Face, 11), 32);
    EXPECT_EQ(renderer.MeasureInkHeight("   ", Face, 11), 32);
    const int capitals = renderer.MeasureInkHeight("HI", Face, 11);
    EXPECT_GT(capitals, 5);
    EXPECT_LT(capitals, 16);
    EXPECT_GT(renderer.MeasureInkHeight("Hg", Face, 11), capitals); // the descender counts

    BoundTable t;
    t.Box(4).SetText("Ag");
    const LabelLayout regular = t.Render(renderer, 4, Style(false));
    const LabelLayout bold = t.Render(renderer, 4, Style(true));
    // Since the vertical offset comes from the ink height, switching to bold does not move the
    // text up or down; only its width changes.
    EXPECT_EQ(bold.InkHeight, regular.InkHeight);
    EXPECT_NE(bold.TextWidth, regular.TextWidth);
}

TEST(LabelRenderer, MalformedBytesAreDrawnAsTheRecordHoldsThem)
{
    // A stray byte is '?' in the name record and in the picture; so is a
    // truncated sequence, also in a text that holds a character beyond Latin-1.
    const struct {
        std::string text, asStored;
    } cases[] = {
        {"Cam \xFF", "Cam ?"}, {"\xC3", "?"}, {"\xCE\xA9 \xE2\x82", "\xCE\xA9 ??"}, // each stray byte a '?'
    };
    LabelRenderer renderer;
    for (const auto& c : cases) {
        // Neither slot's colour is set, so their headers can differ only through the text, and all
        // 512 bytes can be compared.
        BoundTable t;
        t.Box(5).SetText(c.text);
        t.Box(6).SetText(c.asStored);
        const LabelLayout given = t.Render(renderer, 5, Style());
        const LabelLayout stored = t.Render(renderer, 6, Style());
        EXPECT_EQ(given.TextWidth, stored.TextWidth) << c.asStored;
        EXPECT_EQ(given.InkHeight, stored.InkHeight) << c.asStored;
        EXPECT_EQ(0, std::memcmp((*t.table)[5].Bitmap.Bytes(), (*t.table)[6].Bitmap.Bytes(), 512)) << c.asStored;
    }
}

TEST(LabelRenderer, ResultDependsOnlyOnTheInputs)
{
    BoundTable t;
    t.LoadDefaults();
    LabelRenderer renderer;
    t.RenderAll(renderer, Style());
    // A copy is needed because the later RenderAll calls draw into the same bitmap.
    std::array<uint8_t, 512> first;
    std::memcpy(first.data(), (*t.table)[206].Bitmap.Bytes(), 512);

    // Another size, weight, adjust and an empty face name are used in between, so that anything
    // the renderer keeps from them would show in the third pass.
    LabelStyle other = Style(true, 4);
    other.FontSize = 20;
    t.RenderAll(renderer, other);
    renderer.MeasureInkHeight("Wide glyphs", "", 24);
    t.RenderAll(renderer, Style());
    EXPECT_EQ(0, std::memcmp(first.data(), (*t.table)[206].Bitmap.Bytes(), 512));

    // A new renderer that draws this slot alone must agree as well, so the order and number of
    // earlier renderings do not matter.
    BoundTable u;
    u.LoadDefaults();
    LabelRenderer fresh;
    u.Render(fresh, 206, Style());
    EXPECT_EQ(0, std::memcmp(first.data(), (*u.table)[206].Bitmap.Bytes(), 512));
}

TEST(LabelRenderer, FaceNameNotInstalledRendersWithTheDefaultFace)
{
    BoundTable a, b;
    a.LoadDefaults();
    b.LoadDefaults();
    LabelRenderer renderer;
    LabelStyle missing = Style();
    missing.FontName = "Face That Is Not Installed";
    LabelStyle none = Style();
    none.FontName = "";
    a.RenderAll(renderer, missing);
    b.RenderAll(renderer, none);
    // The two tables are compared with each other and not with a stored picture, so the test holds
    // whichever face is the default.
    for (int n = 0; n < 256; ++n)
        ASSERT_EQ(0, std::memcmp((*a.table)[n].Bitmap.Bytes(), (*b.table)[n].Bitmap.Bytes(), 512)) << n;
}

} // namespace
