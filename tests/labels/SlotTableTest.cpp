/*
 * Checks the fixed table that binds slot numbers to window controls and default texts, and the
 * per-slot table that carries those bindings. IsBound restates the bound slots by hand, so the
 * bindings are compared with a separate list instead of with themselves. Rows are reached either
 * by walking SlotBindings in order or through BindingOfSlot, and both ways must lead to the same
 * objects.
 */
#include "BoundTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{

bool IsBound(int slot)
{
    // The ranges hold 36 + 3 + 3 + 4 + 1 + 16 + 36 = 99 slots, the count expected in the tests
    // below, so a change here has to change those numbers too.
    return (slot >= 0 && slot <= 35) || slot == 54 || slot == 55 || slot == 58 || (slot >= 62 && slot <= 64) ||
           (slot >= 66 && slot <= 69) || slot == 71 || (slot >= 128 && slot <= 143) || (slot >= 200 && slot <= 235);
}

TEST(SlotBindings, CoverExactlyTheBoundSlotsInIncreasingOrder)
{
    std::set<std::string> boxNames, shapeNames;
    // Starting at -1 lets slot 0 pass the strict comparison, which also rules out duplicate slots.
    int previous = -1;
    for (const SlotBinding& b : SlotBindings) {
        EXPECT_GT(b.Slot, previous);
        EXPECT_TRUE(IsBound(b.Slot)) << b.Slot;
        previous = b.Slot;
        boxNames.insert(std::string(b.NameBoxName));
        shapeNames.insert(std::string(b.ShapeName));
        // Compares addresses: the lookup must return the table's own row, which is why the loop
        // takes each row by reference.
        EXPECT_EQ(BindingOfSlot(b.Slot), &b);
    }
    // A set drops repeats, so a size of 99 proves that no two rows share a control name.
    EXPECT_EQ(boxNames.size(), 99u);
    EXPECT_EQ(shapeNames.size(), 99u);
    for (int n = 0; n < 256; ++n)
        EXPECT_EQ(BindingOfSlot(n) != nullptr, IsBound(n)) << n;
    EXPECT_EQ(SlotBindings.back().Slot, 235);
}

TEST(SlotBindings, RowsMatchTheSources)
{
    struct Row {
        int slot;
        const char *caption, *box, *shape, *text;
    };
    const Row rows[] = {
        {0, "In 1", "edit1", "shape1", "In 1"},
        {35, "In 36", "edit36", "shape36", "In 36"},
        {54, "Clip 1", "editClip1", "shapeClip1", "Clip 1"},
        {55, "Clip 2", "editClip2", "shapeClip2", "Clip 2"},
        {58, "PiP", "editPiP", "shapePiP", "PiP"},
        {62, "ME1 PGM", "editME1PGM", "shapeME1PGM", "ME1PGM"},
        {66, "PGM", "editPGM", "shapePGM", "PGM"},
        {69, "ME3 PVW", "editME3PVW", "shapeME3PVW", "ME3PVW"},
        {71, "PVW", "editPVW", "shapePVW", "PVW"},
        {128, "Aux 1", "editAux1", "shapeAux1", "Aux 1"},
        {143, "Aux 16", "editAux16", "shapeAux16", "Aux 16"},
        {200, "Input board 1", "edit1InBrd1", "shape1InBrd1", "In 1"},
        {206, "Input board 2", "edit3InBrd2", "shape3InBrd2", "In 7"},
        {235, "Input board 9", "edit4InBrd9", "shape4InBrd9", "In 36"},
    };
    for (const Row& r : rows) {
        const SlotBinding* b = BindingOfSlot(r.slot);
        ASSERT_NE(b, nullptr) << r.slot;
        EXPECT_EQ(b->Caption, r.caption);
        EXPECT_EQ(b->NameBoxName, r.box);
        EXPECT_EQ(b->ShapeName, r.shape);
        EXPECT_EQ(b->DefaultText, r.text);
    }
    // Channel c of board b: slot 200 + 4(b - 1) + (c - 1), named channel digit first.
    for (int board = 1; board <= 9; ++board)
        for (int channel = 1; channel <= 4; ++channel) {
            // Board 9, channel 4 gives 200 + 32 + 3 = 235 and the text "In 36", the same default
            // text as slot 35.
            const SlotBinding* b = BindingOfSlot(200 + 4 * (board - 1) + (channel - 1));
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->NameBoxName, "edit" + std::to_string(channel) + "InBrd" + std::to_string(board));
            EXPECT_EQ(b->DefaultText, "In " + std::to_string(4 * (board - 1) + channel));
        }
}

TEST(LabelSlotTable, StartsWithBlankBitmapsAndTheBindingOfEverySource)
{
    auto table = std::make_unique<LabelSlotTable>();
    int bound = 0;
    for (int n = 0; n < LabelSlotTable::SlotCount; ++n) {
        EXPECT_EQ((*table)[n].Binding, BindingOfSlot(n)) << n;
        // A bool adds 0 or 1, so this counts the bound slots.
        bound += (*table)[n].Binding != nullptr;
    }
    EXPECT_EQ(bound, 99);
    const LabelBitmap& bm = (*table)[255].Bitmap;
    for (int i = 0; i < LabelBitmap::ByteCount; ++i)
        ASSERT_EQ(bm.Bytes()[i], 0);
}

TEST(SlotBindings, SectionsAndCaptionsFollowTheWindow)
{
    struct Case {
        int slot;
        SourceSection section;
        const char* caption;
    };
    const Case cases[] = {
        {0, SourceSection::Inputs, "In 1"},
        {35, SourceSection::Inputs, "In 36"},
        {58, SourceSection::Clips, "PiP"},
        {62, SourceSection::Buses, "ME1 PGM"},
        {143, SourceSection::Aux, "Aux 16"},
        {200, SourceSection::Boards, "Input board 1 channel 1"},
        {206, SourceSection::Boards, "Input board 2 channel 3"},
        {235, SourceSection::Boards, "Input board 9 channel 4"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(BindingOfSlot(c.slot), nullptr) << c.slot;
        EXPECT_EQ(BindingOfSlot(c.slot)->Section, c.section) << c.slot;
        // Board captions gain the channel here, while the row's own Caption stops at the board:
        // slot 206 has "Input board 2" there.
        EXPECT_EQ(SourceCaption(c.slot), c.caption);
    }
    EXPECT_EQ(SourceCaption(36), "");
    EXPECT_STREQ(SectionName(SourceSection::Boards), "boards");
}

} // namespace
