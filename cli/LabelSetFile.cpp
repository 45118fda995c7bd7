/*
 * Turns label-set text into checked rows and rows back into text. Loading reads the file whole,
 * splits it into records with a small state machine, then checks each record in turn and stops at
 * the first error, while warnings pile up beside it. Line numbers are counted during splitting and
 * carried along so that messages can point into the file. Formatting goes the other way and quotes
 * fields so that the same reader takes them back.
 */
#include "cli/LabelSetFile.h"

#include "cli/Commands.h"
#include "labels/SlotTable.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

namespace
{
// One record can span several lines when a quoted field holds line breaks; the line kept is the
// one it starts on.
struct Record {
    std::vector<std::string> fields;
    int line = 0;
};

// Splits RFC 4180 records. Quoted fields may hold commas, doubled quotes and
// line breaks; CR LF and LF both end a record.
class CsvReader
{
  public:
    // Keeps a view, not a copy: the text must outlive the reader.
    explicit CsvReader(std::string_view text) : text_(text) {}

    // False at the end of the text; sets `error` on a broken quote.
    bool Next(Record& record, std::string& error)
    {
        record.fields.clear();
        // Text that ends in a line break stops here and gives no extra empty record.
        if (pos_ >= text_.size())
            return false;
        record.line = line_;
        std::string field;
        bool quoted = false;     // inside quotes
        bool wasQuoted = false;  // the field began with a quote
        bool afterQuote = false; // the closing quote came; only a separator may follow
        for (;;) {
            // The last record needs no line break. After a trailing comma this adds the empty last
            // field, so "a," gives two fields.
            if (pos_ >= text_.size()) {
                if (quoted) {
                    // Names the line where the record began, since by now the count has run on to
                    // the end of the text.
                    error = Where(record.line) + "a quoted field is not closed";
                    return false;
                }
                record.fields.push_back(field);
                return true;
            }
            const char c = text_[pos_++];
            if (quoted) {
                if (c == '"') {
                    // Two quotes in a row inside quotes stand for one. For example, "a ""b""" with
                    // its outer quotes reads as a "b": each pair adds one quote, and the single
                    // quote left at the end closes the field.
                    if (pos_ < text_.size() && text_[pos_] == '"') {
                        field += '"';
                        ++pos_;
                    } else {
                        quoted = false;
                        afterQuote = true;
                    }
                } else {
                    // Line breaks inside quotes belong to the field but still count, or the line
                    // numbers of later records would be too low.
                    if (c == '\n')
                        ++line_;
                    field += c;
                }
                continue;
            }
            if (c == ',') {
                record.fields.push_back(field);
                field.clear();
                wasQuoted = afterQuote = false;
                continue;
            }
            // A CR ends the record only when an LF follows, and the two count as one line. A lone
            // CR falls through and is treated like an ordinary character.
            if (c == '\n' || (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n')) {
                if (c == '\r')
                    ++pos_;
                ++line_;
                record.fields.push_back(field);
                return true;
            }
            // Must come after the separator tests, which are the only valid ways on from a closing
            // quote. Even a blank between the quote and the comma is refused.
            if (afterQuote) {
                error = Where(line_) + "text after the closing quote of a field";
                return false;
            }
            if (c == '"') {
                if (!field.empty() || wasQuoted) {
                    error = Where(line_) + "a quote inside a field that does not begin with one";
                    return false;
                }
                quoted = wasQuoted = true;
                continue;
            }
            field += c;
        }
    }

    static std::string Where(int line) { return "line " + std::to_string(line) + ": "; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    int line_ = 1;
};

std::string Trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    // Text of blanks only has no first character to keep; without this test the substr below would
    // throw.
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F can be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Takes one to three decimal digits with no sign or blank, so "007" is slot 7. The length limit
// keeps stoi within range. The slot is also written for 256 to 999, where the result is false, so
// use it only on true.
bool ParseSlot(const std::string& text, int& slot)
{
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

// Pads to four digits and grows beyond them: 0x20AC gives U+20AC and 0x1F600 gives U+1F600.
std::string Hex4(char32_t cp)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

// A field as RFC 4180 writes it: quoted when it holds a separator, a quote or
// a line break, or begins or ends with a blank that a reader might trim.
std::string CsvField(const std::string& field)
{
    // A blank at either end forces quotes, which keeps it visible as part of the text.
    const bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
                       (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote)
        return field;
    std::string out = "\"";
    for (char c : field) {
        // Doubling is what the reader undoes: In "A" is written as "In ""A""".
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}
} // namespace

// A linear search that returns the first match. The pointer goes into the rows, so adding or
// removing rows can invalidate it.
const LabelRow* LabelSet::Find(int slot) const
{
    for (const LabelRow& row : rows)
        if (row.slot == slot)
            return &row;
    return nullptr;
}

std::string SourceCaption(int slot)
{
    const SlotBinding* binding = BindingOfSlot(slot);
    if (!binding)
        return {};
    std::string caption(binding->Caption);
    // The remainder restarts the count every four slots: slot 206 gives 6 % 4 + 1, so " channel 3"
    // is added.
    if (slot >= 200) // the four channels of an input board share its caption
        caption += " channel " + std::to_string((slot - 200) % 4 + 1);
    return caption;
}

std::string ColourText(uint32_t colour)
{
    // Exactly seven characters and the terminator.
    char buffer[8];
    // Red is the lowest byte and is printed first, so 0x000080FF becomes #FF8000.
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
    return buffer;
}

std::string ColourValueText(uint32_t colour)
{
    // The six-digit form would hide a set top byte, so 0x010080FF is given whole instead.
    if (colour >> 24 == 0)
        return ColourText(colour);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", colour);
    return buffer;
}

// The colour is written only when all six digits are valid, so a failed parse leaves the caller's
// value alone.
bool ParseColour(std::string_view text, uint32_t& colour)
{
    if (text.size() != 7 || text[0] != '#')
        return false;
    uint32_t rgb = 0;
    for (size_t i = 1; i < 7; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0)
            return false;
        rgb = rgb << 4 | static_cast<uint32_t>(digit);
    }
    // Swaps the outer bytes and leaves green in place: 0xFF8000 becomes 0x000080FF, the reverse of
    // ColourText.
    colour = (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16; // RRGGBB to 0x00BBGGRR
    return true;
}

// The error text must be empty on entry, because it is tested after the loop to tell a broken
// quote from the end. Rows are cleared first, but after a failure they hold those accepted before
// the bad one. Warnings are appended to what the caller passes.
bool ParseLabelSet(std::string_view content, LabelSet& set, std::string& error, std::vector<std::string>& warnings)
{
    set.rows.clear();
    if (content.substr(0, 3) == "\xEF\xBB\xBF") // the byte order mark some spreadsheets write
        content.remove_prefix(3);
    CsvReader reader(content);
    Record record;
    bool headerSeen = false;
    std::map<int, int> lineOfSlot;
    while (reader.Next(record, error)) {
        const std::string where = CsvReader::Where(record.line);
        // Tested before the field count, so a row such as ",,," or a blank line is skipped
        // wherever it stands, even above the header.
        if (std::all_of(record.fields.begin(), record.fields.end(),
                        [](const std::string& f) { return Trim(f).empty(); }))
            continue; // blank line, or an empty spreadsheet row
        if (record.fields.size() != 4) {
            error = where + "expected 4 fields (" + LabelSetHeader + "), found " + std::to_string(record.fields.size());
            return false;
        }
        if (!headerSeen) {
            std::string header;
            // Case and outer blanks do not matter: "Slot, SOURCE ,text,Colour" passes, but another
            // column order does not.
            for (const std::string& f : record.fields)
                header += (header.empty() ? "" : ",") + Lower(Trim(f));
            if (header != LabelSetHeader) {
                error = where + "the first line must be the header " + LabelSetHeader;
                return false;
            }
            headerSeen = true;
            continue;
        }
        LabelRow row;
        row.line = record.line;
        const std::string slotText = Trim(record.fields[0]);
        if (!ParseSlot(slotText, row.slot)) {
            error = where + "unknown slot \"" + slotText + "\" (slots are 0 to 255)";
            return false;
        }
        // A number can be in range and still have no source; refusing it here means the caption
        // looked up below is that of a bound slot.
        if (!BindingOfSlot(row.slot)) {
            error = where + "slot " + std::to_string(row.slot) + " has no source";
            return false;
        }
        // The map holds the line of each slot's first row, so the message can name both places. A
        // repeated slot is an error even when both rows are identical.
        if (auto seen = lineOfSlot.find(row.slot); seen != lineOfSlot.end()) {
            error = where + "slot " + std::to_string(row.slot) + " is given again (first on line " +
                    std::to_string(seen->second) + ")";
            return false;
        }
        lineOfSlot[row.slot] = row.line;

        const std::string caption = SourceCaption(row.slot);
        const std::string source = Trim(record.fields[1]);
        // Only the slot decides where a label goes, so a differing caption warns and an empty one
        // passes in silence.
        if (!source.empty() && Lower(source) != Lower(caption))
            warnings.push_back(where + "slot " + std::to_string(row.slot) + " is the source \"" + caption +
                               "\", not \"" + source + "\"; the slot number counts");

        // Unlike the other fields the text is not trimmed: its leading and trailing blanks are
        // part of the label.
        const std::string& text = record.fields[2];
        const std::u32string codes = DecodeUtf8(text);
        // Decoding and encoding again must give the same bytes; text that changes on the way was
        // not valid UTF-8.
        if (EncodeUtf8(codes) != text) {
            error = where + "the text is not UTF-8 (save the file as UTF-8 CSV)";
            return false;
        }
        if (codes.find(U'\0') != std::u32string::npos) {
            error = where + "the text holds a NUL character";
            return false;
        }
        // Warns once for each occurrence, so a character used twice in a text is reported twice.
        for (char32_t cp : codes)
            if (cp > 0xFF)
                warnings.push_back(where + "the character " + Hex4(cp) + " in \"" + text +
                                   "\" cannot be stored; it is stored as '?'");
        // The trip through the code page leaves in the row the text as it will be stored, so what
        // is shown or compared later matches.
        row.text = FromAnsi(ToAnsi(text));

        const std::string colourText = Trim(record.fields[3]);
        if (!ParseColour(colourText, row.colour)) {
            error = where + "the colour \"" + colourText + "\" is not #RRGGBB";
            return false;
        }
        set.rows.push_back(std::move(row));
    }
    // The reader also ends the loop on a broken quote, which would otherwise pass as a complete
    // file with fewer rows.
    if (!error.empty())
        return false;
    // Reached by an empty file and by one with blank rows only.
    if (!headerSeen) {
        error = "line 1: the file is empty; it needs the header " + std::string(LabelSetHeader);
        return false;
    }
    return true;
}

std::string FormatLabelSet(const LabelSet& set)
{
    // Sorting pointers leaves the caller's set in its own order and avoids copying texts.
    std::vector<const LabelRow*> rows;
    for (const LabelRow& row : set.rows)
        rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [](const LabelRow* a, const LabelRow* b) { return a->slot < b->slot; });
    std::string out = std::string(LabelSetHeader) + "\r\n";
    // The colour column has six digits, so a top byte set in a row is lost in the file.
    for (const LabelRow* row : rows)
        out += std::to_string(row->slot) + "," + CsvField(SourceCaption(row->slot)) + "," + CsvField(row->text) + "," +
               ColourText(row->colour) + "\r\n";
    return out;
}

// Binary mode keeps CR LF as it stands for the reader to handle. An empty file gives empty content
// and true; the parser then refuses it for its missing header.
bool ReadTextFile(const std::string& path, std::string& content, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot read";
        return false;
    }
    content = buffer.str();
    return true;
}

bool WriteTextFile(const std::string& path, const std::string& content, std::string& error)
{
    // The old content is gone once the open succeeds, so a write that fails later leaves an
    // incomplete file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    out << content;
    // Pushes buffered data out before the test below; an error that came only when the stream
    // closes itself would go unnoticed.
    out.flush();
    if (!out) {
        error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

int LoadLabelSetFile(const std::string& path, LabelSet& set, std::ostream& err)
{
    std::string content, error;
    if (!ReadTextFile(path, content, error)) {
        err << "panelmark-cli: " << error << '\n';
        return ExitBadUsage;
    }
    std::vector<std::string> warnings;
    // The error text is still empty here because ReadTextFile sets it only when it fails.
    const bool ok = ParseLabelSet(content, set, error, warnings);
    // Warnings are printed before the result is looked at, so those found ahead of an error are
    // shown too.
    for (const std::string& warning : warnings)
        err << path << ": " << warning << '\n';
    if (!ok) {
        err << path << ": " << error << '\n';
        return ExitBadUsage;
    }
    return ExitSuccess;
}
