#pragma once
#include "labels/model/LabelSetFile.h"

#include <string>
#include <vector>

// A label-set file of exactly these rows, in their order, as the tool and the
// server write one.
inline std::string LabelFileOf(const std::vector<LabelRow>& rows)
{
    return FormatLabelRows(rows);
}

// The set that these rows make of the design labels.
inline LabelSet SetOf(const std::vector<LabelRow>& rows)
{
    LabelSet set;
    ApplyRows(rows, set, EditOrigin::File);
    return set;
}
