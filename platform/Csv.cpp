/*
 * Splits CSV text into records one character at a time, and writes single fields so that they can
 * be read back. CsvReader keeps its position and line number between calls to Next and holds only
 * a view, so the text must outlive it. CsvField adds the guard and then the quotes; Next takes off
 * the quotes but leaves the guard, which the caller removes with CsvFieldText. CsvSeparatorOf can
 * pick the dialect's separator before a reader is made.
 */
#include "platform/Csv.h"

namespace
{
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The apostrophe that marks a spreadsheet cell as text.
constexpr char TextMark = '\'';

// Whether a field beginning so is guarded: what spreadsheets take for the
// start of a formula, and the mark itself.
bool NeedsGuard(const std::string& field)
{
    return !field.empty() && std::string_view("=+-@\t\r'").find(field.front()) != std::string_view::npos;
}
} // namespace

CsvReader::CsvReader(std::string_view text, CsvDialect dialect) : text_(text), dialect_(dialect)
{
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") // the byte order mark some spreadsheets write
        text_.remove_prefix(3);
}

std::string CsvLine(int line)
{
    return "line " + std::to_string(line) + ": ";
}

// The end of the text leaves `error` untouched, so a caller that clears it beforehand can tell the
// end from a broken quote. "a,b\n" gives one record and then the end, while an empty line between
// records gives a record with one empty field.
bool CsvReader::Next(CsvRecord& record, std::string& error)
{
    record.fields.clear();
    if (pos_ >= text_.size())
        return false;
    record.line = line_;
    std::string field;
    bool quoted = false;     // inside quotes
    bool wasQuoted = false;  // the field began with a quote
    bool afterQuote = false; // the closing quote came; only a separator may follow
    // The field as it ends: unquoted ones without their blanks when asked.
    auto finish = [&] {
        record.fields.push_back(dialect_.trimBlanks && !wasQuoted ? CsvTrim(field) : field);
        field.clear();
        wasQuoted = afterQuote = false;
    };
    for (;;) {
        if (pos_ >= text_.size()) {
            if (quoted) {
                error = CsvLine(record.line) + "a quoted field is not closed";
                return false;
            }
            finish();
            return true;
        }
        const char c = text_[pos_++];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one: "a""b" reads as a"b.
                if (pos_ < text_.size() && text_[pos_] == '"') {
                    field += '"';
                    ++pos_;
                } else {
                    quoted = false;
                    afterQuote = true;
                }
            } else {
                // Line breaks inside quotes count too, or the next record would report too low a
                // line.
                if (c == '\n')
                    ++line_;
                field += c;
            }
            continue;
        }
        if (c == dialect_.separator) {
            finish();
            continue;
        }
        // A carriage return without a line feed after it does not end the record.
        if (c == '\n' || (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n')) {
            if (c == '\r')
                ++pos_;
            ++line_;
            finish();
            return true;
        }
        if (afterQuote && dialect_.trimBlanks && IsBlank(c))
            continue;
        if (afterQuote) {
            error = CsvLine(line_) + "text after the closing quote of a field";
            return false;
        }
        if (c == '"') {
            // With trimming on, two blanks before a quote are already in `field`; clearing them
            // lets the quote open the field.
            if (dialect_.trimBlanks && !wasQuoted && CsvTrim(field).empty())
                field.clear(); // blanks before the opening quote
            if (!field.empty() || wasQuoted) {
                error = CsvLine(line_) + "a quote inside a field that does not begin with one";
                return false;
            }
            quoted = wasQuoted = true;
            continue;
        }
        field += c;
    }
}

std::string CsvField(const std::string& text)
{
    // The guard goes on before the quoting, so it ends up inside the quotes: =A1,B1 becomes
    // "'=A1,B1".
    const std::string field = NeedsGuard(text) ? TextMark + text : text;
    const bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
                       (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote)
        return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

std::string CsvFieldText(const std::string& field)
{
    // '=1 becomes =1 and ''x becomes 'x, but 'abc stays, since abc would not have been guarded.
    if (field.size() >= 2 && field.front() == TextMark && NeedsGuard(field.substr(1)))
        return field.substr(1);
    return field;
}

std::string CsvTrim(const std::string& field)
{
    const auto first = field.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return field.substr(first, field.find_last_not_of(" \t") - first + 1);
}

char CsvSeparatorOf(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A line with both characters counts as comma-separated: "a;b,c" gives a comma.
        if (line.find_first_not_of(" \t\r") != std::string_view::npos)
            return line.find(',') == std::string_view::npos && line.find(';') != std::string_view::npos ? ';' : ',';
        // Without the npos case, end + 1 would wrap to 0 on a last line without a line feed and
        // the loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return ',';
}
