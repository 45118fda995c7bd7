/*
 * Draws labels as a sheet of captioned RGB tiles and moves such pictures to and from PNG. A tile's
 * label comes either from the rendered bitmap or from a flash page, and both are first brought to
 * the same bit order, so the drawing code needs to know only one. The sheet is painted on a canvas
 * in unscaled pixels and enlarged in the last step.
 */
#include "labels/render/Picture.h"

#include "labels/flows/DeviceFlash.h"
#include "labels/image/FlashImage.h"
#include "labels/model/LabelDocument.h"
#include "labels/render/FontRasteriser.h"
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cstring>
#include <png.h>

namespace
{
// Sheet layout, in unscaled pixels.
constexpr int Margin = 8;        // around the sheet and between tiles
constexpr int CaptionPoints = 8; // caption size
constexpr int CaptionGap = 2;    // between caption and label
constexpr int LabelWidth = LabelBitmap::Width;
constexpr int LabelHeight = LabelBitmap::Height;
constexpr int HeaderPixels = LabelHeader::Size * 8; // the header's bytes take the top row's first 32 pixels

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb SheetColour{0x24, 0x24, 0x24};
constexpr Rgb CaptionColour{0xE0, 0xE0, 0xE0};
constexpr Rgb PictureColour{0x70, 0x70, 0x70}; // stands for the source picture behind the label
constexpr Rgb BoxColour{0x00, 0x00, 0x00};
constexpr Rgb UnknownColour{0x40, 0x40, 0x40};
constexpr Rgb CutColour{0xFF, 0x30, 0x30}; // the frame of a label the multiviewer does not show whole

// Pixels outside the canvas are dropped in Set, which Fill and Frame go through, so callers may
// draw over an edge without clipping.
class Canvas
{
  public:
    Canvas(int width, int height) : width_(width), height_(height), rgb_(size_t(width) * height * 3) {}
    void Set(int x, int y, Rgb c)
    {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return;
        uint8_t* p = &rgb_[(size_t(y) * width_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void Fill(int x, int y, int w, int h, Rgb c)
    {
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx)
                Set(xx, yy, c);
    }
    // A one-pixel frame inside the rectangle.
    void Frame(int x, int y, int w, int h, Rgb c)
    {
        Fill(x, y, w, 1, c);
        Fill(x, y + h - 1, w, 1, c);
        Fill(x, y, 1, h, c);
        Fill(x + w - 1, y, 1, h, c);
    }
    // Each target pixel is looked up by integer division: at scale 2, columns 6 and 7 both copy
    // source column 3.
    RgbImage Scaled(int scale) const
    {
        RgbImage image{width_ * scale, height_ * scale, {}};
        image.rgb.resize(size_t(image.width) * image.height * 3);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x)
                std::memcpy(&image.rgb[(size_t(y) * image.width + x) * 3],
                            &rgb_[(size_t(y / scale) * width_ + x / scale) * 3], 3);
        return image;
    }

  private:
    int width_, height_;
    std::vector<uint8_t> rgb_;
};

void DrawLabel(Canvas& canvas, int left, int top, const LabelPicture& label)
{
    canvas.Fill(left, top, LabelWidth, LabelHeight, PictureColour);
    // The header's byte can ask for up to 2 * 255 = 510 pixels, so the box is held to the label's
    // width. Ink right of the box is not drawn.
    const int box = std::min(label.BoxWidth(), LabelWidth);
    canvas.Fill(left, top, box, LabelHeight, BoxColour);
    const Rgb ink{static_cast<uint8_t>(label.colour), static_cast<uint8_t>(label.colour >> 8),
                  static_cast<uint8_t>(label.colour >> 16)};
    // The top row starts after the header, whose bits would otherwise show up as ink.
    for (int y = 0; y < LabelHeight; ++y)
        for (int x = y == 0 ? HeaderPixels : 0; x < box; ++x)
            if (label.Ink(x, y))
                canvas.Set(left + x, top + y, ink);
}
} // namespace

LabelPicture PictureOfBitmap(const LabelBitmap& bitmap, uint32_t colour)
{
    LabelPicture picture;
    std::copy(bitmap.Bytes(), bitmap.Bytes() + LabelBitmap::ByteCount, picture.bitmap.begin());
    picture.colour = colour;
    return picture;
}

LabelPicture PictureOfPage(std::span<const uint8_t, 512> page, uint32_t colour)
{
    LabelPicture picture;
    // The header stays as it is because BoxWidth reads byte 0 as a number: 0x80 means a box of 256
    // pixels, but reversed to 0x01 it would mean 2. A pixel byte 0x01 becomes 0x80.
    for (size_t i = 0; i < page.size(); ++i)
        picture.bitmap[i] = i < LabelHeader::Size ? page[i] : ReverseBits(page[i]);
    picture.colour = colour;
    return picture;
}

LabelTile RenderedTile(const LabelDocument& document, int slot)
{
    return {SourceCaption(slot), PictureOfBitmap(document.Slots()[slot].Bitmap, document.Labels().Colour(slot)),
            document.Cuts(slot).Any()};
}

LabelTile FlashTile(const LabelDocument& document, const DeviceFlash& flash, int slot)
{
    // The span only borrows the page, which must hold LabelPage::Size bytes; PictureOfPage copies
    // them before this returns.
    const std::span<const uint8_t, LabelPage::Size> page(flash.Contents().Page(LabelFlashImage::Bitmaps, slot),
                                                         LabelPage::Size);
    return {SourceCaption(slot), PictureOfPage(page, flash.Image().ColourOf(slot)), document.Cuts(slot).Any()};
}

RgbImage DrawLabelSheet(const std::vector<LabelTile>& tiles, int columns, int scale)
{
    FontRasteriser fonts;
    RasterFont& font = fonts.Font("", CaptionPoints, false);
    const int captionHeight = font.Ascent() + font.Descent();
    const int tileHeight = captionHeight + CaptionGap + LabelHeight;
    // Rounded up, so a part-filled row counts: 7 tiles in 6 columns give (7 + 5) / 6 = 2 rows, and
    // no tiles give none. `columns` must be at least 1.
    const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
    Canvas canvas(Margin + columns * (LabelWidth + Margin), Margin + rows * (tileHeight + Margin));
    canvas.Fill(0, 0, Margin + columns * (LabelWidth + Margin), Margin + rows * (tileHeight + Margin), SheetColour);

    // One strip of caption bits serves all tiles in turn. The surface only points into it, so the
    // vector must stay alive and keep its size while captions are drawn.
    std::vector<uint8_t> captionBits(size_t(LabelWidth / 8) * captionHeight);
    const MonoSurface caption{captionBits.data(), LabelWidth, captionHeight, LabelWidth / 8};
    for (size_t i = 0; i < tiles.size(); ++i) {
        // With 6 columns, tile 7 lands in column 1 of row 1, so its left edge is 8 + 1 * (256 + 8)
        // = 272.
        const int left = Margin + static_cast<int>(i) % columns * (LabelWidth + Margin);
        const int top = Margin + static_cast<int>(i) / columns * (tileHeight + Margin);
        // Without this the ink of the previous caption would stay under the new one.
        caption.Fill(false);
        font.Draw(caption, 0, 0, tiles[i].caption);
        for (int y = 0; y < captionHeight; ++y)
            for (int x = 0; x < LabelWidth; ++x)
                if (caption.Pixel(x, y))
                    canvas.Set(left + x, top + y, CaptionColour);
        const int labelTop = top + captionHeight + CaptionGap;
        if (tiles[i].label)
            DrawLabel(canvas, left, labelTop, *tiles[i].label);
        else
            canvas.Fill(left, labelTop, LabelWidth, LabelHeight, UnknownColour);
        // The frame lies one pixel outside the label, in the margin and the caption gap, so it
        // covers none of the label's own pixels.
        if (tiles[i].cut)
            canvas.Frame(left - 1, labelTop - 1, LabelWidth + 2, LabelHeight + 2, CutColour);
    }
    return canvas.Scaled(scale);
}

bool EncodePng(const RgbImage& image, std::string& png, std::string& error)
{
    png_image header;
    std::memset(&header, 0, sizeof header);
    header.version = PNG_IMAGE_VERSION;
    header.width = static_cast<png_uint_32>(image.width);
    header.height = static_cast<png_uint_32>(image.height);
    header.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call has no buffer and only reports the size needed; the second writes the bytes.
    // The row stride 0 tells libpng that rows are packed, so rgb must hold width * height * 3
    // bytes.
    if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) {
        error = std::string("cannot encode the picture: ") + header.message;
        png_image_free(&header);
        return false;
    }
    png.assign(size, '\0');
    if (!png_image_write_to_memory(&header, png.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
        error = std::string("cannot encode the picture: ") + header.message;
        png_image_free(&header);
        return false;
    }
    png.resize(size);
    return true;
}

bool WritePng(const std::string& path, const RgbImage& image, std::string& error)
{
    std::string png, why;
    if (!EncodePng(image, png, error))
        return false;
    if (!WriteFileAtomically(path, png, why)) {
        error = path + ": cannot write the picture: " + why;
        return false;
    }
    return true;
}

bool ReadPng(const std::string& path, RgbImage& image, std::string& error)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        error = path + ": " + png.message;
        return false;
    }
    // Asks libpng to convert whatever the file holds to 8-bit RGB. It must be set before
    // PNG_IMAGE_SIZE, which works out the buffer size from it.
    png.format = PNG_FORMAT_RGB;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgb.assign(PNG_IMAGE_SIZE(png), 0);
    // A failure here leaves the new width and height in `image` with pixels that may be
    // incomplete, so callers must go by the return value.
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        error = path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}
