#pragma once
#include "labels/model/SlotTable.h"

#include <QRect>

// Where the editor window puts each source's controls. The groups follow the
// binding table: the window builds one group per caption in a loop.

inline constexpr int ClientWidth = 1084;
inline constexpr int ClientHeight = 661;

// One bound source: its group (shared by the four channels of an input board)
// and, inside the group, its name box and colour shape.
struct SourcePlace {
    QRect Group;
    QRect NameBox;
    QRect Shape;
};

// The place of binding row `row` of SlotBindings.
SourcePlace PlaceOf(int row);

// The horizontal separator lines across the window.
inline constexpr int SeparatorY[] = {215, 360, 520};
