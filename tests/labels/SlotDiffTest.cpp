/*
 * Checks the comparison between what a label slot should hold and the bytes the flash holds for
 * it. Each test builds the held bytes with Written, usually changes some of them, and passes them
 * with the intended page, text and colour to DiffSlot, which reports picture, name and colour
 * separately. Names are compared in the form the record can store, so texts that differ may still
 * count as equal. The last test covers the record rules this rests on: 32 characters at most, with
 * a terminator only when there is room.
 */
#include "labels/image/SlotDiff.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace
{
// A slot's bytes as the flash holds them.
struct Bytes {
    std::array<uint8_t, LabelPage::Size> page{};
    std::array<uint8_t, NameRecord::Size> name{};
    std::array<uint8_t, ColourRecord::Size> colour{};
    HeldSlot Held() const { return {page, name, colour}; }
};

// Its four bytes are 0x00, 0x11, 0x22 and 0x33 in whatever order they are stored, so a held byte
// of 0x01 differs at each position.
constexpr uint32_t Colour = 0x00112233;

// The page a slot should have: a header, then a few pixel bytes.
std::array<uint8_t, LabelPage::Size> Page()
{
    std::array<uint8_t, LabelPage::Size> page{};
    LabelHeader{40, 15, 0x12, 0x34}.WriteTo(page.data());
    // Pixel bytes are set at 4, 11, 18 and so on, each to the low eight bits of its index. The
    // others stay zero, among them 100 and 511, which the tests flip.
    for (size_t i = LabelHeader::Size; i < page.size(); i += 7)
        page[i] = uint8_t(i);
    return page;
}

// What a write of `text` leaves: its page, its record over a tail of 0xAA, its colour.
Bytes Written(const std::string& text)
{
    Bytes b;
    b.page = Page();
    // The fill has to come before Encode, so that bytes the encoder leaves alone keep 0xAA. "Cam
    // 1" ends with its terminator at byte 5, and what follows must not count as a difference.
    b.name.fill(0xAA);
    NameRecord::Encode(b.name, text);
    ColourRecord::Encode(b.colour, Colour);
    return b;
}

// An erased record's 32 bytes read as U+00FF each.
std::string ErasedName()
{
    // A byte 0xFF is a valid Latin-1 character, two bytes long in UTF-8, so the 32 erased bytes
    // give 64 bytes of text and no terminator.
    std::string text;
    for (int i = 0; i < NameRecord::Size; ++i)
        text += "\xC3\xBF";
    return text;
}

TEST(SlotDiff, FindsEachPartThatDiffersAndHow)
{
    const std::string m32(32, 'M');
    const std::string omega = "\xCE\xA9"; // U+03A9, stored as '?'
    const struct Case {
        const char* what;
        std::string text;                  // intended text (what was written unless `alter` says otherwise)
        std::function<void(Bytes&)> alter; // what the flash holds instead
        bool picture, name, colour;        // the parts that differ
        // Looked at only when the name differs; cases with an equal name leave both defaults in
        // place.
        std::string heldName = "";
        bool heldTerminated = false;
    } cases[] = {
        {"all equal", "Cam 1", [](Bytes&) {}, false, false, false},
        {"bytes after the terminator", "Cam 1", [](Bytes& b) { b.name[10] = 0x55; }, false, false, false},
        {"a header byte", "Cam 1", [](Bytes& b) { b.page[1] = 14; }, true, false, false},
        {"pixels", "Cam 1", [](Bytes& b) { b.page[100] ^= 0x81, b.page[511] ^= 0x10; }, true, false, false},
        {"the name", "Cam 1", [](Bytes& b) { b.name[4] = '2'; }, false, true, false, "Cam 2", true},
        {"a longer name held", "Cam", [](Bytes& b) { NameRecord::Encode(b.name, "Cam 1"); }, false, true, false,
         "Cam 1", true},
        {"the colour", "Cam 1", [](Bytes& b) { b.colour[3] = 0x01; }, false, false, true},
        {"erased records", "Cam 1", [](Bytes& b) { b.name.fill(0xFF), b.colour.fill(0xFF); }, false, true, true,
         ErasedName(), false},
        {"32 characters without terminator", m32, [](Bytes&) {}, false, false, false},
        {"33 characters: the first 32 held", m32 + "X", [](Bytes&) {}, false, false, false},
        {"32 characters, 31 held with terminator", m32,
         [&](Bytes& b) { NameRecord::Encode(b.name, std::string(31, 'M')); }, false, true, false, std::string(31, 'M'),
         true},
        {"a character above U+00FF held as '?'", omega + "1", [](Bytes&) {}, false, false, false},
        {"'?' differs from what is held", omega + "1", [](Bytes& b) { b.name[0] = 'O'; }, false, true, false, "O1",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes held = Written(c.text);
        // The change is made on top of a correct write, so a case that changes nothing shows that
        // a fresh write compares as equal.
        c.alter(held);
        const auto page = Page();
        const SlotDiff diff = DiffSlot({page, c.text, Colour}, held.Held());
        EXPECT_EQ(diff.Equal(), !c.picture && !c.name && !c.colour);
        ASSERT_EQ(diff.picture.has_value(), c.picture);
        ASSERT_EQ(diff.name.has_value(), c.name);
        ASSERT_EQ(diff.colour.has_value(), c.colour);
        if (diff.name) {
            // The intended name is reported as the record would hold it, not as it was typed:
            // omega followed by "1" is reported as "?1".
            EXPECT_EQ(diff.name->intended, NameRecord::Stored(c.text));
            EXPECT_EQ(diff.name->heldTerminated, c.heldTerminated);
            EXPECT_EQ(diff.name->held, c.heldName);
        }
        if (diff.colour) {
            EXPECT_EQ(diff.colour->intended, Colour);
        }
    }
}

TEST(SlotDiff, SaysWhenTheNameRecordHoldsOnlyTheRecordsFormOfTheText)
{
    const std::string omega = "\xCE\xA9 1"; // "? 1" in the record
    const std::string x40(40, 'x');
    const struct {
        const char* what;
        // `text` is what the slot should say and `written` is what was encoded into the record.
        // The flag is expected when the records match but a character among the first 32 became
        // '?', so typing "? 1" does not raise it though the bytes are the same.
        std::string text, written;
        bool nameDiffers, recordFormOnly;
    } cases[] = {
        {"a character above U+00FF held as '?'", omega, omega, false, true},
        {"the same record, meant as it reads", "? 1", omega, false, false},
        {"another name held", omega, "O 1", true, false},
        {"Latin-1", "Caf\xC3\xA9", "Caf\xC3\xA9", false, false},
        {"beyond Latin-1 only after the 32 characters held", x40 + omega, x40, false, false},
        {"beyond Latin-1 within the 32 characters held", omega + x40, omega + x40, false, true},
    };
    for (const auto& c : cases) {
        Bytes held = Written(c.written);
        const auto page = Page();
        const SlotDiff diff = DiffSlot({page, c.text, Colour}, held.Held());
        EXPECT_EQ(diff.name.has_value(), c.nameDiffers) << c.what;
        EXPECT_EQ(diff.nameInRecordFormOnly, c.recordFormOnly) << c.what;
    }
}

TEST(SlotDiff, TellsHowThePictureAndColourDiffer)
{
    Bytes held = Written("Cam 1");
    held.page[1] = 14;
    // 0x81 flips two pixels and the 0x10 below flips one, which makes the count of 3.
    held.page[100] ^= 0x81;
    held.page[511] ^= 0x10;
    held.colour = {0xFF, 0xFF, 0xFF, 0xFF};
    const auto page = Page();
    const SlotDiff diff = DiffSlot({page, "Cam 1", Colour}, held.Held());
    ASSERT_TRUE(diff.picture && diff.colour);
    EXPECT_EQ(diff.picture->intended, (LabelHeader{40, 15, 0x12, 0x34}));
    EXPECT_EQ(diff.picture->held, (LabelHeader{40, 14, 0x12, 0x34}));
    EXPECT_EQ(diff.picture->pixels, 3); // the header's bytes are not pixels
    // The colour is reported with all four bytes as held, so an erased record stays
    // distinguishable from white, 0x00FFFFFF.
    EXPECT_EQ(diff.colour->held, 0xFFFFFFFFu);
}

TEST(SlotDiff, ComparesOnlyThePartsGiven)
{
    // All three parts are made to differ, so a part missing from the result was left out and not
    // found equal.
    Bytes held = Written("Cam 1");
    held.page[200] ^= 1;
    held.name[0] = 'X';
    held.colour[0] ^= 1;
    // No page: the read-back after a write compares names and colours only.
    const SlotDiff noPage = DiffSlot({std::nullopt, "Cam 1", Colour}, held.Held());
    EXPECT_FALSE(noPage.picture);
    EXPECT_TRUE(noPage.name && noPage.colour);
    // No text: a slot without a source has a picture only.
    const auto page = Page();
    // The colour 0 also differs from the held one, yet no colour difference is expected: without a
    // text, the colour is not compared either.
    const SlotDiff unbound = DiffSlot({page, std::nullopt, 0}, held.Held());
    EXPECT_TRUE(unbound.picture);
    EXPECT_FALSE(unbound.name || unbound.colour);
}

TEST(NameRecord, ThirtyTwoCharacterRule)
{
    // The stored length includes the terminator: empty text takes 1 byte and 31 characters take
    // 32. Exactly 32 characters already count as truncated, because they fill the record and leave
    // no room for it.
    const struct {
        std::string text;
        bool truncated;
        int stored;
    } cases[] = {{"", false, 1},
                 {std::string(31, 'a'), false, 32},
                 {std::string(32, 'a'), true, 32},
                 {std::string(40, 'a'), true, 32},
                 {"\xC3\xA9", false, 2}}; // U+00E9: one byte
    for (const auto& c : cases) {
        EXPECT_EQ(NameRecord::Truncated(c.text), c.truncated) << c.text;
        EXPECT_EQ(NameRecord::StoredLength(c.text), c.stored) << c.text;
    }
    // Characters count, not UTF-8 bytes: 31 characters above U+00FF keep a terminator.
    std::string omegas;
    for (int i = 0; i < 31; ++i)
        omegas += "\xCE\xA9";
    EXPECT_FALSE(NameRecord::Truncated(omegas));
    EXPECT_TRUE(NameRecord::Truncated(omegas + "x"));
    // Of these 33 characters the first 32 are kept, so "x" is the last one stored and "y" is
    // dropped.
    EXPECT_EQ(NameRecord::Stored(omegas + "xy"), std::string(31, '?') + "x");
}
} // namespace
