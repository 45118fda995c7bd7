#include "labels/image/FlashImage.h"
#include "BoundTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace
{

TEST(LabelFlashImage, BuffersAreWholeEraseBlocksAndZeroFilled)
{
    LabelFlashImage image;
    EXPECT_EQ(image.BitmapSize, 0x20000);
    EXPECT_EQ(image.NameSize, 0x2000);
    EXPECT_EQ(image.ColourSize, 4096); // 1024 asked, rounded up to one block
    EXPECT_EQ(image.BitmapBuffer.size(), 0x20000u);
    EXPECT_EQ(image.NameBuffer.size(), 0x2000u);
    EXPECT_EQ(image.ColourBuffer.size(), 4096u);
    for (auto* buffer : {&image.BitmapBuffer, &image.NameBuffer, &image.ColourBuffer})
        EXPECT_TRUE(std::all_of(buffer->begin(), buffer->end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(image.ColourSize / LabelPage::Size, 8); // the colour region is 8 pages, not 2

    const struct {
        int32_t in, out;
    } rounding[] = {{0, 0}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}, {0x400, 0x1000}};
    for (auto r : rounding)
        EXPECT_EQ(RoundUpToEraseBlocks(r.in), r.out) << r.in;
}

TEST(ReverseBits, MirrorsEveryBit)
{
    const struct {
        uint8_t in, out;
    } cases[] = {{0x00, 0x00}, {0xFF, 0xFF}, {0x80, 0x01}, {0x01, 0x80}, {0xF0, 0x0F}, {0xA0, 0x05}, {0x12, 0x48}};
    for (auto c : cases)
        EXPECT_EQ(ReverseBits(c.in), c.out) << int(c.in);
    for (int b = 0; b < 256; ++b)
        ASSERT_EQ(ReverseBits(ReverseBits(uint8_t(b))), b);
}

TEST(LabelFlashImage, PagesKeepTheHeaderAndReverseEveryPixelByte)
{
    auto table = std::make_unique<LabelSlotTable>();
    LabelBitmap& bm = (*table)[3].Bitmap;
    LabelHeader{0x80, 0x0F, 0x88, 0xFF}.WriteTo(bm.Row(0));
    bm.SetPixel(32, 0, true);   // row 0, byte 4, leftmost pixel
    bm.SetPixel(0, 1, true);    // row 1, byte 0, leftmost pixel
    bm.SetPixel(255, 15, true); // last byte, rightmost pixel
    (*table)[4].Bitmap.SetPixel(7, 2, true);

    LabelFlashImage image;
    image.ComposePages(*table);
    const uint8_t* page = image.BitmapBuffer.data() + 3 * 512;
    EXPECT_EQ(page[0], 0x80); // the header stays as it is
    EXPECT_EQ(page[1], 0x0F);
    EXPECT_EQ(page[2], 0x88);
    EXPECT_EQ(page[3], 0xFF);
    EXPECT_EQ(page[4], 0x01);
    EXPECT_EQ(page[32], 0x01);
    EXPECT_EQ(page[511], 0x80);
    EXPECT_EQ(image.BitmapBuffer[4 * 512 + 2 * 32], 0x80); // pixel 7 is bit 7 in the page
    // Pixel x of row r is bit (x mod 8) of page byte 32r + x/8.
    for (int i = 4; i < 512; ++i)
        EXPECT_EQ(page[i], ReverseBits(bm.Bytes()[i])) << i;
    // The bitmaps themselves are left alone.
    EXPECT_EQ(bm.Row(1)[0], 0x80);
}

TEST(LabelFlashImage, UnboundSlotPagesAreRebuiltFromTheirBitmapsEveryTime)
{
    auto table = std::make_unique<LabelSlotTable>();
    LabelFlashImage image;
    std::fill(image.BitmapBuffer.begin(), image.BitmapBuffer.end(), 0x5A);
    image.ComposePages(*table);
    EXPECT_TRUE(std::all_of(image.BitmapBuffer.begin(), image.BitmapBuffer.end(), [](uint8_t b) { return b == 0; }));
}

TEST(NameRecord, EncodesTextsAtTheEdgesOfTheRecord)
{
    const std::string s31(31, 'a'), s32(32, 'b'), s40(40, 'c');
    const struct {
        std::string text;
        std::string stored; // the bytes written, terminator included
    } cases[] = {
        {"", std::string(1, '\0')},
        {"In 1", std::string("In 1\0", 5)},
        {s31, s31 + '\0'},
        {s32, s32},                                   // fills the record, no terminator
        {s40, s40.substr(0, 32)},                     // cut to 32 bytes
        {"Caf\xC3\xA9", std::string("Caf\xE9\0", 5)}, // U+00E9 is one byte
        {"A\xE2\x82\xAC"
         "B",
         std::string("A?B\0", 4)}, // U+20AC above U+00FF becomes '?'
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 32> record;
        record.fill(0xEE);
        NameRecord::Encode(record, c.text);
        const std::string written(record.begin(), record.begin() + long(c.stored.size()));
        EXPECT_EQ(written, c.stored) << c.text;
        // Nothing after the stored bytes is touched.
        for (size_t i = c.stored.size(); i < record.size(); ++i)
            EXPECT_EQ(record[i], 0xEE) << c.text << " byte " << i;
    }
}

TEST(NameRecord, DecodesOnlyRecordsWithATerminator)
{
    std::array<uint8_t, 32> record;
    record.fill(0xFF); // erased flash
    EXPECT_EQ(NameRecord::Decode(record), std::nullopt);
    record.fill(0);
    EXPECT_EQ(NameRecord::Decode(record), std::string()); // an all-zero record is an empty name
    record.fill('x');
    EXPECT_EQ(NameRecord::Decode(record), std::nullopt); // a 32-character name reads back as none

    const std::string s31(31, 'q');
    NameRecord::Encode(record, s31);
    EXPECT_EQ(record[31], 0);
    EXPECT_EQ(NameRecord::Decode(record), s31);

    record.fill(0xFF);
    NameRecord::Encode(record, "Caf\xC3\xA9");
    EXPECT_EQ(NameRecord::Decode(record), "Caf\xC3\xA9"); // back to UTF-8
}

TEST(ColourRecord, IsLittleEndianAndUnchecked)
{
    std::array<uint8_t, 4> record{};
    ColourRecord::Encode(record, 0x00C08040);
    EXPECT_EQ(record, (std::array<uint8_t, 4>{0x40, 0x80, 0xC0, 0x00}));
    EXPECT_EQ(ColourRecord::Decode(record), 0x00C08040u);
    record.fill(0xFF);
    EXPECT_EQ(ColourRecord::Decode(record), 0xFFFFFFFFu);
}

TEST(LabelFlashImage, ComposesRecordsOfBoundSlotsAndCarriesEveryOtherByte)
{
    BoundTable t;
    t.LoadDefaults();
    t.Box(54).SetColour(0x00123456);
    t.Box(69).SetColour(0x00ABCDEF);
    t.Box(0).SetText("A much longer first name");

    LabelFlashImage image;
    // What a read-back of a used device leaves in the buffers.
    std::fill(image.NameBuffer.begin(), image.NameBuffer.end(), 0xA5);
    std::fill(image.ColourBuffer.begin(), image.ColourBuffer.end(), 0x3C);
    image.Compose(*t.table, t.labels);

    EXPECT_EQ(image.ColourOf(54), 0x00123456u);
    EXPECT_EQ(image.ColourBuffer[216], 0x56); // Clip 1 at offset 4 x 54
    EXPECT_EQ(image.ColourOf(69), 0x00ABCDEFu);
    EXPECT_EQ(image.ColourOf(0), 0x00FFFFFFu);
    for (int n = 36; n <= 44; ++n)
        EXPECT_EQ(image.ColourOf(n), 0x3C3C3C3Cu) << n;
    for (size_t i = 1024; i < image.ColourBuffer.size(); ++i)
        ASSERT_EQ(image.ColourBuffer[i], 0x3C) << i;

    EXPECT_EQ(image.NameOf(0), "A much longer first name");
    EXPECT_EQ(image.NameOf(206), "In 7");
    EXPECT_EQ(image.NameOf(235), "In 36");
    EXPECT_EQ(image.NameOf(236), std::nullopt); // unbound: its 0xA5 bytes carried unchanged
    for (int n : {36, 56, 65, 70, 144, 255})
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(image.NameBuffer[size_t(32 * n + i)], 0xA5) << n;

    // A shorter name leaves the tail of the longer one behind its terminator.
    t.Box(0).SetText("PGM");
    image.ComposeNames(t.labels);
    EXPECT_EQ(image.NameOf(0), "PGM");
    EXPECT_EQ(std::string(image.NameBuffer.begin() + 4, image.NameBuffer.begin() + 24), "ch longer first name");
}

} // namespace
