#include "labels/model/LabelSetFile.h"

#include "labels/model/LabelCharacters.h"
#include "labels/model/SlotTable.h"
#include "platform/CodePage.h"
#include "platform/Csv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace
{
// Folds case byte by byte, for comparing headers and captions. The lambda takes unsigned char
// because std::tolower is undefined for negative values other than EOF, and a UTF-8 byte above
// 0x7F can be negative as a plain char.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool ParseSlot(const std::string& text, int& slot)
{
    // At most three digits keeps std::stoi from overflowing, and the digit test rules out signs
    // and blanks. "007" passes as 7; "256" gets past this test and fails the range check below.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    slot = std::stoi(text);
    return slot < 256;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A run of `count` things from `first` to `last`: "a", "a, b", or with
// `through` between them ("a-z", "a to z").
std::string Run(const std::string& first, const std::string& last, size_t count, const char* through)
{
    return count == 1 ? first : first + (count == 2 ? ", " : through) + last;
}

// "0-35 (In 1 to In 36); 54, 55, 58 (Clip 1 to PiP); ...": the sources by
// section, their slots in runs and their first and last captions.
std::string SourcesText()
{
    std::string text;
    // The loop has no step of its own: i jumps to end, one section at a time. This relies on the
    // rows of a section being adjacent in SlotBindings.
    for (size_t i = 0; i < SlotBindings.size();) {
        const SourceSection section = SlotBindings[i].Section;
        size_t end = i;
        while (end < SlotBindings.size() && SlotBindings[end].Section == section)
            ++end;
        std::string slots;
        // Splits the section wherever the slot numbers skip. The buses come out as "62-64, 66-69,
        // 71 (ME1 PGM to PVW)".
        for (size_t run = i; run < end;) {
            size_t last = run;
            while (last + 1 < end && SlotBindings[last + 1].Slot == SlotBindings[last].Slot + 1)
                ++last;
            slots += (slots.empty() ? "" : ", ") + Run(std::to_string(SlotBindings[run].Slot),
                                                       std::to_string(SlotBindings[last].Slot), last - run + 1, "-");
            run = last + 1;
        }
        const std::string captions =
            Run(SourceCaption(SlotBindings[i].Slot), SourceCaption(SlotBindings[end - 1].Slot), end - i, " to ");
        text += (text.empty() ? "" : "; ") + slots + " (" + captions + ")";
        i = end;
    }
    return text;
}

// What follows a row that names no source: which exist, and where to get them.
std::string SourcesHint()
{
    return "; the sources are the slots " + SourcesText() +
           "; \"panelmark-cli read -o template.csv\" writes a file with a row for each";
}

} // namespace

std::string ColourText(uint32_t colour)
{
    // Red is the low byte, so 0x000080FF prints as #FF8000. The masks hold each part to two
    // digits; with the # and the terminating zero that fills the eight bytes exactly.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
    return buffer;
}

std::string ColourValueText(uint32_t colour)
{
    if (colour >> 24 == 0)
        return ColourText(colour);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", colour);
    return buffer;
}

bool ParseColour(std::string_view text, uint32_t& colour)
{
    // The caller's colour is written only after all six digits have passed, so it keeps its value
    // on failure.
    if (text.size() != 7 || text[0] != '#')
        return false;
    uint32_t rgb = 0;
    for (size_t i = 1; i < 7; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0)
            return false;
        rgb = rgb << 4 | static_cast<uint32_t>(digit);
    }
    colour = (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16; // RRGGBB to 0x00BBGGRR
    return true;
}

std::string LabelFileProblem::Text() const
{
    return line > 0 ? CsvLine(line) + reason : reason;
}

namespace
{
// Where a file's header puts each column of a label-set file; -1: not there.
struct LabelColumns {
    int slot = -1, source = -1, text = -1, colour = -1;
    size_t count = 0;  // fields of every row, as many as the header has
    std::string names; // the header's names, as a row's fault repeats them
};

// The columns of the header `fields`; false with the reason. The columns
// that are no label-set file's are named in one warning.
bool ReadHeader(const std::vector<std::string>& fields, LabelColumns& columns, std::string& why, std::string& ignored)
{
    columns = {};
    columns.count = fields.size();
    std::vector<std::string> unknown;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string name = Lower(CsvTrim(fields[i]));
        columns.names += (i ? "," : "") + name;
        // The colour also in American spelling, as many spreadsheets are typed.
        int* column = name == "slot"                        ? &columns.slot
                      : name == "source"                    ? &columns.source
                      : name == "text"                      ? &columns.text
                      : name == "colour" || name == "color" ? &columns.colour
                                                            : nullptr;
        if (!column) {
            unknown.push_back(name.empty() ? "(unnamed)" : "\"" + CsvTrim(fields[i]) + "\"");
            continue;
        }
        if (*column >= 0) {
            why = "the column \"" + name + "\" is given twice";
            return false;
        }
        *column = int(i);
    }
    if (unknown.size() == fields.size()) {
        why = "the first line must be the header " + std::string(LabelSetHeader) +
              " (its columns in any order; slot and source may be left out)";
        return false;
    }
    if (columns.text < 0 || columns.colour < 0) {
        why = std::string("the header has no ") + (columns.text < 0 ? "text" : "colour") + " column (" +
              LabelSetHeader + ")";
        return false;
    }
    if (!unknown.empty()) {
        std::string list;
        for (size_t i = 0; i < unknown.size(); ++i)
            list += (i == 0 ? "" : i + 1 == unknown.size() ? " and " : ", ") + unknown[i];
        ignored = (unknown.size() == 1 ? "the column " + list + " is" : "the columns " + list + " are") +
                  " not of a label-set file (" + LabelSetHeader + ") and ignored";
    }
    return true;
}

// "#RRGGBB", or the six digits alone as spreadsheets may keep them.
bool ParseFileColour(const std::string& text, uint32_t& colour)
{
    return ParseColour(text.size() == 6 ? "#" + text : text, colour);
}
} // namespace

