#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// The label-set file: CSV that a spreadsheet opens (UTF-8, RFC 4180 quoting),
// a header line "slot,source,text,colour", then one row per bound slot: the
// slot number, the source's caption, the label text and the font colour as
// #RRGGBB. A slot without a row keeps what it has.

inline constexpr const char* LabelSetHeader = "slot,source,text,colour";

struct LabelRow {
    int slot = 0;
    std::string text;    // UTF-8; every character fits a name record
    uint32_t colour = 0; // 0x00BBGGRR
    int line = 0;        // where the row starts in the file; 0 when not from a file
};

struct LabelSet {
    std::vector<LabelRow> rows; // in the file's order
    const LabelRow* Find(int slot) const;
};

// The caption of a bound slot's source as the file names it: "In 1",
// "ME1 PGM", "Aux 3", "Input board 2 channel 3"; empty for an unbound slot.
std::string SourceCaption(int slot);

// "#RRGGBB" for 0x00BBGGRR; the top byte is not shown.
std::string ColourText(uint32_t colour);
// ColourText, or the whole value as 0xAABBGGRR when its top byte is set.
std::string ColourValueText(uint32_t colour);
// Takes "#RRGGBB" (either case) only.
bool ParseColour(std::string_view text, uint32_t& colour);

// Checks every row. On the first error returns false with a message that
// begins "line N: "; `warnings` collects messages of the same form for what
// was accepted with a change (a character above U+00FF stored as '?', a
// caption that is not the slot's).
bool ParseLabelSet(std::string_view content, LabelSet& set, std::string& error, std::vector<std::string>& warnings);

// The file's text: the header, then the rows in increasing slot order, lines
// ending in CR LF, fields quoted where they must be.
std::string FormatLabelSet(const LabelSet& set);

// Reads the whole file; false with a message naming the reason.
bool ReadTextFile(const std::string& path, std::string& content, std::string& error);
// Writes the whole file, replacing it; false with a message naming the reason.
bool WriteTextFile(const std::string& path, const std::string& content, std::string& error);

// Loads and checks a label-set file for a command: warnings and the error go
// to `err` as "FILE: line N: ...". ExitSuccess, or ExitBadUsage for a file
// that cannot be read or does not pass the checks.
int LoadLabelSetFile(const std::string& path, LabelSet& set, std::ostream& err);
