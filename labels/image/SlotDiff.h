#pragma once
#include "labels/image/FlashContents.h"
#include "labels/image/FlashImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What a slot should hold against what the flash holds, as one value: each
// part that differs, and how. The picture is the one drawn from the whole
// text; a name record that holds the record's form of the text (StorableText)
// holds the text. The label state, verify and write's read-back
// each turn it into their own output.

// What a slot should hold. A part left out is not compared.
struct IntendedSlot {
    std::optional<std::span<const uint8_t, LabelPage::Size>> page; // none: the picture is not compared
    std::optional<std::string> text; // UTF-8; none (a slot without a source): neither name nor colour is compared
    uint32_t colour = 0;
};

// What the flash holds for a slot: its page, name record and colour record.
struct HeldSlot {
    std::span<const uint8_t, LabelPage::Size> page;
    std::span<const uint8_t, NameRecord::Size> name;
    std::span<const uint8_t, ColourRecord::Size> colour;

    static HeldSlot Of(const FlashContents& contents, int slot);
    static HeldSlot Of(const LabelFlashImage& image, int slot);
};

struct PictureDifference {
    LabelHeader intended;
    LabelHeader held;
    int pixels = 0;      // pixel bits that differ after the header
    bool erased = false; // the page held is erased (every byte 0xFF): no picture at all
};
struct NameDifference {
    std::string intended;        // the text as the record stores it (NameRecord::Stored)
    std::string held;            // the record's bytes up to its terminator, or all 32
    bool heldTerminated = false; // the record holds a terminator: a name that reads back
    bool erased = false;         // the record held is erased (every byte 0xFF)
};
struct ColourDifference {
    uint32_t intended = 0;
    uint32_t held = 0;
    bool erased = false; // the record held is erased (every byte 0xFF)
};

struct SlotDiff {
    std::optional<PictureDifference> picture;
    std::optional<NameDifference> name;
    std::optional<ColourDifference> colour;
    // The name record holds the text only in the record's form, '?' for each
    // character it cannot hold (NameRecord::Holds): no difference, but the
    // device cannot give the whole text back; its picture can still show it.
    bool nameInRecordFormOnly = false;
    bool Equal() const { return !picture && !name && !colour; }
};

SlotDiff DiffSlot(const IntendedSlot& intended, const HeldSlot& held);
