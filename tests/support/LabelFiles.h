#pragma once
#include "labels/LabelSetFile.h"
#include "platform/Csv.h"

#include <string>
#include <vector>

// A label-set file of exactly these rows, in their order, as a spreadsheet
// would save it.
inline std::string LabelFileOf(const std::vector<LabelRow>& rows)
{
    std::string out = std::string(LabelSetHeader) + "\r\n";
    for (const LabelRow& row : rows)
        out += std::to_string(row.slot) + "," + CsvField(SourceCaption(row.slot)) + "," + CsvField(row.text) + "," +
               ColourText(row.colour) + "\r\n";
    return out;
}

// The set that these rows make of the design labels.
inline LabelSet SetOf(const std::vector<LabelRow>& rows)
{
    LabelSet set;
    ApplyRows(rows, set, EditOrigin::File);
    return set;
}
