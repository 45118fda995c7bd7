#pragma once
#include <cstdint>

// A one-bit image in memory that the font rasteriser and the renderer draw on:
// rows of `stride` bytes, row 0 at the top, the most significant bit of a byte
// its leftmost pixel. A set bit is ink (white), a clear bit background (black).
// The surface does not own its bytes.
struct MonoSurface {
    uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    uint8_t* Row(int y) const { return bits + y * stride; }
    bool Pixel(int x, int y) const;
    // Sets or clears one pixel; a pixel outside the surface is ignored.
    void SetPixel(int x, int y, bool ink) const;
    // Fills the rectangle from (left, top) up to, not including, (right, bottom),
    // cut at the surface's edges.
    void FillRect(int left, int top, int right, int bottom, bool ink) const;
    void Fill(bool ink) const { FillRect(0, 0, width, height, ink); }
    bool RowHasInk(int y) const;
};