bool ParseLabelSetFile(std::string_view content, std::vector<LabelRow>& rows, LabelFileProblem& error,
                       std::vector<LabelFileProblem>& warnings)
{
    rows.clear();
    // The header's separator, a comma or (as spreadsheets in many countries
    // save CSV) a semicolon, holds for the whole file.
    const char separator = CsvSeparatorOf(content);
    CsvReader reader(content, {separator, true});
    CsvRecord record;
    bool headerSeen = false;
    LabelColumns columns;
    std::map<int, int> lineOfSlot;
    std::string broken;
    auto fail = [&](int line, std::string reason) {
        error = {line, std::move(reason)};
        rows.clear();
        return false;
    };
    while (reader.Next(record, broken)) {
        const int line = record.line;
        if (std::all_of(record.fields.begin(), record.fields.end(),
                        [](const std::string& f) { return CsvTrim(f).empty(); }))
            continue; // blank line, or an empty spreadsheet row
        if (!headerSeen) {
            std::string why, ignored;
            if (!ReadHeader(record.fields, columns, why, ignored))
                return fail(line, why);
            if (!ignored.empty())
                warnings.push_back({line, ignored});
            headerSeen = true;
            continue;
        }
        if (record.fields.size() != columns.count) {
            const std::string other = separator == ',' ? ";" : ",";
            const bool otherSeparator = record.fields.size() == 1 && record.fields[0].find(other) != std::string::npos;
            return fail(line, "expected " + std::to_string(columns.count) + " fields (" + columns.names + "), found " +
                                  std::to_string(record.fields.size()) +
                                  (otherSeparator
                                       ? std::string("; the fields must be separated by ") +
                                             (separator == ',' ? "commas" : "semicolons") + ", as in the header line"
                                       : ""));
        }
        const auto field = [&](int column) { return column >= 0 ? record.fields[size_t(column)] : std::string(); };
        // The source: by its slot, by its caption, or by both when they agree;
        // without either column, the rows are the sources in order.
        LabelRow row;
        row.line = line;
        const std::string slotText = field(columns.slot);
        const std::string source = field(columns.source);
        if (columns.slot < 0 && columns.source < 0) {
            if (rows.size() >= SlotBindings.size())
                return fail(line, "without a slot or source column the rows are the " +
                                      std::to_string(SlotBindings.size()) +
                                      " sources in order (In 1 first), and this is one more");
            row.slot = SlotBindings[rows.size()].Slot;
        } else if (slotText.empty() && source.empty()) {
            return fail(line, "the row names no source: give its slot, its source or both");
        } else if (slotText.empty()) {
            row.slot = SlotOfCaption(source);
            if (row.slot == NoSlot)
                return fail(line, "no source is called \"" + source + "\"" + SourcesHint());
        } else {
            if (!ParseSlot(slotText, row.slot))
                return fail(line, "unknown slot \"" + slotText + "\"" + SourcesHint());
            if (!BindingOfSlot(row.slot))
                return fail(line, "slot " + std::to_string(row.slot) + " has no source" + SourcesHint());
            const std::string caption = SourceCaption(row.slot);
            if (!source.empty() && Lower(source) != Lower(caption))
                return fail(line, "slot " + std::to_string(row.slot) + " is the source " + caption + ", not " + source);
        }
        if (auto seen = lineOfSlot.find(row.slot); seen != lineOfSlot.end())
            return fail(line, "slot " + std::to_string(row.slot) + " (" + SourceCaption(row.slot) +
                                  ") is given again (first on line " + std::to_string(seen->second) + ")");
        lineOfSlot[row.slot] = line;

        // A text that the writer guarded against spreadsheets' formulas is
        // read without its guard.
        const std::string text = CsvFieldText(field(columns.text));
        const std::u32string codes = DecodeUtf8(text);
        if (EncodeUtf8(codes) != text)
            return fail(line, "the text is not UTF-8 (save the file as UTF-8 CSV)");
        if (std::string why; !CheckLabelCharacters(text, why))
            return fail(line, why);
        // One warning for the row, naming every character its name record cannot hold.
        if (const std::string lost = NameRecordWarning(text); !lost.empty())
            warnings.push_back({line, "\"" + text + "\": " + lost, true});
        row.text = text; // the picture is drawn from it; the name record holds it as StorableText gives it

        const std::string colourText = field(columns.colour);
        if (!ParseFileColour(colourText, row.colour))
            return fail(line, "the colour \"" + colourText + "\" is not #RRGGBB");
        rows.push_back(std::move(row));
    }
    if (!broken.empty()) {
        // The reader's message begins "line N: ".
        const size_t colon = broken.find(": ");
        return fail(std::atoi(broken.c_str() + 5), broken.substr(colon + 2));
    }
    if (!headerSeen)
        return fail(1, "the file is empty; it needs the header " + std::string(LabelSetHeader));
    return true;
}

