#pragma once
#include "labels/render/MonoSurface.h"

#include <array>
#include <cstdint>

// The picture of one label: 256 x 16 pixels, one bit per pixel, 32 bytes a
// row, the most significant bit of a byte its leftmost pixel. Pixel x of row r
// is bit 7 - (x mod 8) of byte 32r + x/8. Once rendered, the first 4 bytes of
// row 0 hold the label's header instead of pixels.
class LabelBitmap
{
  public:
    static constexpr int Width = 256;
    static constexpr int Height = 16;
    static constexpr int RowBytes = Width / 8;
    static constexpr int ByteCount = RowBytes * Height;

    uint8_t* Bytes() { return bytes_.data(); }
    const uint8_t* Bytes() const { return bytes_.data(); }
    uint8_t* Row(int r) { return bytes_.data() + r * RowBytes; }
    const uint8_t* Row(int r) const { return bytes_.data() + r * RowBytes; }

    bool Pixel(int x, int y) const { return Surface().Pixel(x, y); }
    void SetPixel(int x, int y, bool ink) { Surface().SetPixel(x, y, ink); }
    // Right and bottom edges excluded, cut at the bitmap's edges.
    void FillRect(int left, int top, int right, int bottom, bool ink)
    {
        Surface().FillRect(left, top, right, bottom, ink);
    }

    MonoSurface Surface() { return MonoSurface{bytes_.data(), Width, Height, RowBytes}; }
    MonoSurface Surface() const
    {
        // Read-only callers only use Pixel and RowHasInk.
        return MonoSurface{const_cast<uint8_t*>(bytes_.data()), Width, Height, RowBytes};
    }

  private:
    std::array<uint8_t, ByteCount> bytes_{};
};
