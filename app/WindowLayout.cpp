#include "app/WindowLayout.h"

namespace
{
constexpr int GroupWidth = 130, GroupHeight = 40;
constexpr int BoardWidth = 210, BoardHeight = 70;
constexpr int Columns[8] = {8, 142, 276, 410, 544, 678, 812, 946};
// The fifth row: "In 33" to "In 36", then "Clip 1", "Clip 2" and "PiP".
constexpr int FifthRowX[7] = {6, 140, 274, 410, 678, 812, 946};
constexpr int FifthRowY = 169;
constexpr int BusRowY = 230;
constexpr int AuxRowY[2] = {272, 316};
constexpr int BoardX[9] = {6, 222, 436, 651, 866, 6, 222, 436, 651};
constexpr int BoardY[9] = {374, 374, 374, 374, 374, 446, 446, 446, 446};

// A single source's group: the name box and to its right the swatch.
SourcePlace Single(int x, int y)
{
    return {QRect(x, y, GroupWidth, GroupHeight), QRect(3, 15, 102, 21), QRect(109, 19, 15, 15)};
}

// Channel `c` (0..3) of an input board: two rows of two.
SourcePlace Channel(int board, int c)
{
    const int left = 3 + (c % 2) * 105;
    const int top = 15 + (c / 2) * 27;
    return {QRect(BoardX[board], BoardY[board], BoardWidth, BoardHeight), QRect(left, top, 80, 21),
            QRect(left + 84, top + 4, 15, 15)};
}
} // namespace

SourcePlace PlaceOf(int row)
{
    const int slot = SlotBindings[size_t(row)].Slot;
    if (slot < 32) // "In 1" to "In 32": four rows of eight
        return Single(Columns[slot % 8], 1 + (slot / 8) * 42);
    if (slot < 128) { // the fifth row, then the buses of the mix stages
        if (row < 32 + 7)
            return Single(FifthRowX[row - 32], FifthRowY);
        return Single(Columns[row - 39], BusRowY);
    }
    if (slot < 200) { // "Aux 1" to "Aux 16"
        const int aux = slot - 128;
        return Single(Columns[aux % 8], AuxRowY[aux / 8]);
    }
    const int channel = slot - 200; // the input boards
    return Channel(channel / 4, channel % 4);
}
