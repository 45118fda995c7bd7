#include "platform/Csv.h"

CsvReader::CsvReader(std::string_view text) : text_(text)
{
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") // the byte order mark some spreadsheets write
        text_.remove_prefix(3);
}

std::string CsvLine(int line)
{
    return "line " + std::to_string(line) + ": ";
}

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
    for (;;) {
        if (pos_ >= text_.size()) {
            if (quoted) {
                error = CsvLine(record.line) + "a quoted field is not closed";
                return false;
            }
            record.fields.push_back(field);
            return true;
        }
        const char c = text_[pos_++];
        if (quoted) {
            if (c == '"') {
                if (pos_ < text_.size() && text_[pos_] == '"') {
                    field += '"';
                    ++pos_;
                } else {
                    quoted = false;
                    afterQuote = true;
                }
            } else {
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
        if (c == '\n' || (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n')) {
            if (c == '\r')
                ++pos_;
            ++line_;
            record.fields.push_back(field);
            return true;
        }
        if (afterQuote) {
            error = CsvLine(line_) + "text after the closing quote of a field";
            return false;
        }
        if (c == '"') {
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

std::string CsvField(const std::string& field)
{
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

std::string CsvTrim(const std::string& field)
{
    const auto first = field.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return field.substr(first, field.find_last_not_of(" \t") - first + 1);
}
