#pragma once
#include <string>
#include <string_view>
#include <vector>

// Comma-separated values as RFC 4180 writes them and spreadsheets save them:
// quoted fields may hold commas, doubled quotes and line breaks; CR LF and LF
// both end a record.

struct CsvRecord {
    std::vector<std::string> fields;
    int line = 0; // where the record begins, from 1
};

// How a reader splits its text. The defaults read RFC 4180 as it is.
struct CsvDialect {
    char separator = ','; // ';' too, as spreadsheets in many countries save CSV
    // Blanks (spaces, tabs) around a field are dropped unless inside its
    // quotes; blanks before an opening quote or after the closing one too.
    bool trimBlanks = false;
};

class CsvReader
{
  public:
    // A byte order mark at the start is skipped.
    explicit CsvReader(std::string_view text, CsvDialect dialect = {});

    // The next record; false at the end of the text, or on a broken quote
    // with `error` saying where ("line N: ...").
    bool Next(CsvRecord& record, std::string& error);

  private:
    std::string_view text_;
    CsvDialect dialect_;
    size_t pos_ = 0;
    int line_ = 1;
};

// "line N: ", the prefix of every message about a line.
std::string CsvLine(int line);

// A field as a writer must put it: quoted when it holds a separator, a quote
// or a line break, or begins or ends with a blank that a reader might trim;
// and guarded when a spreadsheet would take it for a formula: a text that
// begins with '=', '+', '-', '@', a tab or a carriage return gets a leading
// apostrophe, the mark spreadsheets read as "text, not a formula" (as OWASP
// advises against CSV injection). A text that begins with an apostrophe
// gets one too, so that reading takes off exactly what writing put on.
std::string CsvField(const std::string& field);

// The text of a field that CsvField wrote: its guarding apostrophe taken off
// (one before a formula's first character or before another apostrophe);
// any other field as it is.
std::string CsvFieldText(const std::string& field);

// A field without the blanks around it.
std::string CsvTrim(const std::string& field);

// The separator a file's first line that is not blank uses: ';' when it holds semicolons and
// no comma, else ','.
char CsvSeparatorOf(std::string_view text);
