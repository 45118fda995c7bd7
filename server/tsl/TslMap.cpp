/*
 * Builds the table that turns a display index into a label slot, either from the source order in
 * SlotBindings or from CSV text, and looks indexes up in it. Loading reads the file, parses it
 * into a separate map and replaces the caller's map after the whole text has passed. Entries stay
 * in increasing index with no index twice, because SlotOf finds them by binary search. Messages
 * are appended to the caller's list, so parsing compares list sizes, not emptiness, to tell
 * whether it failed.
 */
#include "server/tsl/TslMap.h"

#include "labels/model/SlotTable.h"
#include "platform/AtomicFile.h"
#include "platform/Csv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace
{
constexpr uint32_t LastDisplayIndex = 0xFFFF; // the broadcast index, given a slot of its own
constexpr size_t MaxFaultsListed = 20;

// A decimal number of at most five digits, no sign.
bool ParseNumber(const std::string& text, uint32_t& value)
{
    // The length limit also keeps std::stoul from throwing and the value within 99999, so it fits
    // uint32_t and the later cast to int. Callers still check the range, as 70000 passes here.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = static_cast<uint32_t>(std::stoul(text));
    return true;
}
} // namespace

TslMap TslMap::Default()
{
    return Shifted(0, 0);
}

TslMap TslMap::Shifted(int base, int offset)
{
    TslMap map;
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        // Signed, because it goes below zero for sources before the offset. With base 1 and offset
        // 2, sources 0 and 1 give -1 and 0 and are skipped, and source 2 gives display 1. The
        // index grows with i, so the entries come out sorted without a sort.
        const long index = long(i) - offset + base;
        if (index >= base && index < long(LastDisplayIndex))
            map.entries_.push_back({static_cast<uint16_t>(index), SlotBindings[i].Slot});
    }
    return map;
}

bool TslMap::Parse(std::string_view content, TslMap& map, std::vector<std::string>& errors)
{
    // Commas, or semicolons throughout when the header has them (as
    // spreadsheets in many countries save CSV).
    const char separator = CsvSeparatorOf(content);
    CsvReader reader(content, {separator, true});
    CsvRecord record;
    std::string broken; // a quote that the reader could not close
    TslMap parsed;
    std::map<uint32_t, int> lineOfIndex;
    const size_t errorsBefore = errors.size();
    bool headerSeen = false;
    while (reader.Next(record, broken)) {
        // Tested before the next record is examined, so the extra message appears only when
        // something follows the twentieth fault. Messages that were in the list on entry don't
        // count.
        if (errors.size() - errorsBefore >= MaxFaultsListed) {
            errors.push_back(CsvLine(record.line) + "checking stopped after " + std::to_string(MaxFaultsListed) +
                             " faults");
            break;
        }
        std::vector<std::string> fields;
        std::transform(record.fields.begin(), record.fields.end(), std::back_inserter(fields), CsvTrim);
        if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); }))
            continue; // a blank line, or an empty spreadsheet row
        const std::string where = CsvLine(record.line);
        if (!headerSeen) {
            headerSeen = true;
            // Joined with a comma whatever the separator, so "Index;Slot" also matches once in
            // lower case. Another field count leaves it empty, which fails the comparison.
            std::string header = fields.size() == 2 ? fields[0] + "," + fields[1] : std::string();
            std::transform(header.begin(), header.end(), header.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (header != TslMapHeader)
                errors.push_back(where + "the first line must be the header " + TslMapHeader);
            // A wrong header is one fault, and the rows after it are still checked as data.
            continue;
        }
        if (fields.size() != 2) {
            // A row such as "5,12" in a file whose header uses semicolons arrives as one field,
            // and then the message names the separator to use.
            const bool otherSeparator =
                fields.size() == 1 && fields[0].find(separator == ',' ? ';' : ',') != std::string::npos;
            errors.push_back(where + "expected 2 fields (" + TslMapHeader + "), found " +
                             std::to_string(fields.size()) +
                             (otherSeparator ? std::string("; the fields must be separated by ") +
                                                   (separator == ',' ? "commas" : "semicolons") + ", as in the header"
                                             : ""));
            continue;
        }
        uint32_t index = 0;
        uint32_t slot = 0;
        if (!ParseNumber(fields[0], index) || index > LastDisplayIndex) {
            errors.push_back(where + "the index \"" + fields[0] + "\" is not a number from 0 to " +
                             std::to_string(LastDisplayIndex));
            continue;
        }
        if (!ParseNumber(fields[1], slot) || !BindingOfSlot(static_cast<int>(slot))) {
            errors.push_back(where + "\"" + fields[1] + "\" is not the slot of a source");
            continue;
        }
        // Rows refused above were never recorded, so an index counts as given again only after a
        // row that was accepted.
        if (const auto seen = lineOfIndex.find(index); seen != lineOfIndex.end()) {
            errors.push_back(where + "index " + std::to_string(index) + " is given again (first on line " +
                             std::to_string(seen->second) + ")");
            continue;
        }
        lineOfIndex[index] = record.line;
        parsed.entries_.push_back({static_cast<uint16_t>(index), static_cast<int>(slot)});
    }
    // An unclosed quote may stop the reader before it delivers a header, so it is reported in
    // place of the empty-file message.
    if (!broken.empty())
        errors.push_back(broken);
    else if (!headerSeen)
        errors.push_back(CsvLine(1) + "the file is empty; it needs the header " + TslMapHeader);
    if (errors.size() != errorsBefore)
        return false;
    // Rows may come in any order in the file, but SlotOf needs them by index.
    std::sort(parsed.entries_.begin(), parsed.entries_.end(),
              [](const TslMapEntry& a, const TslMapEntry& b) { return a.index < b.index; });
    map = std::move(parsed);
    return true;
}

int TslMap::SlotOf(uint16_t index) const
{
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                     [](const TslMapEntry& e, uint16_t i) { return e.index < i; });
    // The search stops at the first entry not below the index. With displays 3 and 7 mapped,
    // asking for 5 lands on 7, so the index must be compared again.
    return it != entries_.end() && it->index == index ? it->slot : NoSlot;
}

namespace
{
// The map at `path`; a file that is not there is the default map when
// `absentIsDefault`, an error otherwise.
bool LoadMapAt(const std::string& path, bool absentIsDefault, TslMap& map, std::vector<std::string>& errors)
{
    std::string content, why;
    bool present = false;
    if (!ReadFileIfPresent(path, TslMapMaxFileBytes, content, present, why)) {
        errors.push_back(path + ": " + why);
        return false;
    }
    if (!present) {
        if (!absentIsDefault) {
            errors.push_back(path + ": " + std::strerror(ENOENT));
            return false;
        }
        map = TslMap::Default();
        return true;
    }
    // Only messages added from here on get the path in front; earlier ones may belong to another
    // file.
    const size_t first = errors.size();
    if (TslMap::Parse(content, map, errors))
        return true;
    for (size_t i = first; i < errors.size(); ++i)
        errors[i] = path + ": " + errors[i];
    return false;
}
} // namespace

bool LoadTslMap(const std::string& configDir, TslMap& map, std::vector<std::string>& errors)
{
    return LoadMapAt(configDir + "/" + TslMapFileName, true, map, errors);
}

bool LoadTslMapFile(const std::string& path, TslMap& map, std::vector<std::string>& errors)
{
    return LoadMapAt(path, false, map, errors);
}
