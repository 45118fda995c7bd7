/*
 * Keeps a fixed list of 99 bound slots and a 256-entry table that links slot numbers to the
 * window's controls. A row's position in SlotBindings is also the index of its controls in the two
 * arrays given to BindAll, which turns that position into a slot number and stores both pointers
 * through Bind. Events can then go the other way: the two reverse lookups scan the table for a
 * control's address and give back its slot. Bind or BindAll has to run before those lookups can
 * find anything, as a new table holds null references. The pointers are borrowed, so the controls
 * must outlive their use through the table.
 */
#include "labels/SlotTable.h"

// clang-format off
const std::array<SlotBinding, BoundSlotCount> SlotBindings = {{
    {0, "In 1", "edit1", "shape1", "In 1"},
    {1, "In 2", "edit2", "shape2", "In 2"},
    {2, "In 3", "edit3", "shape3", "In 3"},
    {3, "In 4", "edit4", "shape4", "In 4"},
    {4, "In 5", "edit5", "shape5", "In 5"},
    {5, "In 6", "edit6", "shape6", "In 6"},
    {6, "In 7", "edit7", "shape7", "In 7"},
    {7, "In 8", "edit8", "shape8", "In 8"},
    {8, "In 9", "edit9", "shape9", "In 9"},
    {9, "In 10", "edit10", "shape10", "In 10"},
    {10, "In 11", "edit11", "shape11", "In 11"},
    {11, "In 12", "edit12", "shape12", "In 12"},
    {12, "In 13", "edit13", "shape13", "In 13"},
    {13, "In 14", "edit14", "shape14", "In 14"},
    {14, "In 15", "edit15", "shape15", "In 15"},
    {15, "In 16", "edit16", "shape16", "In 16"},
    {16, "In 17", "edit17", "shape17", "In 17"},
    {17, "In 18", "edit18", "shape18", "In 18"},
    {18, "In 19", "edit19", "shape19", "In 19"},
    {19, "In 20", "edit20", "shape20", "In 20"},
    {20, "In 21", "edit21", "shape21", "In 21"},
    {21, "In 22", "edit22", "shape22", "In 22"},
    {22, "In 23", "edit23", "shape23", "In 23"},
    {23, "In 24", "edit24", "shape24", "In 24"},
    {24, "In 25", "edit25", "shape25", "In 25"},
    {25, "In 26", "edit26", "shape26", "In 26"},
    {26, "In 27", "edit27", "shape27", "In 27"},
    {27, "In 28", "edit28", "shape28", "In 28"},
    {28, "In 29", "edit29", "shape29", "In 29"},
    {29, "In 30", "edit30", "shape30", "In 30"},
    {30, "In 31", "edit31", "shape31", "In 31"},
    {31, "In 32", "edit32", "shape32", "In 32"},
    {32, "In 33", "edit33", "shape33", "In 33"},
    {33, "In 34", "edit34", "shape34", "In 34"},
    {34, "In 35", "edit35", "shape35", "In 35"},
    {35, "In 36", "edit36", "shape36", "In 36"},
    {54, "Clip 1", "editClip1", "shapeClip1", "Clip 1"},
    {55, "Clip 2", "editClip2", "shapeClip2", "Clip 2"},
    {58, "PiP", "editPiP", "shapePiP", "PiP"},
    {62, "ME1 PGM", "editME1PGM", "shapeME1PGM", "ME1PGM"},
    {63, "ME2 PGM", "editME2PGM", "shapeME2PGM", "ME2PGM"},
    {64, "ME3 PGM", "editME3PGM", "shapeME3PGM", "ME3PGM"},
    {66, "PGM", "editPGM", "shapePGM", "PGM"},
    {67, "ME1 PVW", "editME1PVW", "shapeME1PVW", "ME1PVW"},
    {68, "ME2 PVW", "editME2PVW", "shapeME2PVW", "ME2PVW"},
    {69, "ME3 PVW", "editME3PVW", "shapeME3PVW", "ME3PVW"},
    {71, "PVW", "editPVW", "shapePVW", "PVW"},
    {128, "Aux 1", "editAux1", "shapeAux1", "Aux 1"},
    {129, "Aux 2", "editAux2", "shapeAux2", "Aux 2"},
    {130, "Aux 3", "editAux3", "shapeAux3", "Aux 3"},
    {131, "Aux 4", "editAux4", "shapeAux4", "Aux 4"},
    {132, "Aux 5", "editAux5", "shapeAux5", "Aux 5"},
    {133, "Aux 6", "editAux6", "shapeAux6", "Aux 6"},
    {134, "Aux 7", "editAux7", "shapeAux7", "Aux 7"},
    {135, "Aux 8", "editAux8", "shapeAux8", "Aux 8"},
    {136, "Aux 9", "editAux9", "shapeAux9", "Aux 9"},
    {137, "Aux 10", "editAux10", "shapeAux10", "Aux 10"},
    {138, "Aux 11", "editAux11", "shapeAux11", "Aux 11"},
    {139, "Aux 12", "editAux12", "shapeAux12", "Aux 12"},
    {140, "Aux 13", "editAux13", "shapeAux13", "Aux 13"},
    {141, "Aux 14", "editAux14", "shapeAux14", "Aux 14"},
    {142, "Aux 15", "editAux15", "shapeAux15", "Aux 15"},
    {143, "Aux 16", "editAux16", "shapeAux16", "Aux 16"},
    {200, "Input board 1", "edit1InBrd1", "shape1InBrd1", "In 1"},
    {201, "Input board 1", "edit2InBrd1", "shape2InBrd1", "In 2"},
    {202, "Input board 1", "edit3InBrd1", "shape3InBrd1", "In 3"},
    {203, "Input board 1", "edit4InBrd1", "shape4InBrd1", "In 4"},
    {204, "Input board 2", "edit1InBrd2", "shape1InBrd2", "In 5"},
    {205, "Input board 2", "edit2InBrd2", "shape2InBrd2", "In 6"},
    {206, "Input board 2", "edit3InBrd2", "shape3InBrd2", "In 7"},
    {207, "Input board 2", "edit4InBrd2", "shape4InBrd2", "In 8"},
    {208, "Input board 3", "edit1InBrd3", "shape1InBrd3", "In 9"},
    {209, "Input board 3", "edit2InBrd3", "shape2InBrd3", "In 10"},
    {210, "Input board 3", "edit3InBrd3", "shape3InBrd3", "In 11"},
    {211, "Input board 3", "edit4InBrd3", "shape4InBrd3", "In 12"},
    {212, "Input board 4", "edit1InBrd4", "shape1InBrd4", "In 13"},
    {213, "Input board 4", "edit2InBrd4", "shape2InBrd4", "In 14"},
    {214, "Input board 4", "edit3InBrd4", "shape3InBrd4", "In 15"},
    {215, "Input board 4", "edit4InBrd4", "shape4InBrd4", "In 16"},
    {216, "Input board 5", "edit1InBrd5", "shape1InBrd5", "In 17"},
    {217, "Input board 5", "edit2InBrd5", "shape2InBrd5", "In 18"},
    {218, "Input board 5", "edit3InBrd5", "shape3InBrd5", "In 19"},
    {219, "Input board 5", "edit4InBrd5", "shape4InBrd5", "In 20"},
    {220, "Input board 6", "edit1InBrd6", "shape1InBrd6", "In 21"},
    {221, "Input board 6", "edit2InBrd6", "shape2InBrd6", "In 22"},
    {222, "Input board 6", "edit3InBrd6", "shape3InBrd6", "In 23"},
    {223, "Input board 6", "edit4InBrd6", "shape4InBrd6", "In 24"},
    {224, "Input board 7", "edit1InBrd7", "shape1InBrd7", "In 25"},
    {225, "Input board 7", "edit2InBrd7", "shape2InBrd7", "In 26"},
    {226, "Input board 7", "edit3InBrd7", "shape3InBrd7", "In 27"},
    {227, "Input board 7", "edit4InBrd7", "shape4InBrd7", "In 28"},
    {228, "Input board 8", "edit1InBrd8", "shape1InBrd8", "In 29"},
    {229, "Input board 8", "edit2InBrd8", "shape2InBrd8", "In 30"},
    {230, "Input board 8", "edit3InBrd8", "shape3InBrd8", "In 31"},
    {231, "Input board 8", "edit4InBrd8", "shape4InBrd8", "In 32"},
    {232, "Input board 9", "edit1InBrd9", "shape1InBrd9", "In 33"},
    {233, "Input board 9", "edit2InBrd9", "shape2InBrd9", "In 34"},
    {234, "Input board 9", "edit3InBrd9", "shape3InBrd9", "In 35"},
    {235, "Input board 9", "edit4InBrd9", "shape4InBrd9", "In 36"},
}};
// clang-format on

