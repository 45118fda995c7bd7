/*
 * Holds the fixed table that ties 99 sources to their slots, and the lookups built on it. Slot
 * numbers have gaps, so a row's index and its slot differ from slot 54 on, and the lookups go
 * through BindingIndexOfSlot to get from one to the other. SourceCaption turns a slot into a
 * readable name and SlotOfCaption searches those same names to go back. The row order matters:
 * BoundSlotLayout relies on increasing slots, and the channel numbers of SourceCaption rely on the
 * rows of one board standing together. LabelSlotTable links its 256 slots to these rows by
 * pointer.
 */
#include "labels/model/SlotTable.h"

#include <cctype>

// clang-format off
const std::array<SlotBinding, BoundSlotCount> SlotBindings = {{
    {0, SourceSection::Inputs, "In 1", "edit1", "shape1", "In 1"},
    {1, SourceSection::Inputs, "In 2", "edit2", "shape2", "In 2"},
    {2, SourceSection::Inputs, "In 3", "edit3", "shape3", "In 3"},
    {3, SourceSection::Inputs, "In 4", "edit4", "shape4", "In 4"},
    {4, SourceSection::Inputs, "In 5", "edit5", "shape5", "In 5"},
    {5, SourceSection::Inputs, "In 6", "edit6", "shape6", "In 6"},
    {6, SourceSection::Inputs, "In 7", "edit7", "shape7", "In 7"},
    {7, SourceSection::Inputs, "In 8", "edit8", "shape8", "In 8"},
    {8, SourceSection::Inputs, "In 9", "edit9", "shape9", "In 9"},
    {9, SourceSection::Inputs, "In 10", "edit10", "shape10", "In 10"},
    {10, SourceSection::Inputs, "In 11", "edit11", "shape11", "In 11"},
    {11, SourceSection::Inputs, "In 12", "edit12", "shape12", "In 12"},
    {12, SourceSection::Inputs, "In 13", "edit13", "shape13", "In 13"},
    {13, SourceSection::Inputs, "In 14", "edit14", "shape14", "In 14"},
    {14, SourceSection::Inputs, "In 15", "edit15", "shape15", "In 15"},
    {15, SourceSection::Inputs, "In 16", "edit16", "shape16", "In 16"},
    {16, SourceSection::Inputs, "In 17", "edit17", "shape17", "In 17"},
    {17, SourceSection::Inputs, "In 18", "edit18", "shape18", "In 18"},
    {18, SourceSection::Inputs, "In 19", "edit19", "shape19", "In 19"},
    {19, SourceSection::Inputs, "In 20", "edit20", "shape20", "In 20"},
    {20, SourceSection::Inputs, "In 21", "edit21", "shape21", "In 21"},
    {21, SourceSection::Inputs, "In 22", "edit22", "shape22", "In 22"},
    {22, SourceSection::Inputs, "In 23", "edit23", "shape23", "In 23"},
    {23, SourceSection::Inputs, "In 24", "edit24", "shape24", "In 24"},
    {24, SourceSection::Inputs, "In 25", "edit25", "shape25", "In 25"},
    {25, SourceSection::Inputs, "In 26", "edit26", "shape26", "In 26"},
    {26, SourceSection::Inputs, "In 27", "edit27", "shape27", "In 27"},
    {27, SourceSection::Inputs, "In 28", "edit28", "shape28", "In 28"},
    {28, SourceSection::Inputs, "In 29", "edit29", "shape29", "In 29"},
    {29, SourceSection::Inputs, "In 30", "edit30", "shape30", "In 30"},
    {30, SourceSection::Inputs, "In 31", "edit31", "shape31", "In 31"},
    {31, SourceSection::Inputs, "In 32", "edit32", "shape32", "In 32"},
    {32, SourceSection::Inputs, "In 33", "edit33", "shape33", "In 33"},
    {33, SourceSection::Inputs, "In 34", "edit34", "shape34", "In 34"},
    {34, SourceSection::Inputs, "In 35", "edit35", "shape35", "In 35"},
    {35, SourceSection::Inputs, "In 36", "edit36", "shape36", "In 36"},
    {54, SourceSection::Clips, "Clip 1", "editClip1", "shapeClip1", "Clip 1"},
    {55, SourceSection::Clips, "Clip 2", "editClip2", "shapeClip2", "Clip 2"},
    {58, SourceSection::Clips, "PiP", "editPiP", "shapePiP", "PiP"},
    {62, SourceSection::Buses, "ME1 PGM", "editME1PGM", "shapeME1PGM", "ME1PGM"},
    {63, SourceSection::Buses, "ME2 PGM", "editME2PGM", "shapeME2PGM", "ME2PGM"},
    {64, SourceSection::Buses, "ME3 PGM", "editME3PGM", "shapeME3PGM", "ME3PGM"},
    {66, SourceSection::Buses, "PGM", "editPGM", "shapePGM", "PGM"},
    {67, SourceSection::Buses, "ME1 PVW", "editME1PVW", "shapeME1PVW", "ME1PVW"},
    {68, SourceSection::Buses, "ME2 PVW", "editME2PVW", "shapeME2PVW", "ME2PVW"},
    {69, SourceSection::Buses, "ME3 PVW", "editME3PVW", "shapeME3PVW", "ME3PVW"},
    {71, SourceSection::Buses, "PVW", "editPVW", "shapePVW", "PVW"},
    {128, SourceSection::Aux, "Aux 1", "editAux1", "shapeAux1", "Aux 1"},
    {129, SourceSection::Aux, "Aux 2", "editAux2", "shapeAux2", "Aux 2"},
    {130, SourceSection::Aux, "Aux 3", "editAux3", "shapeAux3", "Aux 3"},
    {131, SourceSection::Aux, "Aux 4", "editAux4", "shapeAux4", "Aux 4"},
    {132, SourceSection::Aux, "Aux 5", "editAux5", "shapeAux5", "Aux 5"},
    {133, SourceSection::Aux, "Aux 6", "editAux6", "shapeAux6", "Aux 6"},
    {134, SourceSection::Aux, "Aux 7", "editAux7", "shapeAux7", "Aux 7"},
    {135, SourceSection::Aux, "Aux 8", "editAux8", "shapeAux8", "Aux 8"},
    {136, SourceSection::Aux, "Aux 9", "editAux9", "shapeAux9", "Aux 9"},
    {137, SourceSection::Aux, "Aux 10", "editAux10", "shapeAux10", "Aux 10"},
    {138, SourceSection::Aux, "Aux 11", "editAux11", "shapeAux11", "Aux 11"},
    {139, SourceSection::Aux, "Aux 12", "editAux12", "shapeAux12", "Aux 12"},
    {140, SourceSection::Aux, "Aux 13", "editAux13", "shapeAux13", "Aux 13"},
    {141, SourceSection::Aux, "Aux 14", "editAux14", "shapeAux14", "Aux 14"},
    {142, SourceSection::Aux, "Aux 15", "editAux15", "shapeAux15", "Aux 15"},
    {143, SourceSection::Aux, "Aux 16", "editAux16", "shapeAux16", "Aux 16"},
    {200, SourceSection::Boards, "Input board 1", "edit1InBrd1", "shape1InBrd1", "In 1"},
    {201, SourceSection::Boards, "Input board 1", "edit2InBrd1", "shape2InBrd1", "In 2"},
    {202, SourceSection::Boards, "Input board 1", "edit3InBrd1", "shape3InBrd1", "In 3"},
    {203, SourceSection::Boards, "Input board 1", "edit4InBrd1", "shape4InBrd1", "In 4"},
    {204, SourceSection::Boards, "Input board 2", "edit1InBrd2", "shape1InBrd2", "In 5"},
    {205, SourceSection::Boards, "Input board 2", "edit2InBrd2", "shape2InBrd2", "In 6"},
    {206, SourceSection::Boards, "Input board 2", "edit3InBrd2", "shape3InBrd2", "In 7"},
    {207, SourceSection::Boards, "Input board 2", "edit4InBrd2", "shape4InBrd2", "In 8"},
    {208, SourceSection::Boards, "Input board 3", "edit1InBrd3", "shape1InBrd3", "In 9"},
    {209, SourceSection::Boards, "Input board 3", "edit2InBrd3", "shape2InBrd3", "In 10"},
    {210, SourceSection::Boards, "Input board 3", "edit3InBrd3", "shape3InBrd3", "In 11"},
    {211, SourceSection::Boards, "Input board 3", "edit4InBrd3", "shape4InBrd3", "In 12"},
    {212, SourceSection::Boards, "Input board 4", "edit1InBrd4", "shape1InBrd4", "In 13"},
    {213, SourceSection::Boards, "Input board 4", "edit2InBrd4", "shape2InBrd4", "In 14"},
    {214, SourceSection::Boards, "Input board 4", "edit3InBrd4", "shape3InBrd4", "In 15"},
    {215, SourceSection::Boards, "Input board 4", "edit4InBrd4", "shape4InBrd4", "In 16"},
    {216, SourceSection::Boards, "Input board 5", "edit1InBrd5", "shape1InBrd5", "In 17"},
    {217, SourceSection::Boards, "Input board 5", "edit2InBrd5", "shape2InBrd5", "In 18"},
    {218, SourceSection::Boards, "Input board 5", "edit3InBrd5", "shape3InBrd5", "In 19"},
    {219, SourceSection::Boards, "Input board 5", "edit4InBrd5", "shape4InBrd5", "In 20"},
    {220, SourceSection::Boards, "Input board 6", "edit1InBrd6", "shape1InBrd6", "In 21"},
    {221, SourceSection::Boards, "Input board 6", "edit2InBrd6", "shape2InBrd6", "In 22"},
    {222, SourceSection::Boards, "Input board 6", "edit3InBrd6", "shape3InBrd6", "In 23"},
    {223, SourceSection::Boards, "Input board 6", "edit4InBrd6", "shape4InBrd6", "In 24"},
    {224, SourceSection::Boards, "Input board 7", "edit1InBrd7", "shape1InBrd7", "In 25"},
    {225, SourceSection::Boards, "Input board 7", "edit2InBrd7", "shape2InBrd7", "In 26"},
    {226, SourceSection::Boards, "Input board 7", "edit3InBrd7", "shape3InBrd7", "In 27"},
    {227, SourceSection::Boards, "Input board 7", "edit4InBrd7", "shape4InBrd7", "In 28"},
    {228, SourceSection::Boards, "Input board 8", "edit1InBrd8", "shape1InBrd8", "In 29"},
    {229, SourceSection::Boards, "Input board 8", "edit2InBrd8", "shape2InBrd8", "In 30"},
    {230, SourceSection::Boards, "Input board 8", "edit3InBrd8", "shape3InBrd8", "In 31"},
    {231, SourceSection::Boards, "Input board 8", "edit4InBrd8", "shape4InBrd8", "In 32"},
    {232, SourceSection::Boards, "Input board 9", "edit1InBrd9", "shape1InBrd9", "In 33"},
    {233, SourceSection::Boards, "Input board 9", "edit2InBrd9", "shape2InBrd9", "In 34"},
    {234, SourceSection::Boards, "Input board 9", "edit3InBrd9", "shape3InBrd9", "In 35"},
    {235, SourceSection::Boards, "Input board 9", "edit4InBrd9", "shape4InBrd9", "In 36"},
}};
// clang-format on

