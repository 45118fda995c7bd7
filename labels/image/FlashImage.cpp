/*
 * Lays out the labels as the bytes the flash holds: a page per slot's bitmap, a fixed-size name
 * record and a colour record. The image keeps one buffer for each region, rounded up to whole
 * erase blocks, and Regions ties each buffer to its place on the chip. Composing encodes the
 * slots' bitmaps and the bound slots' texts and colours into those buffers; NameOf and ColourOf
 * decode the records again. ComposeLabels takes the same content into a separate value, which the
 * image can take in later without the table or the set.
 */
#include "labels/image/FlashImage.h"

#include "platform/CodePage.h"

#include <algorithm>

// Adds what is missing to the next multiple. With blocks of 4096 bytes, 5000 leaves 904 over and
// becomes 5000 + 4096 - 904 = 8192; 0 and exact multiples stay as they are.
int32_t RoundUpToEraseBlocks(int32_t size)
{
    if (size % EraseBlockSize != 0)
        size = size + EraseBlockSize - size % EraseBlockSize;
    return size;
}

// Bit i moves to bit 7 - i: 0x06 has bits 1 and 2 set, which become bits 6 and 5, giving 0x60.
uint8_t ReverseBits(uint8_t byte)
{
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i)
        if (byte & (1u << i))
            out = uint8_t(out | (0x80u >> i));
    return out;
}

namespace
{

// ReverseBits for every byte value, for the page loop.
struct ReverseTable {
    uint8_t bytes[256];
    ReverseTable()
    {
        for (int i = 0; i < 256; ++i)
            bytes[i] = ReverseBits(uint8_t(i));
    }
};
// Filled during static initialisation, so EncodePage cannot be relied on from another source
// file's static initialiser, which may run earlier.
const ReverseTable reversed;

} // namespace

void EncodePage(const LabelBitmap& bitmap, std::span<uint8_t, LabelPage::Size> page)
{
    static_assert(LabelBitmap::ByteCount == LabelPage::Size);
    // The header is copied unchanged, because LabelHeader::ReadFrom takes its bytes as plain
    // values; only the bytes after it have their bits reversed.
    std::copy_n(bitmap.Bytes(), LabelHeader::Size, page.begin());
    for (int i = LabelHeader::Size; i < LabelPage::Size; ++i)
        page[size_t(i)] = reversed.bytes[bitmap.Bytes()[i]];
}

// The byte order here is the stored layout and must mirror WriteTo.
LabelHeader LabelHeader::ReadFrom(const uint8_t* bytes)
{
    return LabelHeader{bytes[0], bytes[1], bytes[2], bytes[3]};
}

void LabelHeader::WriteTo(uint8_t* bytes) const
{
    bytes[0] = HalfBkgdWidth;
    bytes[1] = LastRow;
    bytes[2] = Chroma;
    bytes[3] = Luma;
}

// The round trip through the code page shows what a text becomes once stored, without cutting it
// to the record's length; Stored does both.
std::string StorableText(const std::string& text)
{
    return FromAnsi(ToAnsi(text));
}

void NameRecord::Encode(std::span<uint8_t, Size> record, const std::string& text)
{
    // The code page conversion already turns every character above U+00FF
    // into '?', so the text always keeps its terminator and its tail.
    std::string bytes = ToAnsi(text);
    size_t stored = 0;
    for (char c : bytes) {
        record[stored++] = uint8_t(c);
        // An embedded zero ends the name early. A text of Size bytes or more fills the record and
        // leaves no terminator, and Decode then finds no name.
        if (c == '\0' || stored == size_t(Size))
            return;
    }
    // The loop returned if the record was full, so there is room for this byte. Whatever follows
    // the terminator is left untouched, which Holds relies on.
    record[stored] = 0;
}

