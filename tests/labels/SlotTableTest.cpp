#include "BoundTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{

bool IsBound(int slot)
{
    return (slot >= 0 && slot <= 35) || slot == 54 || slot == 55 || slot == 58 || (slot >= 62 && slot <= 64) ||
           (slot >= 66 && slot <= 69) || slot == 71 || (slot >= 128 && slot <= 143) || (slot >= 200 && slot <= 235);
}

TEST(SlotBindings, CoverExactlyTheBoundSlotsInIncreasingOrder)
{
    std::set<std::string> boxNames, shapeNames;
    int previous = -1;
    for (const SlotBinding& b : SlotBindings) {
        EXPECT_GT(b.Slot, previous);
        EXPECT_TRUE(IsBound(b.Slot)) << b.Slot;
        previous = b.Slot;
        boxNames.insert(std::string(b.NameBoxName));
        shapeNames.insert(std::string(b.ShapeName));
        EXPECT_EQ(BindingOfSlot(b.Slot), &b);
    }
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
            const SlotBinding* b = BindingOfSlot(200 + 4 * (board - 1) + (channel - 1));
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->NameBoxName, "edit" + std::to_string(channel) + "InBrd" + std::to_string(board));
            EXPECT_EQ(b->DefaultText, "In " + std::to_string(4 * (board - 1) + channel));
        }
}

TEST(LabelSlotTable, StartsUnboundWithBlankBitmapsAndSlotZeroSelected)
{
    auto table = std::make_unique<LabelSlotTable>();
    EXPECT_EQ(table->SelectedSlot, 0);
    for (int n = 0; n < LabelSlotTable::SlotCount; ++n) {
        EXPECT_EQ((*table)[n].NameBox, nullptr);
        EXPECT_EQ((*table)[n].Shape, nullptr);
    }
    const LabelBitmap& bm = (*table)[255].Bitmap;
    for (int i = 0; i < LabelBitmap::ByteCount; ++i)
        ASSERT_EQ(bm.Bytes()[i], 0);
}

TEST(LabelSlotTable, BindAllFollowsTheRowsAndLookupsFindTheControls)
{
    BoundTable t;
    int bound = 0;
    for (int n = 0; n < LabelSlotTable::SlotCount; ++n) {
        const LabelSlot& s = (*t.table)[n];
        EXPECT_EQ(s.NameBox != nullptr, IsBound(n)) << n;
        EXPECT_EQ(s.Shape != nullptr, s.NameBox != nullptr) << n;
        bound += s.NameBox != nullptr;
    }
    EXPECT_EQ(bound, 99);

    EXPECT_EQ(t.table->SlotOfNameBox(&t.Box(54)), 54);
    EXPECT_EQ(t.table->SlotOfShape(&t.Shape(69)), 69);
    EXPECT_EQ(t.table->SlotOfNameBox(&t.Box(235)), 235);
    PlainNameBox stranger;
    PlainShape otherShape;
    EXPECT_EQ(t.table->SlotOfNameBox(&stranger), NoSlot);
    EXPECT_EQ(t.table->SlotOfNameBox(nullptr), NoSlot);
    EXPECT_EQ(t.table->SlotOfShape(&otherShape), NoSlot);
    EXPECT_EQ(t.table->SlotOfShape(nullptr), NoSlot);
}

TEST(LabelSlotTable, LookupReturnsTheFirstSlotOfAControlBoundTwice)
{
    auto table = std::make_unique<LabelSlotTable>();
    PlainNameBox box;
    PlainShape shape;
    table->Bind(200, &box, &shape);
    table->Bind(7, &box, &shape);
    EXPECT_EQ(table->SlotOfNameBox(&box), 7);
    EXPECT_EQ(table->SlotOfShape(&shape), 7);
}

} // namespace
