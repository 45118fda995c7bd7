/*
 * Keeps a copy of the three label regions with a flag for each page that says whether the copy
 * still stands for the flash.
 */
#include "labels/image/FlashContents.h"

#include <algorithm>
#include <cstring>

FlashContents::FlashContents(const LabelFlashImage& image)
{
    // The order must match the RegionId values, which index both arrays.
    const int32_t sizes[] = {image.BitmapSize, image.NameSize, image.ColourSize};
    for (size_t r = 0; r < 3; ++r) {
        bytes_[r].assign(size_t(sizes[r]), 0xFF);
        known_[r].assign(size_t(sizes[r] / LabelPage::Size), false);
    }
}

const uint8_t* FlashContents::Page(RegionId region, int32_t page) const
{
    return At(region, page * LabelPage::Size);
}

void FlashContents::Set(RegionId region, int32_t page, const uint8_t* bytes)
{
    std::memcpy(bytes_[region].data() + size_t(page) * LabelPage::Size, bytes, LabelPage::Size);
    known_[region][size_t(page)] = true;
}

void FlashContents::Forget(RegionId region, int32_t page)
{
    // Only the flag is cleared; the old bytes stay, so they must not be read without asking Known.
    known_[region][size_t(page)] = false;
}

void FlashContents::ForgetRegion(RegionId region)
{
    std::fill(known_[region].begin(), known_[region].end(), false);
}

bool FlashContents::Holds(RegionId region, int32_t page, const uint8_t* bytes) const
{
    // Known comes first, since the stale bytes of a forgotten page could match by chance.
    return Known(region, page) && std::memcmp(Page(region, page), bytes, LabelPage::Size) == 0;
}
