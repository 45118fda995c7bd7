#pragma once
#include <cstdint>
#include <vector>

// What an operation of the chip does to its pages, for the flash's wear.
enum class WearOperation { Erase, Program, Rewrite };

// The flash's wear as the engine sees it (FlashWear keeps it): told of every
// erase, program and auto rewrite the engine sends, and asked which pages to
// rewrite first so that an operation takes none of them past its sector's
// disturb limit.
class WearObserver
{
  public:
    virtual ~WearObserver() = default;
    // The pages to rewrite before an operation on `count` pages from `firstPage`.
    virtual std::vector<int32_t> DueBefore(int32_t firstPage, int32_t count) const = 0;
    // An operation sent on `pages` pages from `firstPage`; `finished` when the chip said it finished.
    virtual void Count(WearOperation operation, int32_t firstPage, int32_t pages, bool finished) = 0;
};
