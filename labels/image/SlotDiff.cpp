/*
 * Compares what a slot should hold with the bytes held for it and gives the differences part by
 * part. Both sources of held bytes are first brought to the same set of views, so the comparison
 * need not know whether they came from the flash contents or an image.
 */
#include "labels/image/SlotDiff.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <bit>

HeldSlot HeldSlot::Of(const FlashContents& contents, int slot)
{
    using R = LabelFlashImage::RegionId;
    // Views, not copies: `contents` must outlive them. Whether the pages are known is not checked
    // here; the caller must do so.
    return {
        std::span<const uint8_t, LabelPage::Size>(contents.Page(R::Bitmaps, slot), LabelPage::Size),
        std::span<const uint8_t, NameRecord::Size>(contents.At(R::Names, slot * NameRecord::Size), NameRecord::Size),
        std::span<const uint8_t, ColourRecord::Size>(contents.At(R::Colours, slot * ColourRecord::Size),
                                                     ColourRecord::Size)};
}

HeldSlot HeldSlot::Of(const LabelFlashImage& image, int slot)
{
    return {image.Page(slot), image.NameRecordOf(slot), image.ColourRecordOf(slot)};
}

namespace
{
bool AllErased(std::span<const uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}
} // namespace

SlotDiff DiffSlot(const IntendedSlot& intended, const HeldSlot& held)
{
    SlotDiff diff;
    if (intended.page && !std::equal(intended.page->begin(), intended.page->end(), held.page.begin())) {
        PictureDifference picture;
        picture.intended = LabelHeader::ReadFrom(intended.page->data());
        picture.held = LabelHeader::ReadFrom(held.page.data());
        // Starts after the header, so a page that differs only there gives a picture difference
        // with 0 pixels. Each differing bit counts: 0xF0 against 0xFF adds 4.
        for (size_t i = LabelHeader::Size; i < size_t(LabelPage::Size); ++i)
            picture.pixels += std::popcount(static_cast<unsigned>((*intended.page)[i] ^ held.page[i]));
        picture.erased = AllErased(held.page);
        diff.picture = picture;
    }
    if (!intended.text)
        return diff;
    if (!NameRecord::Holds(held.name, *intended.text)) {
        // Without a 0 byte `end` is the record's end, so all 32 bytes become the held name.
        const auto end = std::find(held.name.begin(), held.name.end(), uint8_t(0));
        diff.name = NameDifference{NameRecord::Stored(*intended.text), FromAnsi(std::string(held.name.begin(), end)),
                                   end != held.name.end(), AllErased(held.name)};
    } else {
        // A character the record holds as '?' among those it keeps.
        const std::u32string codes = DecodeUtf8(*intended.text);
        // Looks only at the first 32 characters: one above U+00FF in 35th place is cut off, not
        // stored as '?'.
        diff.nameInRecordFormOnly =
            std::any_of(codes.begin(), codes.begin() + long(std::min<size_t>(codes.size(), NameRecord::Size)),
                        [](char32_t c) { return c > 0xFF; });
    }
    // Compared whether or not the name differed.
    if (const uint32_t colour = ColourRecord::Decode(held.colour); colour != intended.colour)
        diff.colour = ColourDifference{intended.colour, colour, AllErased(held.colour)};
    return diff;
}
