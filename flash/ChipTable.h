#pragma once
#include <cstdint>
#include <string>

// The chips of the AT45DB family the programs recognise: one row per chip,
// its geometry, limits, busy times and channel, and what every row shares.

struct ChipInfo {
    uint16_t id;
    const char* name;
    uint16_t readyStatus; // masked status of a ready chip
    int32_t pageSize;     // bytes (512-byte page mode)
    int32_t blockSize;    // bytes of an erase block
    int32_t blockCount;   // erase blocks
    // The sectors, in pages: sector 0 is split into 0a and 0b, then sectors
    // 1, 2, ... of `sectorPages` each.
    int32_t sector0aPages;
    int32_t sector0bPages;
    int32_t sectorPages;
    // Each page of a sector must be rewritten (programmed, or auto page
    // rewritten) at least once within this many cumulative page erase and
    // program operations in its sector, or its bits may flip.
    int32_t disturbLimit;
    int32_t endurance; // erase cycles a page takes
    // Typical busy times (datasheet), by which a write of what changed
    // chooses between page erases and a block erase, and which the engine
    // lets pass before it first asks whether the chip is ready.
    int32_t typicalBlockEraseMs;
    int32_t typicalPageEraseMs;
    int32_t typicalPageProgramMs;
    int32_t typicalRewriteMs; // an auto page rewrite: the page erased and programmed again
    // How long the chip may take to become ready after an erase or a
    // program: the datasheet's worst case for a block erase is about 100 ms;
    // 1000 ms leaves room for a slow link too.
    uint32_t maxBusyMs;
    int channel; // the device's channel the label store's chip answers on
};

// The chips the engine recognises. Later parts of the family allow 20,000
// operations before a rewrite; every row takes 10,000, the family's least.
inline constexpr ChipInfo RecognisedChips[] = {
    {.id = 0x1F27,
     .name = "AT45DB321 (32 Mbit)",
     .readyStatus = 0xB5,
     .pageSize = 512,
     .blockSize = 4096,
     .blockCount = 1024,
     .sector0aPages = 8,
     .sector0bPages = 120,
     .sectorPages = 128,
     .disturbLimit = 10000,
     .endurance = 100000,
     .typicalBlockEraseMs = 45,
     .typicalPageEraseMs = 15,
     .typicalPageProgramMs = 3,
     .typicalRewriteMs = 17,
     .maxBusyMs = 1000,
     .channel = 15},
    {.id = 0x1F26,
     .name = "AT45DB161 (16 Mbit)",
     .readyStatus = 0xAD,
     .pageSize = 512,
     .blockSize = 4096,
     .blockCount = 512,
     .sector0aPages = 8,
     .sector0bPages = 248,
     .sectorPages = 256,
     .disturbLimit = 10000,
     .endurance = 100000,
     .typicalBlockEraseMs = 45,
     .typicalPageEraseMs = 15,
     .typicalPageProgramMs = 3,
     .typicalRewriteMs = 17,
     .maxBusyMs = 1000,
     .channel = 15},
};

// The label store is laid out, and its writes planned, before the chip has
// answered, so every recognised chip must share these columns; the
// constants below read them from the table.
consteval bool RowsShareLayoutAndTimes()
{
    const ChipInfo& first = RecognisedChips[0];
    for (const ChipInfo& chip : RecognisedChips)
        if (chip.pageSize != first.pageSize || chip.blockSize != first.blockSize || chip.channel != first.channel ||
            chip.typicalBlockEraseMs != first.typicalBlockEraseMs ||
            chip.typicalPageEraseMs != first.typicalPageEraseMs ||
            chip.typicalPageProgramMs != first.typicalPageProgramMs ||
            chip.typicalRewriteMs != first.typicalRewriteMs || chip.maxBusyMs != first.maxBusyMs)
            return false;
    return true;
}
static_assert(RowsShareLayoutAndTimes(), "every recognised chip shares page, block, channel and busy times");
inline constexpr const ChipInfo& CommonChip = RecognisedChips[0];

// How long the chip typically stays busy after each operation that makes it
// busy: what the engine lets pass before it first asks whether it is ready.
struct BusyTimes {
    uint32_t blockEraseMs;
    uint32_t pageEraseMs;
    uint32_t programMs;
    uint32_t rewriteMs;
};
inline constexpr BusyTimes TypicalBusyTimes{
    .blockEraseMs = static_cast<uint32_t>(CommonChip.typicalBlockEraseMs),
    .pageEraseMs = static_cast<uint32_t>(CommonChip.typicalPageEraseMs),
    .programMs = static_cast<uint32_t>(CommonChip.typicalPageProgramMs),
    .rewriteMs = static_cast<uint32_t>(CommonChip.typicalRewriteMs),
};

// Geometry.
inline constexpr int ChipPageSize = CommonChip.pageSize;
inline constexpr int ChipBlockSize = CommonChip.blockSize;
inline constexpr int PagesPerChipBlock = ChipBlockSize / ChipPageSize;
inline constexpr int FlashChannel = CommonChip.channel; // the channel the label store uses

// The recognised chip with `id`, or null.
const ChipInfo* FindChip(uint16_t id);
// A chip id as people read it: "0x1F27".
std::string ChipIdText(uint16_t id);