const SlotBinding* BindingOfSlot(int slot)
{
    // A linear scan, because row position and slot number part ways after row 35: row 36 holds
    // slot 54 and row 63 holds slot 200. Indexing SlotBindings by slot would give the wrong row.
    for (const SlotBinding& b : SlotBindings)
        if (b.Slot == slot)
            return &b;
    // Gaps in the numbering, such as 36 to 53, end up here, and so does a number outside 0 to 255.
    // Callers must test the result before using it. A non-null result points into the constant
    // array, so it needs no release.
    return nullptr;
}

// Creates every slot up front, bound or not, so an unbound slot still has a bitmap. No method
// resizes the vector afterwards, so binding leaves references obtained from operator[] valid.
LabelSlotTable::LabelSlotTable() : slots_(SlotCount) {}

// Replaces whatever the slot referred to before and leaves its bitmap alone. The slot must be 0 to
// 255, because the vector index is not checked. Pass both controls or two nulls, to keep the rule
// that a slot has a shape exactly when it has a name box.
void LabelSlotTable::Bind(int slot, NameBox* box, ColourShape* shape)
{
    slots_[size_t(slot)].NameBox = box;
    slots_[size_t(slot)].Shape = shape;
}

// Slots without a row are not touched, so a binding made earlier through Bind for such a slot
// survives this call.
void LabelSlotTable::BindAll(const std::array<NameBox*, BoundSlotCount>& boxes,
                             const std::array<ColourShape*, BoundSlotCount>& shapes)
{
    // The index i is the row, not the slot: for i = 36 the controls boxes[36] and shapes[36] go to
    // slot 54. Reordering the rows therefore means reordering both arrays the same way.
    for (int i = 0; i < BoundSlotCount; ++i)
        Bind(SlotBindings[size_t(i)].Slot, boxes[size_t(i)], shapes[size_t(i)]);
}

// Compares addresses, not text, so two boxes showing the same name are still told apart. If one
// box were bound to several slots, the lowest slot would win.
int LabelSlotTable::SlotOfNameBox(const NameBox* box) const
{
    // Unbound slots hold a null pointer too. Without this test a null box would match the first of
    // them, for example slot 36 once BindAll has filled a new table, and pass for a real slot.
    if (!box)
        return NoSlot;
    for (int n = 0; n < SlotCount; ++n)
        if (slots_[size_t(n)].NameBox == box)
            return n;
    return NoSlot;
}

// Works like SlotOfNameBox but on the shape pointers, so a box and a shape bound together lead to
// the same slot.
int LabelSlotTable::SlotOfShape(const ColourShape* shape) const
{
    // Needed for the same reason as in SlotOfNameBox: a null shape would otherwise match an
    // unbound slot.
    if (!shape)
        return NoSlot;
    for (int n = 0; n < SlotCount; ++n)
        if (slots_[size_t(n)].Shape == shape)
            return n;
    // NoSlot is -1, which must not be passed to operator[]: converted to size_t it becomes a huge
    // index.
    return NoSlot;
}
