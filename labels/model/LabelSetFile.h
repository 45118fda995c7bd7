#pragma once
#include "labels/model/LabelSet.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The label-set file: CSV that a spreadsheet opens (UTF-8, RFC 4180 quoting),
// a header line "slot,source,text,colour", then one row per source: the slot
// number, the source's caption, the label text and the font colour as
// #RRGGBB. A source without a row keeps what it has. A text that a
// spreadsheet would take for a formula is written with a leading apostrophe
// (CsvField) and read without it.
//
// Reading, the header's names find the columns, in any order and in any case
// ("color" too); columns of other names are ignored, with one warning. A row
// names its source by slot, by caption (any case) or by both, which must then
// agree; a file with neither column gives the sources in order, as the tool
// writes them. The fields may be separated by semicolons instead, when the
// header line is. Blanks around a field that is not quoted do not count. A
// colour may leave out its '#'.

inline constexpr const char* LabelSetHeader = "slot,source,text,colour";

// One row of a file: what it asks of one source.
struct LabelRow {
    int slot = 0;
    std::string text;    // UTF-8 as the file gives it, drawn whole; the name record holds StorableText(text)
    uint32_t colour = 0; // 0x00BBGGRR
    int line = 0;        // where the row starts in the file
};

// "#RRGGBB" for 0x00BBGGRR; the top byte is not shown.
std::string ColourText(uint32_t colour);
// ColourText, or the whole value as 0xAABBGGRR when its top byte is set.
std::string ColourValueText(uint32_t colour);
// Takes "#RRGGBB" (either case) only.
bool ParseColour(std::string_view text, uint32_t& colour);

struct LabelFileProblem {
    int line = 0;             // 0 when it concerns no line
    std::string reason;       // without the line
    bool ofLabel = false;     // a warning about the row's label, which the label's own cut also gives
    std::string Text() const; // "line N: reason"
};

// Checks every row; nothing is returned unless all pass. `warnings` collects
// what was accepted with a change: one for each row whose name record cannot
// hold its whole text ("line 3: \"Камера 1\": the name record holds '?' for
// К, а, м, е, р", NameRecordWarning), ofLabel.
bool ParseLabelSetFile(std::string_view content, std::vector<LabelRow>& rows, LabelFileProblem& error,
                       std::vector<LabelFileProblem>& warnings);

// Sets the text and colour of every source that has a row, in one batch.
// Returns how many sources changed.
int ApplyRows(const std::vector<LabelRow>& rows, LabelSet& labels, EditOrigin origin);

// The file's text for these rows, in their order: the header, then a line
// per row (the slot, its source's caption, text and colour), lines ending in
// CR LF, fields quoted where they must be.
std::string FormatLabelRows(const std::vector<LabelRow>& rows);

// The file's text for the whole set: the header, then the 99 sources in slot
// order, lines ending in CR LF, fields quoted where they must be. With
// `placeholders` false, a source that holds the placeholder text (nothing
// gave it one: LabelSet::HoldsPlaceholder) has no row, so that importing the
// file never passes the placeholder off as a label.
std::string FormatLabelSetFile(const LabelSet& labels, bool placeholders = true);
