#include "app/WindowLayout.h"

namespace
{
constexpr int GroupWidth = 130, GroupHeight = 40;
constexpr int BoardWidth = 210, BoardHeight = 70;
constexpr int Columns[8] = {8, 142, 276, 410, 544, 678, 812, 946};
constexpr int InputRows = 4; // "In 1" to "In 32": four rows of eight
// The fifth row: "In 33" to "In 36", then "Clip 1", "Clip 2" and "PiP".
constexpr int FifthRowInputsX[4] = {6, 140, 274, 410};
constexpr int FifthRowClipsX[3] = {678, 812, 946};
constexpr int FifthRowY = 169;
constexpr int BusRowY = 230;
constexpr int AuxRowY[2] = {272, 316};
constexpr int BoardX[9] = {6, 222, 436, 651, 866, 6, 222, 436, 651};
constexpr int BoardY[9] = {374, 374, 374, 374, 374, 446, 446, 446, 446};
constexpr int ChannelsPerBoard = 4;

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
    const SourceSection section = SlotBindings[size_t(row)].Section;
    // The place of the row among the rows of its part of the window.
    int n = 0;
    while (n < row && SlotBindings[size_t(row - n - 1)].Section == section)
        ++n;
    switch (section) {
    case SourceSection::Inputs:
        if (n < InputRows * 8)
            return Single(Columns[n % 8], 1 + (n / 8) * 42);
        return Single(FifthRowInputsX[n - InputRows * 8], FifthRowY);
    case SourceSection::Clips: return Single(FifthRowClipsX[n], FifthRowY);
    case SourceSection::Buses: return Single(Columns[n], BusRowY);
    case SourceSection::Aux: return Single(Columns[n % 8], AuxRowY[n / 8]);
    case SourceSection::Boards: return Channel(n / ChannelsPerBoard, n % ChannelsPerBoard);
    }
    return {};
}
