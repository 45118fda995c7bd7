/*
 * Searches the constant table of recognised chips by id and writes ids as four hex digits.
 */
#include "flash/ChipTable.h"

#include <cstdio>

const ChipInfo* FindChip(uint16_t id)
{
    // The rows have static storage, so the pointer returned stays valid and nobody frees it.
    for (const auto& chip : RecognisedChips)
        if (chip.id == id)
            return &chip;
    return nullptr;
}

std::string ChipIdText(uint16_t id)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", id);
    return text;
}