int BindingIndexOfSlot(int slot)
{
    // A scan, because the index cannot be computed from the slot across the gaps: slot 35 is at
    // index 35, but slot 54 is at 36, slot 128 at 47 and slot 200 at 63. Any number that is not in
    // the table, negative ones included, falls through to -1.
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        if (SlotBindings[i].Slot == slot)
            return int(i);
    return -1;
}

const SlotBinding* BindingOfSlot(int slot)
{
    const int index = BindingIndexOfSlot(slot);
    // The pointer leads into the static table, so it stays valid for the whole run and the caller
    // must not free it.
    return index < 0 ? nullptr : &SlotBindings[size_t(index)];
}

std::string SourceCaption(int slot)
{
    const int index = BindingIndexOfSlot(slot);
    // Callers can tell an unbound slot by the empty result, since no row has an empty caption.
    if (index < 0)
        return {};
    const SlotBinding& binding = SlotBindings[size_t(index)];
    // Built from Caption and not from DefaultText, which repeats between sections: slots 4 and 204
    // both have the default text "In 5", but their captions are "In 5" and "Input board 2 channel
    // 1".
    std::string caption(binding.Caption);
    if (binding.Section == SourceSection::Boards) {
        // The channels of a board share its caption: the channel is the place in the group.
        int first = index;
        // Walks back to the first row with the same caption. Slot 206 is at index 69 and its board
        // starts at index 67 (slot 204), so the channel is 69 - 67 + 1 = 3. Rows of one board that
        // were not adjacent would restart the count.
        while (first > 0 && SlotBindings[size_t(first - 1)].Caption == binding.Caption)
            --first;
        caption += " channel " + std::to_string(index - first + 1);
    }
    return caption;
}

