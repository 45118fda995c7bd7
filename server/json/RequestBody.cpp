/*
 * Turns request bodies and path parts into typed changes, refusing anything unknown, mistyped or
 * out of range with a message for the client. A body goes through ParseJsonObject first, and the
 * object it yields then goes to the parser of its route, which checks the field names before the
 * values. The parsers return false on failure with the reason in BodyError, and hold no state
 * between calls. Output arguments may be partly filled after a failure, except the style, so
 * callers use them only after true.
 */
#include "server/json/RequestBody.h"

#include "labels/model/LabelCharacters.h"
#include "labels/model/LabelSetFile.h"
#include "labels/model/Settings.h"
#include "platform/CodePage.h"
#include "server/events/DeviceState.h"

#include <algorithm>
#include <set>

namespace
{
using nlohmann::json;

// Returns false so that a check can end with "return Fail(...)". It leaves error.index alone,
// which lets the entry number set by ParseLabelChanges survive a failure found deeper down.
bool Fail(BodyError& error, std::string message, FailureKind kind = FailureKind::Refused)
{
    error.kind = kind;
    error.message = std::move(message);
    return false;
}

// Every key of `object` is one of `known`.
bool OnlyKnownFields(const json& object, std::initializer_list<const char*> known, BodyError& error)
{
    for (const auto& [key, value] : object.items())
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; }))
            return Fail(error, "unknown field \"" + key + "\"");
    return true;
}

// An absent field succeeds and leaves `value` as it was, which is what makes a partial style
// change possible.
bool IntField(const json& object, const char* key, const StyleSetting& setting, int& value, BodyError& error)
{
    if (!object.contains(key))
        return true;
    const json& field = object[key];
    // The JSON type decides, not the value: 12 passes, while 12.0 is a floating-point number and
    // is refused.
    if (!field.is_number_integer())
        return Fail(error, std::string("\"") + key + "\" must be a whole number");
    // Compared at 64 bits before it is narrowed: 4294967297 cast to a 32-bit int first would
    // become 1 and could pass the range.
    const int64_t v = field.get<int64_t>();
    if (v < setting.Min || v > setting.Max)
        return Fail(error, std::string("\"") + key + "\" must be from " + std::to_string(setting.Min) + " to " +
                               std::to_string(setting.Max));
    value = int(v);
    return true;
}

// Follows IntField for an absent field. Only the JSON literals pass; 0, 1 and "true" are refused.
bool BoolField(const json& object, const char* key, bool& value, BodyError& error)
{
    if (!object.contains(key))
        return true;
    if (!object[key].is_boolean())
        return Fail(error, std::string("\"") + key + "\" must be true or false");
    value = object[key].get<bool>();
    return true;
}
} // namespace

bool CheckLabelText(const std::string& text, std::string& why)
{
    // Decoding and encoding again must give back the same bytes; any difference means the input
    // was not well-formed UTF-8.
    const std::u32string codes = DecodeUtf8(text);
    // JSON and the label-set file hold UTF-8 when they parse; a query's
    // escapes may hold any bytes.
    if (EncodeUtf8(codes) != text) {
        why = "the text is not UTF-8";
        return false;
    }
    // The limit counts decoded characters, not bytes: 255 characters of two bytes each pass
    // although they take 510 bytes.
    if (codes.size() > MaxTextCharacters) {
        why = "a text is at most " + std::to_string(MaxTextCharacters) + " characters; this one has " +
              std::to_string(codes.size());
        return false;
    }
    return CheckLabelCharacters(text, why);
}

bool ParseJsonObject(const std::string& body, json& object, BodyError& error, bool emptyIsObject)
{
    if (emptyIsObject && body.find_first_not_of(" \t\r\n") == std::string::npos) {
        object = json::object();
        return true;
    }
    // Every key once in its object: which of two values counts is not a
    // guess the server makes.
    std::vector<std::set<std::string>> keys;
    // The first repeated key. Parsing goes on after it is found, so a syntax error later in the
    // body is reported in preference to the repeat.
    std::string twice;
    // `keys` is a stack with one set for each object still open. {"a":1,"b":{"a":2}} passes
    // because the inner object has a set of its own, while {"a":1,"a":2} fails to insert the
    // second "a" and records it.
    const json::parser_callback_t checkKeys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == json::parse_event_t::object_end && !keys.empty())
            keys.pop_back();
        else if (event == json::parse_event_t::key && !keys.empty() &&
                 !keys.back().insert(parsed.get<std::string>()).second && twice.empty())
            twice = parsed.get<std::string>();
        // True tells the library to keep the value; false would drop it from the result.
        return true;
    };
    try {
        object = json::parse(body, checkKeys);
    } catch (const json::exception& e) {
        // A syntax error, or a number no double holds (1e999), which the
        // library throws as out of range; without its "[json.exception...] ".
        const std::string what = e.what();
        const size_t bracket = what.find("] ");
        return Fail(error, "malformed JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2)));
    }
    if (!twice.empty())
        return Fail(error, "\"" + twice + "\" is given twice in one object");
    if (!object.is_object())
        return Fail(error, "the body must be a JSON object");
    return true;
}

// Expects decimal digits, since std::stoi throws on a text that does not start with a number. A
// lone "0" gets past the check for leading zeros and is left to the slot lookup.
bool ParseSlot(const std::string& text, int& slot, BodyError& error)
{
    // One name per slot: "7", never "007".
    if (text.size() > 1 && text[0] == '0')
        return Fail(error, "slot " + text + " is written without leading zeros", FailureKind::NotFound);
    // At most three digits reach std::stoi, so it cannot overflow; a longer text goes to the
    // lookup as 256 instead.
    slot = text.size() <= 3 ? std::stoi(text) : 256;
    if (!BindingOfSlot(slot))
        return Fail(error, "slot " + text + " is not one of the 99 sources", FailureKind::NotFound);
    return true;
}

