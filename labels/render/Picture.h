#pragma once
#include "labels/model/LabelBitmap.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class DeviceFlash;
class LabelDocument;

// Pictures of the labels as the multiviewer shows them: per source its
// caption, and below it the label's background box (the header's width) in
// black with the ink in the label's font colour.

// One label as the renderer draws it: 16 rows of 32 bytes, the most
// significant bit of a byte its leftmost pixel, the header in bytes 0..3.
struct LabelPicture {
    std::array<uint8_t, LabelBitmap::ByteCount> bitmap{};
    uint32_t colour = 0; // 0x00BBGGRR; the top byte is ignored

    int BoxWidth() const { return 2 * bitmap[0]; } // twice HalfBkgdWidth
    bool Ink(int x, int y) const { return bitmap[size_t(32 * y + x / 8)] >> (7 - x % 8) & 1; }
};

LabelPicture PictureOfBitmap(const LabelBitmap& bitmap, uint32_t colour);
// From a page of the bitmap region: the header as it is, the pixel bytes with
// their bit order reversed back.
LabelPicture PictureOfPage(std::span<const uint8_t, 512> page, uint32_t colour);

struct LabelTile {
    std::string caption;
    std::optional<LabelPicture> label; // none: the label is not known
    bool cut = false;                  // framed in red: the multiviewer does not show all of it
};

// A source's tile from the document (rendered): its label as rendered, or as
// the flash holds it (the bitmap page and the colour record as last read),
// framed when the label as rendered is cut.
LabelTile RenderedTile(const LabelDocument& document, int slot);
LabelTile FlashTile(const LabelDocument& document, const DeviceFlash& flash, int slot);

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, rows top to bottom

    bool operator==(const RgbImage&) const = default;
};

// The tiles in a grid of `columns`, every pixel drawn `scale` times in each
// direction.
inline constexpr int SheetColumns = 6;
RgbImage DrawLabelSheet(const std::vector<LabelTile>& tiles, int columns = SheetColumns, int scale = 2);

// The PNG file's bytes.
bool EncodePng(const RgbImage& image, std::string& png, std::string& error);
// Replaces the file whole (never a half-written picture).
bool WritePng(const std::string& path, const RgbImage& image, std::string& error);
bool ReadPng(const std::string& path, RgbImage& image, std::string& error);
