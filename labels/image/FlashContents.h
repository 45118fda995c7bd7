#pragma once
#include "labels/image/FlashImage.h"

#include <array>
#include <cstdint>
#include <vector>

// What the program knows the device's flash holds in the three label
// regions, page by page: a page is known from the moment it was read (or a
// write verified it) until something erases or programs it, or a read of it
// fails.
class FlashContents
{
  public:
    using RegionId = LabelFlashImage::RegionId;

    explicit FlashContents(const LabelFlashImage& image);

    int32_t Pages(RegionId region) const { return int32_t(known_[region].size()); }
    bool Known(RegionId region, int32_t page) const { return known_[region][size_t(page)]; }
    // The page's bytes; meaningful only when it is known.
    const uint8_t* Page(RegionId region, int32_t page) const;
    // The bytes `offset` bytes into the region: a record, which lies inside
    // one page; meaningful only when that page is known.
    const uint8_t* At(RegionId region, int32_t offset) const { return bytes_[region].data() + offset; }

    void Set(RegionId region, int32_t page, const uint8_t* bytes);
    void Forget(RegionId region, int32_t page);
    void ForgetRegion(RegionId region);

    // Whether the flash is known to hold `bytes` (a page) there.
    bool Holds(RegionId region, int32_t page, const uint8_t* bytes) const;

  private:
    std::array<std::vector<uint8_t>, 3> bytes_;
    std::array<std::vector<bool>, 3> known_;
};