std::optional<std::string> NameRecord::Decode(std::span<const uint8_t, Size> record)
{
    auto end = std::find(record.begin(), record.end(), uint8_t(0));
    // A record without a zero holds no name; an erased one, all 0xFF, ends here too, and Erased
    // tells it apart.
    if (end == record.end())
        return std::nullopt;
    return FromAnsi(std::string(record.begin(), end));
}

bool NameRecord::Erased(std::span<const uint8_t, Size> record)
{
    return std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0xFF; });
}

bool NameRecord::Truncated(const std::string& text)
{
    // The terminator needs a byte of its own, so the longest text that fits has Size - 1 bytes.
    return ToAnsi(text).size() >= size_t(Size);
}

int NameRecord::StoredLength(const std::string& text)
{
    // Counts the terminator, up to the record's size: "ABC" takes 4 bytes.
    return int(std::min(ToAnsi(text).size() + 1, size_t(Size)));
}

bool NameRecord::Holds(std::span<const uint8_t, Size> record, const std::string& text)
{
    // Encoded over a copy, so that the bytes after the terminator are the record's own.
    std::array<uint8_t, Size> wanted{};
    std::copy(record.begin(), record.end(), wanted.begin());
    Encode(wanted, text);
    return std::equal(record.begin(), record.end(), wanted.begin());
}

std::string NameRecord::Stored(const std::string& text)
{
    return FromAnsi(ToAnsi(text).substr(0, size_t(Size)));
}

void ColourRecord::Encode(std::span<uint8_t, Size> record, uint32_t colour)
{
    // Lowest byte first: 0x00112233 is stored as 33 22 11 00.
    for (int i = 0; i < Size; ++i)
        record[size_t(i)] = uint8_t(colour >> (8 * i));
}

uint32_t ColourRecord::Decode(std::span<const uint8_t, Size> record)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(record[0]) | uint32_t(record[1]) << 8 | uint32_t(record[2]) << 16 | uint32_t(record[3]) << 24;
}

LabelFlashImage::LabelFlashImage()
    : BitmapSize(RoundUpToEraseBlocks(BitmapSizeAsked)), NameSize(RoundUpToEraseBlocks(NameSizeAsked)),
      ColourSize(RoundUpToEraseBlocks(ColourSizeAsked)), BitmapBuffer(size_t(BitmapSize), 0),
      NameBuffer(size_t(NameSize), 0), ColourBuffer(size_t(ColourSize), 0)
{
}

// The slot is not checked here or in the other accessors, so the caller must keep it within the
// table.
std::span<uint8_t, LabelPage::Size> LabelFlashImage::Page(int slot)
{
    return std::span<uint8_t, LabelPage::Size>(BitmapBuffer.data() + size_t(slot) * LabelPage::Size, LabelPage::Size);
}

std::span<const uint8_t, LabelPage::Size> LabelFlashImage::Page(int slot) const
{
    return std::span<const uint8_t, LabelPage::Size>(BitmapBuffer.data() + size_t(slot) * LabelPage::Size,
                                                     LabelPage::Size);
}

std::span<uint8_t, NameRecord::Size> LabelFlashImage::NameRecordOf(int slot)
{
    return std::span<uint8_t, NameRecord::Size>(NameBuffer.data() + size_t(slot) * NameRecord::Size, NameRecord::Size);
}

std::span<const uint8_t, NameRecord::Size> LabelFlashImage::NameRecordOf(int slot) const
{
    return std::span<const uint8_t, NameRecord::Size>(NameBuffer.data() + size_t(slot) * NameRecord::Size,
                                                      NameRecord::Size);
}

std::span<uint8_t, ColourRecord::Size> LabelFlashImage::ColourRecordOf(int slot)
{
    return std::span<uint8_t, ColourRecord::Size>(ColourBuffer.data() + size_t(slot) * ColourRecord::Size,
                                                  ColourRecord::Size);
}