namespace
{
// Shared by the single change and the list. `change` must come in with text and colour empty,
// because the last check looks at its optionals and not at the object.
bool ParseChangeFields(const json& object, LabelChange& change, BodyError& error)
{
    if (object.contains("text")) {
        if (!object["text"].is_string())
            return Fail(error, "\"text\" must be a string");
        std::string why;
        if (!CheckLabelText(object["text"].get<std::string>(), why))
            return Fail(error, why);
        change.text = object["text"].get<std::string>();
    }
    // The colour in either spelling, as the label-set file's header takes it.
    if (object.contains("colour") && object.contains("color"))
        return Fail(error, "give \"colour\" or \"color\", not both");
    // At most one of the two spellings is present here, so the loop sets the colour no more than
    // once.
    for (const char* name : {"colour", "color"}) {
        if (!object.contains(name))
            continue;
        uint32_t colour = 0;
        if (!object[name].is_string() || !ParseColour(object[name].get<std::string>(), colour))
            return Fail(error, "\"" + std::string(name) + "\" must be a string \"#RRGGBB\"");
        change.colour = colour;
    }
    // An empty string counts as a given text: the optional is set even though its content is
    // empty.
    if (!change.text && !change.colour)
        return Fail(error, "give \"text\", \"colour\" or both");
    return true;
}
} // namespace

bool ParseLabelChange(const json& object, LabelChange& change, BodyError& error)
{
    return OnlyKnownFields(object, {"text", "colour", "color"}, error) && ParseChangeFields(object, change, error);
}

bool ParseLabelChanges(const json& object, std::vector<LabelChange>& changes, BodyError& error)
{
    if (!OnlyKnownFields(object, {"labels"}, error))
        return false;
    if (!object.contains("labels") || !object["labels"].is_array())
        return Fail(error, "\"labels\" must be a list");
    // Entries from an earlier call are dropped. An empty list is accepted and leaves no changes.
    changes.clear();
    std::set<int> seen;
    int index = 0;
    for (const json& entry : object["labels"]) {
        // Set before the entry's first check, so that every failure below carries its position,
        // counted from 0.
        error.index = index;
        LabelChange change;
        if (!entry.is_object())
            return Fail(error, "each entry must be an object");
        if (!OnlyKnownFields(entry, {"slot", "text", "colour", "color"}, error))
            return false;
        if (!entry.contains("slot") || !entry["slot"].is_number_integer())
            return Fail(error, "\"slot\" must be a whole number");
        const int64_t slot = entry["slot"].get<int64_t>();
        // The range is tested on the 64-bit value before the cast: 4294967303 narrowed to 32 bits
        // would pass for slot 7.
        if (slot < 0 || slot > 255 || !BindingOfSlot(int(slot)))
            return Fail(error, "slot " + std::to_string(slot) + " is not one of the 99 sources", FailureKind::NotFound);
        change.slot = int(slot);
        if (!seen.insert(change.slot).second)
            return Fail(error, "slot " + std::to_string(slot) + " is given twice");
        if (!ParseChangeFields(entry, change, error))
            return false;
        changes.push_back(std::move(change));
        ++index;
    }
    // No single entry is concerned any more once the whole list has passed.
    error.index = -1;
    return true;
}

bool ParseStyleChange(const json& object, const std::vector<std::string>& faces, LabelStyle& style, BodyError& error)
{
    if (!OnlyKnownFields(object, {"font", "size", "bold", "adjust", "fixed", "width"}, error))
        return false;
    // Work happens on a copy, so a bad "width" after a good "font" leaves the caller's style
    // untouched.
    LabelStyle changed = style;
    if (object.contains("font")) {
        if (!object["font"].is_string())
            return Fail(error, "\"font\" must be a string");
        const std::string font = object["font"].get<std::string>();
        const int face = FindFace(faces, font);
        if (face < 0)
            return Fail(error, "\"" + font + "\" is not an installed face (GET /api/v1/fonts lists them)");
        changed.FontName = faces[size_t(face)];
    }
    if (!IntField(object, "size", StyleSettings::FontSize, changed.FontSize, error) ||
        !IntField(object, "adjust", StyleSettings::FontAdjust, changed.FontAdjust, error) ||
        !IntField(object, "width", StyleSettings::BkgdWidth, changed.BkgdWidth, error) ||
        !BoolField(object, "bold", changed.FontBold, error) ||
        !BoolField(object, "fixed", changed.FixedBkgdSize, error))
        return false;
    style = changed;
    return true;
}

bool ParseWriteMode(const json& object, WriteMode& mode, BodyError& error)
{
    if (!OnlyKnownFields(object, {"mode"}, error))
        return false;
    // The default is set before the field is looked at, so {} yields Changed.
    mode = WriteMode::Changed;
    if (!object.contains("mode"))
        return true;
    const json& field = object["mode"];
    // A value that is not a string equals neither name and ends in the same refusal as an unknown
    // word.
    for (const WriteMode known : {WriteMode::Changed, WriteMode::Full})
        if (field == WriteModeName(known)) {
            mode = known;
            return true;
        }
    return Fail(error, "\"mode\" must be \"changed\" or \"full\"");
}

// Cuts between decoded characters, so a sequence of several bytes is never split: of 300
// characters the first 255 remain. A text within the limit is returned byte for byte.
std::string LabelTextCut(const std::string& text)
{
    std::u32string codes = DecodeUtf8(text);
    if (codes.size() <= MaxTextCharacters)
        return text;
    codes.resize(MaxTextCharacters);
    return EncodeUtf8(codes);
}
