/*
 * Reads a follow map from CSV text and answers lookups in it by slot or by router input.
 * LoadFollowMap fetches the file and hands its text to Parse, which takes the first non-blank
 * record as the header and then checks row after row, gathering messages instead of stopping at
 * the first fault. Rows go into a local map that replaces the caller's only when the call added no
 * message. Before that the entries are sorted by slot, which OfSlot's binary search relies on.
 */
#include "server/routers/FollowMap.h"

#include "labels/model/LabelCharacters.h"
#include "labels/model/SlotTable.h"
#include "platform/AtomicFile.h"
#include "platform/CodePage.h"
#include "platform/Csv.h"
#include "server/routers/RouterState.h"

#include <algorithm>
#include <optional>
#include <strings.h>

namespace
{
constexpr size_t MaxFaultsListed = 20;

// The order must match ColumnNames: a header name's index there is used as the index into
// columnAt. ColumnCount stays last, as it sizes both arrays.
enum Column { Slot, Router, Destination, Input, Prefix, Suffix, Short, ColumnCount };
constexpr const char* ColumnNames[ColumnCount] = {"slot",   "router", "destination", "input",
                                                  "prefix", "suffix", "short"};
constexpr const char* HeaderHint = "slot,router,destination (or input), optionally prefix, suffix, short";

std::string Lower(std::string s)
{
    // The character is taken as unsigned because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string List(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

// A port as router panels number it: 1 to FollowLastPanelNumber.
bool ParsePanelNumber(const std::string& text, int& port)
{
    // Five digits are enough for 65536 and keep std::stoi from overflowing. A sign, a blank or a
    // decimal point is refused here too.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int number = std::stoi(text);
    if (number < 1 || number > FollowLastPanelNumber)
        return false;
    // The port is stored 0-based: "23" gives 22, while "0" and "65537" have already been refused.
    port = PortOfPanelNumber(number);
    return true;
}

// The slot a field names: a bound slot's number or a source's caption.
int SlotOfField(const std::string& text)
{
    // One to three digits are always read as a slot number: if that slot has no binding the result
    // is NoSlot, and the text is not tried as a caption. Anything else, four digits included, is
    // looked up as a caption.
    if (!text.empty() && text.size() <= 3 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int slot = std::stoi(text);
        return BindingOfSlot(slot) ? slot : NoSlot;
    }
    return SlotOfCaption(text);
}

// Why a text of the file cannot go into a label, or nothing.
std::optional<std::string> TextFault(const std::string& text)
{
    // Text that is not valid UTF-8 does not survive decoding and encoding unchanged, so a
    // difference shows a file saved in another encoding.
    if (EncodeUtf8(DecodeUtf8(text)) != text)
        return "the text is not UTF-8 (save the file as UTF-8 CSV)";
    if (std::string why; !CheckLabelCharacters(text, why))
        return why;
    return std::nullopt;
}
} // namespace

bool FollowMap::Parse(std::string_view content, const std::vector<std::string>& routers, FollowMap& map,
                      std::vector<std::string>& errors)
{
    CsvReader reader(content, {CsvSeparatorOf(content), true});
    CsvRecord record;
    std::string broken;
    FollowMap parsed;
    std::map<int, int> lineOfSlot;
    std::map<RouterInput, int> lineOfShort;
    // Where each known column stands in a row; -1 means the header does not have it.
    int columnAt[ColumnCount];
    std::fill(std::begin(columnAt), std::end(columnAt), -1);
    size_t columns = 0;
    bool headerSeen = false;
    // The caller's list may already hold messages, so only those added from here on count as
    // faults of this text.
    const size_t errorsBefore = errors.size();
    while (reader.Next(record, broken)) {
        // Tested before a record is looked at, so the faults of one row are reported together even
        // when they pass the limit.
        if (errors.size() - errorsBefore >= MaxFaultsListed) {
            errors.push_back(CsvLine(record.line) + "checking stopped after " + std::to_string(MaxFaultsListed) +
                             " faults");
            break;
        }
        const std::vector<std::string>& fields = record.fields;
        // This comes before the header test, so blank lines may precede the header. A row of
        // separators alone, such as ",,,", is skipped as well.
        if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); }))
            continue; // a blank line, or an empty spreadsheet row
        const std::string where = CsvLine(record.line);
        if (!headerSeen) {
            headerSeen = true;
            columns = fields.size();
            // The whole header is checked before giving up, so that one attempt reports all its
            // unknown and repeated columns.
            for (size_t i = 0; i < fields.size(); ++i) {
                const std::string name = Lower(fields[i]);
                const auto known = std::find_if(std::begin(ColumnNames), std::end(ColumnNames),
                                                [&](const char* c) { return name == c; });
                if (known == std::end(ColumnNames)) {
                    errors.push_back(where + "unknown column \"" + fields[i] + "\" (the columns are " + HeaderHint +
                                     ")");
                    continue;
                }
                int& at = columnAt[known - std::begin(ColumnNames)];
                if (at >= 0)
                    errors.push_back(where + "the column " + name + " is given twice");
                at = static_cast<int>(i);
            }
            if (columnAt[Slot] < 0 || columnAt[Router] < 0 || (columnAt[Destination] < 0 && columnAt[Input] < 0))
                errors.push_back(where + "the header needs the columns " + HeaderHint);
            if (errors.size() != errorsBefore)
                break; // the rows cannot be read without their columns
            continue;
        }
        // Rows of another length are refused, which keeps every index in columnAt within the row.
        if (fields.size() != columns) {
            errors.push_back(where + "expected " + std::to_string(columns) + " fields, as the header has, found " +
                             std::to_string(fields.size()));
            continue;
        }
        // A column the header leaves out reads as empty, so the code below treats it like a field
        // left blank.
        auto field = [&](Column c) { return columnAt[c] < 0 ? std::string() : fields[size_t(columnAt[c])]; };
        const std::string slotText = field(Slot), routerText = field(Router), destinationText = field(Destination),
                          inputText = field(Input), shortText = field(Short);
        FollowEntry entry;
        entry.line = record.line;
        entry.prefix = field(Prefix);
        entry.suffix = field(Suffix);

        // Names match in any case, but the entry takes the spelling from `routers`, because later
        // lookups by router name compare exactly.
        const auto router = std::find_if(routers.begin(), routers.end(), [&](const std::string& r) {
            return ::strcasecmp(r.c_str(), routerText.c_str()) == 0;
        });
        if (routerText.empty()) {
            errors.push_back(where + "the row names no router");
            continue;
        }
        if (router == routers.end()) {
            errors.push_back(where + "no router is called \"" + routerText + "\" (the routers are " + List(routers) +
                             ")");
            continue;
        }
        entry.router = *router;
        if (!destinationText.empty() && !inputText.empty()) {
            errors.push_back(where + "give a destination or an input, not both");
            continue;
        }
        // Also true when both fields are empty; the empty portText then catches that case.
        const bool byInput = destinationText.empty();
        const std::string& portText = byInput ? inputText : destinationText;
        if (portText.empty()) {
            errors.push_back(where + "the row gives neither a destination nor an input");
            continue;
        }
        if (!ParsePanelNumber(portText, entry.port)) {
            errors.push_back(where + "the " + (byInput ? "input" : "destination") + " \"" + portText +
                             "\" is not a number from 1 to " + std::to_string(FollowLastPanelNumber));
            continue;
        }
        entry.kind = byInput ? FollowKind::Input : FollowKind::Destination;

        // Prefix, suffix and short name are all checked before the row is dropped, so each bad one
        // gets its own message.
        bool textsGood = true;
        for (const auto& [name, text] :
             {std::pair{"prefix", entry.prefix}, std::pair{"suffix", entry.suffix}, std::pair{"short", shortText}})
            if (const auto fault = TextFault(text)) {
                errors.push_back(where + "the " + name + ": " + *fault);
                textsGood = false;
            }
        if (!textsGood)
            continue;
        if (!shortText.empty()) {
            if (!byInput) {
                errors.push_back(where + "a short name belongs to a router input, not to a destination whose "
                                         "source changes: give it on a row with the input");
                continue;
            }
            // The short name is stored before the slot is looked at, so a row without a slot can
            // give one too. A second short name for the same router and 0-based input is a fault
            // even if the text is the same.
            const RouterInput input{entry.router, entry.port};
            if (const auto seen = lineOfShort.find(input); seen != lineOfShort.end()) {
                errors.push_back(where + "the short name of " + entry.router + " input " + inputText +
                                 " is given again (first on line " + std::to_string(seen->second) + ")");
                continue;
            }
            lineOfShort[input] = record.line;
            parsed.shortNames_[input] = shortText;
        }
        // Such a row is complete once its short name is stored. A prefix or suffix would have no
        // label to go on, and without a short name the row would say nothing.
        if (slotText.empty()) {
            if (shortText.empty() || !entry.prefix.empty() || !entry.suffix.empty())
                errors.push_back(where + "a row without a slot gives a router input's short name only (router, "
                                         "input and short)");
            continue;
        }
        entry.slot = SlotOfField(slotText);
        if (entry.slot == NoSlot) {
            errors.push_back(where + "\"" + slotText + "\" is neither the slot nor the caption of a source");
            continue;
        }
        // Compared by resolved slot, so a number in one row and a caption in another that mean the
        // same slot are caught. OfSlot counts on there being one entry per slot.
        if (const auto seen = lineOfSlot.find(entry.slot); seen != lineOfSlot.end()) {
            errors.push_back(where + "slot " + std::to_string(entry.slot) + " (" + SourceCaption(entry.slot) +
                             ") is given again (first on line " + std::to_string(seen->second) + ")");
            continue;
        }
        lineOfSlot[entry.slot] = record.line;
        parsed.entries_.push_back(std::move(entry));
    }
    // A record the reader could not take ends the loop and leaves its message in `broken`. Without
    // one, a header never seen means the text held nothing but blank records, if any.
    if (!broken.empty())
        errors.push_back(broken);
    else if (!headerSeen)
        errors.push_back(CsvLine(1) + "the file is empty; it needs a header with the columns " + HeaderHint);
    if (errors.size() != errorsBefore)
        return false;
    // File order is lost here; each entry keeps its line number. The slots are unique, so the
    // order is fully determined.
    std::sort(parsed.entries_.begin(), parsed.entries_.end(),
              [](const FollowEntry& a, const FollowEntry& b) { return a.slot < b.slot; });
    map = std::move(parsed);
    return true;
}