std::string BoundSlotLayout()
{
    std::string layout;
    // There is no increment in the loop header, because each pass consumes a whole run and moves i
    // past it at the end.
    for (size_t i = 0; i < SlotBindings.size();) {
        size_t last = i;
        // The bounds test must come first, as it keeps the last row from reading beyond the table.
        // A run grows only while the next slot is exactly one higher, so 54 and 55 join but 58
        // starts a new run.
        while (last + 1 < SlotBindings.size() && SlotBindings[last + 1].Slot == SlotBindings[last].Slot + 1)
            ++last;
        // The comma goes before every run except the first, so none trails at the end.
        layout += (layout.empty() ? "" : ",") + std::to_string(SlotBindings[i].Slot);
        // A run of one slot is written as the bare number. The present table gives
        // "0-35,54-55,58,62-64,66-69,71,128-143,200-235"; changing the slots of the table changes
        // this text, and with it any comparison against a text made earlier.
        if (last > i)
            layout += "-" + std::to_string(SlotBindings[last].Slot);
        i = last + 1;
    }
    return layout;
}

int SlotOfCaption(std::string_view caption)
{
    // Both sides of the comparison go through this one function, so they are folded alike. Blanks
    // are kept, so "In 1 " with a trailing blank does not match.
    auto lower = [](std::string_view s) {
        std::string out(s);
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which bytes of UTF-8 text above 127 would be where char is
        // signed.
        for (char& c : out)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string wanted = lower(caption);
    // Compares with the full name from SourceCaption and not with the row's Caption. "input board
    // 2 channel 3" therefore finds slot 206, while "Input board 2" alone gives NoSlot, as does an
    // empty text. All 99 names differ, so at most one row can match; a new row needs a distinct
    // name too, or the earlier one would hide it.
    for (const SlotBinding& binding : SlotBindings)
        if (lower(SourceCaption(binding.Slot)) == wanted)
            return binding.Slot;
    return NoSlot;
}

const char* SectionName(SourceSection section)
{
    // Without a default label, a compiler that checks switches over enums can report a section
    // added to SourceSection but not handled here.
    switch (section) {
    case SourceSection::Inputs: return "inputs";
    case SourceSection::Clips: return "clips";
    case SourceSection::Buses: return "buses";
    case SourceSection::Aux: return "aux";
    case SourceSection::Boards: return "boards";
    }
    // Reached only by a value outside the enumerators; the result is an empty string and not null,
    // so it can be used as text without a check.
    return "";
}

// All 256 slots are created up front, so operator[] has an element for each number from 0 to 255;
// it does no range check of its own.
LabelSlotTable::LabelSlotTable() : slots_(SlotCount)
{
    // Slots without a row keep the null Binding from LabelSlot, so code that walks the whole table
    // must test it before use. The index is the row's Slot and not its place in the table, and
    // must stay below SlotCount; the highest now is 235. The pointers refer to the static rows, so
    // a copy of the table can share them.
    for (const SlotBinding& binding : SlotBindings)
        slots_[size_t(binding.Slot)].Binding = &binding;
}
