#pragma once
#include "flash/DataFlashEngine.h"
#include "labels/model/LabelBitmap.h"
#include "labels/model/LabelSet.h"
#include "labels/model/SlotTable.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Flash geometry of the label store, from the chip table.
constexpr int32_t EraseBlockSize = ChipBlockSize;

// Where each region of the image lies in the device's serial flash.
constexpr uint32_t NameRegionStart = 0x4000;    // blocks 4 and 5
constexpr uint32_t ColourRegionStart = 0x8000;  // block 8
constexpr uint32_t BitmapRegionStart = 0x20000; // blocks 32 to 63

// A size rounded up to whole erase blocks.
int32_t RoundUpToEraseBlocks(int32_t size);

// Bit i of the input becomes bit 7 - i of the output.
uint8_t ReverseBits(uint8_t byte);

// The 4 bytes at the start of a rendered label's top row and of its page.
struct LabelHeader {
    static constexpr int Size = 4;
    uint8_t HalfBkgdWidth = 0; // background width / 2, low 8 bits
    uint8_t LastRow = 0;       // label height - 1
    uint8_t Chroma = 0;        // Cr bits 7..4 in bits 7..4, Cb bits 7..4 in bits 3..0
    uint8_t Luma = 0;          // Y

    static LabelHeader ReadFrom(const uint8_t* bytes);
    void WriteTo(uint8_t* bytes) const;
    bool operator==(const LabelHeader&) const = default;
};

// One slot's 512 bytes in the bitmap region: the header as it is, then every
// pixel byte of the bitmap with its bit order reversed, so that bit 0 is the
// leftmost pixel of a byte.
struct LabelPage {
    static constexpr int Size = ChipPageSize;
};

// A slot's page from its bitmap.
void EncodePage(const LabelBitmap& bitmap, std::span<uint8_t, LabelPage::Size> page);

// The one rule for the characters a name record cannot hold: the text as the
// record keeps it, every character above U+00FF (and every malformed byte) as
// '?', whoever gave it (the editor, the API, a label-set file, TSL). The
// state, the verification and the read-back compare the name record with it;
// the picture is drawn from it only for a text within Latin-1 (one beyond it
// is drawn whole, LabelRenderer::Line).
std::string StorableText(const std::string& text);

// One slot's 32 bytes in the name region: the label text, one byte per
// character (its code, U+0001..U+00FF), with a terminating 0 byte when the
// text is shorter than 32 characters.
struct NameRecord {
    static constexpr int Size = 32;
    // Stores the UTF-8 text; a character above U+00FF (or a malformed byte) is
    // stored as '?'. Bytes after the terminator are left as they were.
    static void Encode(std::span<uint8_t, Size> record, const std::string& text);
    // The name (UTF-8) when the record holds a 0 byte; none otherwise.
    static std::optional<std::string> Decode(std::span<const uint8_t, Size> record);
    // Every byte 0xFF: erased flash, no name ever stored.
    static bool Erased(std::span<const uint8_t, Size> record);

    // The one home of the 32-character rule. A text of 32 characters or more
    // (as the record stores them) keeps only its first 32, without
    // terminator, and no read-back returns it as a name.
    static bool Truncated(const std::string& text);
    // The record's bytes that hold the text: its characters and the
    // terminator, or its first 32 characters.
    static int StoredLength(const std::string& text);
    // Whether the record holds the text: its first StoredLength(text) bytes
    // are what Encode writes (the bytes after a terminator do not count).
    static bool Holds(std::span<const uint8_t, Size> record, const std::string& text);
    // The text the record holds, as Encode gives it back: StorableText cut to
    // 32 characters.
    static std::string Stored(const std::string& text);
};

// One slot's 4 bytes in the colour region: 0x00BBGGRR, little-endian.
struct ColourRecord {
    static constexpr int Size = 4;
    static void Encode(std::span<uint8_t, Size> record, uint32_t colour);
    static uint32_t Decode(std::span<const uint8_t, Size> record);
};

// The labels as a write puts them in the flash, composed from the label
// document and handed as a value to whoever drives the device: every slot's
// page, and each source's text and colour, whose records go into the flash
// side's buffers (the bytes around them are what the flash held).
struct ComposedLabels {
    std::vector<uint8_t> pages; // the bitmap region: every slot's page
    std::array<std::string, BoundSlotCount> texts{};
    std::array<uint32_t, BoundSlotCount> colours{};
};
ComposedLabels ComposeLabels(const LabelSlotTable& table, const LabelSet& labels);

// The three buffers that mirror the flash regions byte for byte. Allocated
// once at their full size and zero-filled; every byte that composition does
// not write (name tails, records of unbound slots, the colour buffer beyond
// its 256 records) is carried through unchanged.
class LabelFlashImage
{
  public:
    static constexpr int32_t BitmapSizeAsked = 0x20000;
    static constexpr int32_t NameSizeAsked = 0x2000;
    static constexpr int32_t ColourSizeAsked = 0x400;

    LabelFlashImage();

    // Held sizes, whole erase blocks; every loop over a buffer takes its bound
    // from these.
    const int32_t BitmapSize;
    const int32_t NameSize;
    const int32_t ColourSize;

    std::vector<uint8_t> BitmapBuffer;
    std::vector<uint8_t> NameBuffer;
    std::vector<uint8_t> ColourBuffer;

    // Every slot's page from its bitmap (the slots fill the bitmap region).
    void ComposePages(const LabelSlotTable& table);
    // Encodes the text of every source into its slot's record.
    void ComposeNames(const LabelSet& labels);
    // Stores the colour of every source into its slot's record.
    void ComposeColours(const LabelSet& labels);
    // All three, as a write prepares the image.
    void Compose(const LabelSlotTable& table, const LabelSet& labels);
    // The same from labels composed elsewhere.
    void Compose(const ComposedLabels& labels);

    // The three buffers with their flash addresses, in the order a write
    // programs them: bitmaps, names, colours.
    enum RegionId { Bitmaps = 0, Names = 1, Colours = 2 };
    struct Region {
        RegionId Id;
        const char* Name; // "bitmap", "name", "colour"
        uint32_t Start;   // flash address
        std::vector<uint8_t>* Buffer;
        int32_t Size; // held size
        int32_t Pages() const { return Size / LabelPage::Size; }
        int32_t FirstBlock() const { return int32_t(Start) / EraseBlockSize; }
        int32_t Blocks() const { return Size / EraseBlockSize; }
    };
    std::array<Region, 3> Regions();
    Region RegionOf(RegionId id) { return Regions()[size_t(id)]; }

    // A page of a region as the image holds it.
    const uint8_t* PageOf(RegionId id, int32_t page);

    std::span<uint8_t, LabelPage::Size> Page(int slot);
    std::span<const uint8_t, LabelPage::Size> Page(int slot) const;
    std::span<uint8_t, NameRecord::Size> NameRecordOf(int slot);
    std::span<const uint8_t, NameRecord::Size> NameRecordOf(int slot) const;
    std::span<uint8_t, ColourRecord::Size> ColourRecordOf(int slot);
    std::span<const uint8_t, ColourRecord::Size> ColourRecordOf(int slot) const;

    // Decoding for the read-back.
    std::optional<std::string> NameOf(int slot) const;
    uint32_t ColourOf(int slot) const;
};