const FollowEntry* FollowMap::OfSlot(int slot) const
{
    // Finds the first entry whose slot is not below the one asked for, which may be a later slot:
    // with entries for 3, 7 and 9, asking for 8 lands on 9 and gives nullptr.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), slot,
                                     [](const FollowEntry& e, int s) { return e.slot < s; });
    return it != entries_.end() && it->slot == slot ? &*it : nullptr;
}

const std::string* FollowMap::ShortName(const std::string& router, int input) const
{
    // The key must have the router's name as its settings spell it and the input 0-based, as Parse
    // stored them.
    const auto it = shortNames_.find({router, input});
    return it == shortNames_.end() ? nullptr : &it->second;
}

std::string SwitcherFollowMapFileName(const std::string& name)
{
    return "follow-" + name + ".csv";
}

bool LoadFollowMap(const std::string& directory, const std::vector<std::string>& routers, FollowMap& map,
                   std::vector<std::string>& errors, const std::string& fileName)
{
    const std::string path = directory + "/" + fileName;
    std::string content, why;
    bool present = false;
    if (!ReadFileIfPresent(path, FollowMapMaxFileBytes, content, present, why)) {
        errors.push_back(path + ": " + why);
        return false;
    }
    // A missing file is no fault: the caller's map is emptied, whereas a faulty file leaves it
    // alone.
    if (!present) {
        map = FollowMap();
        return true;
    }
    // Marks where this file's messages start, so that the path is not put before messages the
    // caller already had.
    const size_t first = errors.size();
    if (FollowMap::Parse(content, routers, map, errors))
        return true;
    for (size_t i = first; i < errors.size(); ++i)
        errors[i] = path + ": " + errors[i];
    return false;
}