int ApplyRows(const std::vector<LabelRow>& rows, LabelSet& labels, EditOrigin origin)
{
    // Must stay alive until the return: its destructor ends the batch, so listeners get one
    // Settled event after the last row instead of one per change.
    LabelSet::Batch batch(labels);
    int changed = 0;
    for (const LabelRow& row : rows) {
        // Both calls are made before the results are combined. Joining the calls themselves with
        // || would skip the colour whenever the text had changed.
        const bool text = labels.SetText(row.slot, row.text, origin);
        const bool colour = labels.SetColour(row.slot, row.colour, origin);
        changed += text || colour ? 1 : 0;
    }
    return changed;
}

std::string FormatLabelRows(const std::vector<LabelRow>& rows)
{
    std::string out = std::string(LabelSetHeader) + "\r\n";
    for (const LabelRow& row : rows)
        out += std::to_string(row.slot) + "," + CsvField(SourceCaption(row.slot)) + "," + CsvField(row.text) + "," +
               ColourText(row.colour) + "\r\n";
    return out;
}

std::string FormatLabelSetFile(const LabelSet& labels, bool placeholders)
{
    std::vector<LabelRow> rows;
    rows.reserve(SlotBindings.size());
    // Walking the table gives the rows in slot order. Their line is 0 because they come from no
    // file.
    for (const SlotBinding& binding : SlotBindings)
        if (placeholders || !labels.HoldsPlaceholder(binding.Slot))
            rows.push_back({binding.Slot, labels.Text(binding.Slot), labels.Colour(binding.Slot), 0});
    return FormatLabelRows(rows);
}