std::span<const uint8_t, ColourRecord::Size> LabelFlashImage::ColourRecordOf(int slot) const
{
    return std::span<const uint8_t, ColourRecord::Size>(ColourBuffer.data() + size_t(slot) * ColourRecord::Size,
                                                        ColourRecord::Size);
}

void LabelFlashImage::ComposePages(const LabelSlotTable& table)
{
    static_assert(BitmapSizeAsked / LabelPage::Size == LabelSlotTable::SlotCount);
    for (int n = 0; n < LabelSlotTable::SlotCount; ++n)
        EncodePage(table[n].Bitmap, Page(n));
}

void LabelFlashImage::ComposeNames(const LabelSet& labels)
{
    // Only bound slots are encoded. The other slots keep the records in the buffer, which is why
    // the device's own should be read before composing for a write.
    for (const SlotBinding& binding : SlotBindings)
        NameRecord::Encode(NameRecordOf(binding.Slot), labels.Text(binding.Slot));
}

void LabelFlashImage::ComposeColours(const LabelSet& labels)
{
    for (const SlotBinding& binding : SlotBindings)
        ColourRecord::Encode(ColourRecordOf(binding.Slot), labels.Colour(binding.Slot));
}

void LabelFlashImage::Compose(const LabelSlotTable& table, const LabelSet& labels)
{
    ComposeNames(labels);
    ComposeColours(labels);
    ComposePages(table);
}

ComposedLabels ComposeLabels(const LabelSlotTable& table, const LabelSet& labels)
{
    ComposedLabels composed;
    composed.pages.resize(size_t(LabelSlotTable::SlotCount) * LabelPage::Size);
    for (int n = 0; n < LabelSlotTable::SlotCount; ++n)
        EncodePage(table[n].Bitmap, std::span<uint8_t, LabelPage::Size>(
                                        composed.pages.data() + size_t(n) * LabelPage::Size, LabelPage::Size));
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        // Texts and colours are indexed by position in SlotBindings, not by slot number; Compose
        // reads them back by the same index.
        composed.texts[i] = labels.Text(SlotBindings[i].Slot);
        composed.colours[i] = labels.Colour(SlotBindings[i].Slot);
    }
    return composed;
}

void LabelFlashImage::Compose(const ComposedLabels& labels)
{
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        NameRecord::Encode(NameRecordOf(SlotBindings[i].Slot), labels.texts[i]);
        ColourRecord::Encode(ColourRecordOf(SlotBindings[i].Slot), labels.colours[i]);
    }
    // Covers one page per slot; any padding from the rounding up to erase blocks keeps its bytes.
    std::copy(labels.pages.begin(), labels.pages.end(), BitmapBuffer.begin());
}

// Each entry points at the buffer member itself, so it stays good when ReadRecords moves new bytes
// in, but not beyond the image's lifetime.
std::array<LabelFlashImage::Region, 3> LabelFlashImage::Regions()
{
    return {{{Bitmaps, "bitmap", BitmapRegionStart, &BitmapBuffer, BitmapSize},
             {Names, "name", NameRegionStart, &NameBuffer, NameSize},
             {Colours, "colour", ColourRegionStart, &ColourBuffer, ColourSize}}};
}

const uint8_t* LabelFlashImage::PageOf(RegionId id, int32_t page)
{
    // This points into the buffer's storage, so the pointer must not be kept across a ReadRecords
    // that replaces the buffer.
    return RegionOf(id).Buffer->data() + size_t(page) * LabelPage::Size;
}

std::optional<std::string> LabelFlashImage::NameOf(int slot) const
{
    return NameRecord::Decode(std::span<const uint8_t, NameRecord::Size>(
        NameBuffer.data() + size_t(slot) * NameRecord::Size, NameRecord::Size));
}

uint32_t LabelFlashImage::ColourOf(int slot) const
{
    return ColourRecord::Decode(std::span<const uint8_t, ColourRecord::Size>(
        ColourBuffer.data() + size_t(slot) * ColourRecord::Size, ColourRecord::Size));
}
