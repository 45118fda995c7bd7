/*
 * Reads and writes single pixels and rectangles on a one-bit surface, with the leftmost pixel in a
 * byte's highest bit. Pixel access and fills are clipped to the surface, so callers may pass
 * coordinates outside it.
 */
#include "labels/render/MonoSurface.h"

#include <algorithm>
#include <cstring>

bool MonoSurface::Pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return false;
    // For x = 10 this takes byte 1 and shifts by 5, which brings the third bit from the left down
    // to bit 0.
    return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1;
}

void MonoSurface::SetPixel(int x, int y, bool ink) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return;
    uint8_t mask = uint8_t(0x80u >> (x & 7));
    uint8_t& b = Row(y)[x >> 3];
    b = ink ? uint8_t(b | mask) : uint8_t(b & ~mask);
}

void MonoSurface::FillRect(int left, int top, int right, int bottom, bool ink) const
{
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, width);
    bottom = std::min(bottom, height);
    if (left >= right || top >= bottom)
        return;
    // Whole bytes in the middle, partial masks at both ends.
    int firstByte = left >> 3, lastByte = (right - 1) >> 3;
    uint8_t headMask = uint8_t(0xFFu >> (left & 7));
    uint8_t tailMask = uint8_t(0xFFu << (7 - ((right - 1) & 7)));
    for (int y = top; y < bottom; ++y) {
        uint8_t* row = Row(y);
        if (firstByte == lastByte) {
            // Both ends fall in one byte, so only bits in both masks count: 2 to 5 gives 0x3F &
            // 0xF8 = 0x38.
            uint8_t m = headMask & tailMask;
            row[firstByte] = ink ? uint8_t(row[firstByte] | m) : uint8_t(row[firstByte] & ~m);
            continue;
        }
        row[firstByte] = ink ? uint8_t(row[firstByte] | headMask) : uint8_t(row[firstByte] & ~headMask);
        if (lastByte - firstByte > 1)
            std::memset(row + firstByte + 1, ink ? 0xFF : 0x00, size_t(lastByte - firstByte - 1));
        row[lastByte] = ink ? uint8_t(row[lastByte] | tailMask) : uint8_t(row[lastByte] & ~tailMask);
    }
}

bool MonoSurface::RowHasInk(int y) const
{
    // Unlike the pixel calls, this does not check y, which must be a valid row. Whole bytes are
    // tested, so padding bits past the width must be clear.
    const uint8_t* row = Row(y);
    int bytes = (width + 7) >> 3;
    for (int i = 0; i < bytes; ++i)
        if (row[i])
            return true;
    return false;
}
