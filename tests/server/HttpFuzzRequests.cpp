/*
 * Builds HTTP requests, well formed and broken, for fuzzing the server. Next() takes a valid draft
 * for a random route, adds a credential, then by the percentages of the mix alters its head, body,
 * framing or size, joins the parts to bytes and may alter or cut those too. The draft carries the
 * parts between these steps, with flags that say whether a length is already set, whether bytes
 * may still change and whether an answer can be expected. The steps draw from one seeded
 * generator, so a request depends on the seed and on the calls made before it. A finished request
 * that holds a real token where it must not, or that would point the server at another device, is
 * dropped and a new draft begun.
 */
#include "server/HttpFuzzRequests.h"

#include "labels/model/SlotTable.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace
{
using nlohmann::json;

// What a head's bytes mean to a parser: separators, escapes, line ends.
Fuzzer HttpFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {'\r', '\n', ' ', '\t', ':', '%', '?', '&',  '=',  '/',  '.',  '"', ',',
                         ';',  '\\', '{', '}',  '[', ']', '#', 0x00, 0x7F, 0x80, 0xC3, 0xFF});
}

using namespace std::string_view_literals;

// Words put into a request's target by MutateHead. The NUL entry needs its sv suffix: a
// string_view made from a plain literal ends at the first NUL, so the word would be empty.
const std::vector<std::string_view> PathWords = {
    "%",        "%2F",  "%2f",     "%00",     "%25", "%zz",  "%C3%A9", "%FF",
    "%0D%0A",   "/..",  "/.",      "//",      "?",   "&",    "=",      "#",
    ";",        "+",    " ",       "\t",      "\n",  "\r\n", "\0"sv,   "%3F",
    "\xC3\xA9", "\xFF", "..",      "/0",      "007", "255",  "-1",     "99999999999999999999",
    ".csv",     ".png", "/recall", "/api/v1",
};

// Used for single header lines, for chunked bodies that are to be wrong, and for the joined bytes
// of a whole request. Line ends and framing headers among the words let one insertion split a head
// or change where the body ends.
const std::vector<std::string_view> HeadWords = {
    "\r\n",
    "\n",
    "\r",
    "\r\n\r\n",
    ": ",
    ":",
    " ",
    "\t",
    "\0"sv,
    "\xFF",
    "\xC3\xA9",
    "HTTP/1.1",
    "HTTP/1.0",
    "Content-Length: ",
    "Transfer-Encoding: chunked\r\n",
    "Connection: close\r\n",
    "Expect: 100-continue\r\n",
    "Authorization: ",
    "Bearer ",
    "%00",
    "0",
    "-1",
    "99999999999999999999",
};

// Words for label files: separators, quotes, line ends, the header row, and slots, captions and
// colours in right and wrong forms, so that a changed file often still gets past the header row to
// the parsing of its fields.
const std::vector<std::string_view> CsvWords = {
    ",",
    ";",
    "\"",
    "\"\"",
    "\r\n",
    "\n",
    "\r",
    "\xEF\xBB\xBF",
    "slot,source,text,colour",
    "#FFFFFF",
    "#ffffff",
    "#FFF",
    "In 1",
    "ME1 PGM",
    "Aux 16",
    "255",
    "0",
    "00",
    "-1",
    "\t",
    "\x01",
    "\xC2\x85",
    "\xC3\x28",
    "\xF0\x9F\x98\x80",
    " ",
    "\0"sv,
    "\xC3\xA9",
};

const std::vector<std::string> Methods = {"GET",     "HEAD",  "POST",    "PUT",   "PATCH", "DELETE",
                                          "OPTIONS", "TRACE", "CONNECT", "get",   "Put",   "PRI",
                                          "FOO",     "",      "G ET",    "GET\t", "POST\0"};

// Texts a label might be given, and some it must refuse.
const std::vector<std::string> Texts = {"Cam 1",
                                        "Caméra 2",
                                        "Bühne links",
                                        "Señal",
                                        "",
                                        " spaced ",
                                        "\"quoted\"",
                                        "back\\slash",
                                        "a,b;c",
                                        "日本語",
                                        "emoji 😀",
                                        "tab\there",
                                        "bell\x07",
                                        "nel\xC2\x85",
                                        "del\x7F",
                                        std::string(255, 'W'),
                                        std::string(256, 'X'),
                                        std::string(120, '\xE9') /* not UTF-8 */,
                                        "line\nbreak",
                                        "Name"};

const std::vector<std::string> Faces = {"DejaVu Sans", "dejavu sans", "DejaVu Sans Mono", "No Such Face", ""};

std::string HexDigits(Fuzzer& f, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += digits[f.Below(16)];
    return s;
}

// "#", six digits and the closing NUL fill the eight bytes exactly; Below(0x1000000) stays at or
// under FFFFFF, so a seventh digit cannot come up. One value in eight is taken from the fixed list
// instead, which mixes wrong forms with a lower-case one.
std::string ColourValue(Fuzzer& f)
{
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", unsigned(f.Below(0x1000000)));
    return f.OneIn(8) ? std::string(f.Pick(
                            std::vector<std::string>{"#fff", "#FFFFFF0", "red", "#GGGGGG", "FFFFFF", "#ffffff", ""}))
                      : colour;
}

// A JSON value of any kind, for a field that wants another.
json AnyValue(Fuzzer& f)
{
    switch (f.Below(9)) {
    case 0: return nullptr;
    case 1: return f.OneIn(2);
    // The cast comes before the subtraction because Below gives an unsigned number: a draw of 20
    // becomes -80 here, where unsigned arithmetic would wrap to a huge value. The range is -100 to
    // 499.
    case 2: return int64_t(f.Below(600)) - 100;
    case 3: return 3.5;
    case 4: return f.Pick(Texts);
    case 5: return json::array({1, "x"});
    case 6: return json::object({{"text", "nested"}});
    case 7: return uint64_t(18446744073709551615u);
    // The largest unsigned 64-bit number: it is an integer to the JSON library but does not fit a
    // signed one.
    default: return "#FFFFFF";
    }
}

// Five times in six a slot from SlotBindings, otherwise one from a fixed list with a negative
// number and some that do not fit a byte (256, 1000, 65536).
int AnySlot(Fuzzer& f)
{
    if (f.OneIn(6))
        return f.Pick(std::vector<int>{-1, 36, 99, 255, 256, 1000, 65536});
    return SlotBindings[f.Below(SlotBindings.size())].Slot;
}

// Some label texts are not UTF-8, and dump() throws on those by default. With the replace handler
// the bad bytes come out as U+FFFD, so such a text still gives a body.
std::string Dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The JSON bodies, by route.
enum JsonKind { LabelEdit, LabelsEdit, StyleEdit, WriteBody, ReadBody, ShowSave, ShowRename, AddressBody };
} // namespace

// A static inside the function is built at the first call and lives until the program ends, so the
// returned reference stays valid and the list can be used even while other files' globals are
// being set up.
const std::vector<std::string_view>& JsonWordsOfMeaning()
{
    static const std::vector<std::string_view> words = {
        "\"",
        "\\",
        "\\u0000",
        "\\u0007",
        "\\u0085",
        "\\u00e9",
        "\\ud800",
        "\\ud83d\\ude00",
        "{",
        "}",
        "[",
        "]",
        ",",
        ":",
        "null",
        "true",
        "false",
        "1e999",
        "-0",
        "2.0",
        "18446744073709551615",
        "9223372036854775808",
        "0.5",
        "18446744073709551616",
        "-9223372036854775809",
        "\"text\":",
        "\"colour\":",
        "\"color\":",
        "\"slot\":",
        "\"labels\":",
        "\"#FFFFFF\"",
        "\"name\":",
        "\"size\":",
        "\"font\":",
        "\"mode\":",
        "\"full\"",
        "\xC3\x28",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\t",
        "\r\n",
        "//",
        "/*",
        "\xEF\xBB\xBF",
    };
    return words;
}

// A request still in parts. Valid() fills it, Credential() and the mutations change it in place,
// and Next() joins method, target, version, lines and body into bytes. After that only the bytes
// are changed, not the draft.
struct HttpRequestFuzzer::Draft {
    // Method and path pattern, such as "PUT /api/v1/labels/{slot}". It keeps naming the route the
    // draft began with, even when MutateHead gives the request another method or target.
    std::string route;
    std::string method;
    std::string target;
    std::string version = "HTTP/1.1";
    std::vector<std::string> lines; // header lines, each with its line end
    std::string body;
    enum class Body { None, Json, Csv, Binary } kind = Body::None;
    bool framed = false;  // the framing lines are in `lines` already
    bool whole = true;    // the server can frame it as one request and must answer it
    bool mutable_ = true; // byte edits may be made (not for a token put where it does not belong)
    // Set from the target Valid() chose; a later change to the head or the bytes does not clear
    // it, so the request sent may no longer open a stream.
    bool stream = false;
    // Read only in Valid(), which turns it into a header line. Setting it later changes nothing in
    // the request.
    std::string contentType;
};

// The secrets are needed both to write credentials and to recognise a real token in a finished
// request. The device port goes into some address bodies and is the one port an honest request may
// name.
HttpRequestFuzzer::HttpRequestFuzzer(uint64_t seed, FuzzSecrets secrets, int devicePort, FuzzMix mix)
    : random_(HttpFuzzer(seed)), secrets_(std::move(secrets)), devicePort_(devicePort), mix_(mix)
{
}

// Makes the body for one JsonKind, passed as an int since that enum is local to this file. Fields
// are left out at random, and many values are out of range or of no use on purpose. A write or
// read may return an empty string, meaning no body at all.
std::string HttpRequestFuzzer::JsonBody(int kind)
{
    Fuzzer& f = random_;
    json body = json::object();
    auto label = [&](json& into) {
        // The second condition gives a single label edit a text in every case, as its object is
        // still empty here. An entry of a label list already has its slot, so one in four of those
        // goes without a text.
        if (f.OneIn(4) == false || into.empty())
            into["text"] = f.Pick(Texts) + (f.OneIn(2) ? " " + std::to_string(f.Below(1000)) : "");
        if (f.OneIn(2))
            into["colour"] = ColourValue(f);
    };
    switch (kind) {
    case LabelEdit: label(body); break;
    case LabelsEdit: {
        json entries = json::array();
        // Now and then every source (which renders all of them).
        for (size_t n = f.OneIn(40) ? 99 : f.Below(6); n > 0; --n) {
            // Slots are drawn independently, so a list may name the same slot twice, or one that
            // is not bound.
            json entry = {{"slot", AnySlot(f)}};
            label(entry);
            entries.push_back(entry);
        }
        body["labels"] = entries;
        break;
    }
    case StyleEdit:
        if (f.OneIn(3))
            body["font"] = f.Pick(Faces);
        // Gives -2 to 27. Like adjust (-13 to 12) and width (0 to 299), the number is made signed
        // before anything is subtracted.
        if (f.OneIn(2))
            body["size"] = int(f.Below(30)) - 2;
        if (f.OneIn(3))
            body["bold"] = f.OneIn(2);
        if (f.OneIn(3))
            body["adjust"] = int(f.Below(26)) - 13;
        if (f.OneIn(3))
            body["fixed"] = f.OneIn(2);
        if (f.OneIn(3))
            body["width"] = int(f.Below(300));
        break;
    // Half the bodies have a mode, and one in ten of those asks for "full", so one in twenty
    // overall. Of the other half a third are empty strings and the rest an empty object.
    case WriteBody:
        // A full write takes a while: few of them.
        if (f.OneIn(2))
            body["mode"] = f.OneIn(10) ? "full" : f.Pick(std::vector<std::string>{"changed", "all", ""});
        else if (f.OneIn(3))
            return "";
        break;
    case ReadBody:
        if (f.OneIn(2))
            return "";
        break;
    case ShowSave:
        body["name"] = f.OneIn(6) ? f.Pick(Texts) : "Show " + HexDigits(f, 4);
        if (f.OneIn(2))
            body["style"] = f.OneIn(2);
        break;
    case ShowRename: body["name"] = f.OneIn(4) ? f.Pick(Texts) : "Renamed " + HexDigits(f, 4); break;
    case AddressBody:
        body["address"] = f.Pick(std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.9", "127.0.0.256",
                                                          "localhost", "::1", "", "127.0.0.2:21248"});
        if (f.OneIn(2))
            body["port"] = f.OneIn(2) ? devicePort_ : int(f.Below(70000));
        break;
    }
    return Dump(body);
}

// Makes one structural change to a JSON body and then, half the time, byte changes on top. The
// cases that return early build text a json value cannot hold, such as a repeated key or a number
// out of range, so they must not pass through Dump again.
std::string HttpRequestFuzzer::MutateJson(const std::string& text)
{
    Fuzzer& f = random_;
    // With exceptions off, a parse failure gives a discarded value. That is the normal path for
    // the empty bodies of JsonBody: they become an empty object, which the cases below can index
    // by key.
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded())
        body = json::object();
    switch (f.Below(9)) {
    case 0: // a field of another kind
        if (body.is_object() && !body.empty()) {
            auto field = body.begin();
            std::advance(field, std::ptrdiff_t(f.Below(body.size())));
            field.value() = AnyValue(f);
        }
        break;
    case 1:
        body[f.Pick(std::vector<std::string>{"slot", "text", "colour", "extra", "labels", "mode", ""})] = AnyValue(f);
        break;
    case 2:
        if (body.is_object() && !body.empty())
            body.erase(body.begin());
        break;
    case 3: body = f.OneIn(2) ? json::array({body}) : AnyValue(f); break;
    case 4: { // a key twice
        std::string twice = Dump(body);
        // "{}" is left out because the comma put in front would have nothing after it. Otherwise
        // the opening brace is replaced: {"text":"Cam 1"} becomes {"text": 1, "text":"Cam 1"}. The
        // key is a double only if the body has the one picked.
        if (twice.size() > 2 && twice[0] == '{')
            return "{\"" + std::string(f.Pick(std::vector<std::string>{"text", "slot", "labels", "name", "size"})) +
                   "\": 1, " + twice.substr(1);
        return twice;
    }
    case 5: { // deep
        // Mostly 1 to 600 levels, one time in twenty 100000. Closing the levels is a separate
        // draw, so the parser meets both nesting that is complete and nesting that simply stops.
        const size_t depth = f.OneIn(20) ? 100000 : 1 + f.Below(600);
        const bool arrays = f.OneIn(2);
        std::string deep;
        for (size_t i = 0; i < depth; ++i)
            deep += arrays ? "[" : "{\"a\":";
        deep += "1";
        if (f.OneIn(2))
            for (size_t i = 0; i < depth; ++i)
                deep += arrays ? "]" : "}";
        return f.OneIn(2) ? "{\"labels\": " + deep + "}" : deep;
    }
    case 6: // long
        // A control character is written as a six-byte escape, so 100000 of them make about 600000
        // bytes of JSON, while 100000 letters stay at that length.
        body["text"] = std::string(f.OneIn(2) ? 100000 : 300, f.OneIn(2) ? 'L' : '\x01');
        break;
    case 7: // a number no double or integer holds, where a value is
        if (body.is_object() && !body.empty()) {
            body.begin().value() = "\x01number\x01";
            std::string text = Dump(body);
            const std::string mark = "\"\\u0001number\\u0001\"";
            text.replace(text.find(mark), mark.size(),
                         f.Pick(std::vector<std::string>{"1e999", "-1e400", "123456789012345678901234567890",
                                                         "-99999999999999999999", "1e-999", "0.1e310"}));
            return text;
        }
        break;
    default: break;
    }
    const std::string out = Dump(body);
    return f.OneIn(2) ? f.Mutate(out, JsonWordsOfMeaning()) : out;
}

// Writes a label file with a header row and 0 to 7 rows, now and then 99. Separator, line end,
// byte order mark and the header's capitals vary from file to file. Rows draw their slots
// independently, so a slot may come up more than once.
std::string HttpRequestFuzzer::LabelFile()
{
    Fuzzer& f = random_;
    const bool semicolons = f.OneIn(5);
    const char sep = semicolons ? ';' : ',';
    const std::string end = f.OneIn(3) ? "\n" : "\r\n";
    std::string file = f.OneIn(10) ? "\xEF\xBB\xBF" : "";
    file += f.OneIn(5) ? "Slot,Source,Text,Colour" : "slot,source,text,colour";
    // Done while the file holds only its header: run after the rows, it would also turn commas
    // inside label texts into semicolons.
    if (semicolons)
        for (char& c : file)
            c = c == ',' ? ';' : c;
    file += end;
    auto quoted = [](const std::string& text) {
        std::string q = "\"";
        for (char c : text)
            q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    for (size_t rows = f.OneIn(10) ? 99 : f.Below(8); rows > 0; --rows) {
        const SlotBinding& binding = SlotBindings[f.Below(SlotBindings.size())];
        const int by = int(f.Below(3)); // 0: slot, 1: caption, 2: both
        std::string text = f.Pick(Texts) + (f.OneIn(2) ? " " + HexDigits(f, 3) : "");
        // Quotes are needed when the text has a separator, a quote or a line end, or begins or
        // ends with a space. The text a,b;c must be quoted under either separator; a third of the
        // texts are quoted whether they need it or not.
        const bool quote = f.OneIn(3) || text.find_first_of(",;\"\r\n") != std::string::npos ||
                           (!text.empty() && (text.front() == ' ' || text.back() == ' '));
        // The separators are written even where a field is empty, so a row has four fields. With
        // by 0 and slot 4 it is "4,,Cam 1,#FFFFFF"; with by 1 the slot is the empty one and the
        // caption alone names the label.
        file += (by != 1 ? std::to_string(binding.Slot) : "") + sep + (by != 0 ? SourceCaption(binding.Slot) : "") +
                sep + (quote ? quoted(text) : text) + sep + ColourValue(f) + end;
        if (f.OneIn(10))
            file += end;
    }
    return file;
}

std::string HttpRequestFuzzer::MutateLabelFile(const std::string& file)
{
    Fuzzer& f = random_;
    std::vector<std::string> lines;
    // Lines keep their line ends, so joining them gives back the same file. The test is <= so that
    // a file ending in a line feed yields one last empty line: "a\nb\n" gives "a\n", "b\n" and "".
    // The list therefore has at least one line, which the Below(n) draws need.
    for (size_t at = 0; at <= file.size();) {
        const size_t lf = file.find('\n', at);
        lines.push_back(file.substr(at, lf == std::string::npos ? std::string::npos : lf + 1 - at));
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
    const size_t n = lines.size();
    switch (f.Below(7)) {
    case 0: lines.insert(lines.begin() + std::ptrdiff_t(f.Below(n)), lines[f.Below(n)]); break; // a row twice
    case 1: lines.erase(lines.begin() + std::ptrdiff_t(f.Below(n))); break;
    case 2: std::swap(lines[f.Below(n)], lines[f.Below(n)]); break;
    case 3: { // a field more or less
        std::string& line = lines[f.Below(n)];
        // Dropping the first comma joins two fields. A line without one, as in a file separated by
        // semicolons, gets a comma in front instead.
        const size_t comma = line.find(',');
        if (comma != std::string::npos)
            line.erase(comma, 1);
        else
            line.insert(0, ",");
        break;
    }
    case 4: { // a quote left open
        std::string& line = lines[f.Below(n)];
        line.insert(f.Below(line.size() + 1), "\"");
        break;
    }
    case 5: lines.push_back(std::string(f.OneIn(2) ? 4000 : 40, 'x') + "\r\n"); break;
    default: break;
    }
    std::string out;
    for (const std::string& line : lines)
        out += line;
    return f.OneIn(2) ? f.Mutate(out, CsvWords) : out;
}

// Makes a request that fits its route, without credential or length: Credential and the framing
// steps add those. Ids and slots may still be ones the server does not have, so valid here means
// well formed, not that the answer is a success.
HttpRequestFuzzer::Draft HttpRequestFuzzer::Valid()
{
    Fuzzer& f = random_;
    Draft d;
    auto route = [&](const char* method, std::string target, const char* name) {
        d.method = method;
        d.target = std::move(target);
        d.route = std::string(method) + " " + name;
    };
    auto withJson = [&](int kind) {
        d.body = JsonBody(kind);
        d.kind = Draft::Body::Json;
        d.contentType = "application/json";
    };
    auto withCsv = [&]() {
        d.body = LabelFile();
        d.kind = Draft::Body::Csv;
        d.contentType = f.OneIn(4) ? "text/plain" : "text/csv";
    };
    const std::string slot = std::to_string(AnySlot(f));
    const std::string show = std::to_string(1 + f.Below(6));
    const std::string write = std::to_string(1 + f.Below(4));
    // Which kinds of route this mix asks for: JSON bodies, label-set files, the rest.
    std::vector<int> kinds;
    // Repeated entries are weights: with all three on, half the requests carry JSON, a quarter a
    // label file and a quarter go to the other routes. At least one must be on, or Pick has
    // nothing to choose from.
    if (mix_.json)
        kinds.insert(kinds.end(), {0, 0, 0, 0, 0, 0});
    if (mix_.csv)
        kinds.insert(kinds.end(), {1, 1, 1});
    if (mix_.other)
        kinds.insert(kinds.end(), {2, 2, 2});
    switch (f.Pick(kinds)) {
    case 0:
        switch (f.Below(10)) {
        case 0:
        case 1:
        case 2:
            route("PUT", "/api/v1/labels/" + slot, "/api/v1/labels/{slot}");
            withJson(LabelEdit);
            break;
        case 3:
        case 4:
            route("PATCH", "/api/v1/labels", "/api/v1/labels");
            withJson(LabelsEdit);
            break;
        case 5:
            route("PUT", "/api/v1/style", "/api/v1/style");
            withJson(StyleEdit);
            break;
        case 6:
            if (f.OneIn(3)) {
                route("POST", "/api/v1/read", "/api/v1/read");
                withJson(ReadBody);
            } else {
                route("POST", "/api/v1/write", "/api/v1/write");
                withJson(WriteBody);
            }
            break;
        case 7:
            route("POST", "/api/v1/shows", "/api/v1/shows");
            withJson(ShowSave);
            break;
        case 8:
            route("PATCH", "/api/v1/shows/" + show, "/api/v1/shows/{id}");
            withJson(ShowRename);
            break;
        default:
            route("PUT", "/api/v1/device/address", "/api/v1/device/address");
            withJson(AddressBody);
            break;
        }
        break;
    case 1:
        switch (f.Below(4)) {
        case 0:
        case 1: route("PUT", "/api/v1/labels.csv", "/api/v1/labels.csv"); break;
        case 2:
            route("POST",
                  "/api/v1/shows.csv?name=" + (f.OneIn(5) ? std::string("%FF%00") : "Import%20" + HexDigits(f, 4)),
                  "/api/v1/shows.csv");
            break;
        default: route("PUT", "/api/v1/shows/" + show + ".csv", "/api/v1/shows/{id}.csv"); break;
        }
        withCsv();
        break;
    default: {
        static const std::vector<std::pair<const char*, std::string>> reads = {
            {"GET", "/api/v1/labels"},
            {"GET", "/api/v1/labels?bitmap=1"},
            {"GET", "/api/v1/labels/{slot}"},
            {"GET", "/api/v1/labels/{slot}.png"},
            {"GET", "/api/v1/labels.csv"},
            {"GET", "/api/v1/style"},
            {"GET", "/api/v1/fonts"},
            {"GET", "/api/v1/device"},
            {"GET", "/api/v1/devices"},
            {"POST", "/api/v1/devices"},
            {"DELETE", "/api/v1/devices/default"},
            {"GET", "/api/v1/devices/default/labels/{slot}"},
            {"GET", "/api/v1/devices/default/device"},
            {"GET", "/api/v1/write"},
            {"GET", "/api/v1/whoami"},
            {"GET", "/api/v1/audit?order=newest&limit=5"},
            {"GET", "/api/v1/audit?slot={slot}&since=2020-01-01&until=2999-01-01T00:00:00.5Z"},
            {"GET", "/api/v1/audit.csv?origin=api"},
            {"GET", "/api/v1/history?limit=3"},
            {"GET", "/api/v1/history/{write}"},
            {"POST", "/api/v1/history/{write}/revert"},
            {"GET", "/api/v1/shows"},
            {"GET", "/api/v1/shows/{show}"},
            {"GET", "/api/v1/shows/{show}.csv"},
            {"GET", "/api/v1/shows/{show}/diff"},
            {"POST", "/api/v1/shows/{show}/recall"},
            {"DELETE", "/api/v1/shows/{show}"},
            {"GET", "/api/v1/events"},
            {"GET", "/"},
            {"GET", "/app.js"},
            {"GET", "/app.css"},
            {"GET", "/healthz"},
            {"GET", "/livez"},
            {"GET", "/metrics"},
            {"GET", "/api/v1/preview.png"},
            {"GET", "/api/v1/snapshot.png"},
            {"GET", "/api/v1/backup"},
            {"PUT", "/api/v1/restore"},
        };
        const auto& [method, pattern] = f.Pick(reads);
        std::string target = pattern;
        // Puts the drawn numbers into the target while the route keeps the pattern. With write 3,
        // "/api/v1/history/{write}/revert" is sent as "/api/v1/history/3/revert". A new
        // placeholder in the table above needs an entry here.
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{slot}", slot}, {"{show}", show}, {"{write}", write}})
            if (const size_t at = target.find(name); at != std::string::npos)
                target.replace(at, name.size(), value);
        route(method, target, pattern.c_str());
        d.stream = target == "/api/v1/events";
        if (target == "/api/v1/restore") {
            // The length 16 is given because the NUL ending SQLite's file header belongs to it;
            // without it the string would stop after 15 bytes. What follows is random, so the body
            // looks like a database only at its start.
            d.body =
                f.OneIn(2) ? std::string("SQLite format 3\0", 16) + f.RandomBytes<std::string>(200) : std::string();
            d.kind = Draft::Body::Binary;
            d.contentType = f.OneIn(2) ? "application/vnd.sqlite3" : "text/plain";
        }
        break;
    }
    }
    d.lines.push_back("Host: 127.0.0.1\r\n");
    if (f.OneIn(4))
        d.lines.push_back("X-Panelmark-Origin: web\r\n");
    if (!d.contentType.empty() && !f.OneIn(10))
        d.lines.push_back("Content-Type: " + d.contentType + "\r\n");
    if (f.OneIn(3))
        d.lines.push_back("Accept: */*\r\n");
    return d;
}

// Adds the authorization lines and returns a word for what was done, which goes out with the
// request. It runs before MutateHead, so a head mutation may hit these lines too. An honest draft
// gets the admin or operator token, with the scheme's case and spacing varied.
std::string HttpRequestFuzzer::Credential(bool honest, Draft& d)
{
    Fuzzer& f = random_;
    const std::string scheme =
        f.Pick(std::vector<std::string>{"Bearer ", "Bearer ", "bearer ", "BEARER ", "Bearer   "});
    if (honest) {
        const std::string& secret = f.OneIn(3) ? secrets_.operatorToken : secrets_.admin;
        d.lines.push_back("Authorization: " + scheme + secret + (f.OneIn(5) ? " " : "") + "\r\n");
        return "honest";
    }
    const std::string& real = f.OneIn(2) ? secrets_.admin : secrets_.operatorToken;
    switch (f.Below(7)) {
    case 0: return "none";
    case 1: d.lines.push_back("Authorization: Bearer " + HexDigits(f, 64) + "\r\n"); return "made up";
    case 2: { // the real one, a byte changed, dropped or added
        std::string near = real;
        // The token must not be empty, as a position inside it is drawn. The result may still
        // contain the real one: an 'a' inserted at position 0 leaves the token whole behind it.
        // Next() finds that and starts over.
        const size_t at = f.Below(near.size());
        switch (f.Below(4)) {
        case 0: near[at] = near[at] == 'f' ? '0' : char(near[at] + 1); break;
        case 1: near.erase(at, 1); break;
        case 2: near.insert(at, 1, 'a'); break;
        default: near = near.substr(0, 32); break;
        }
        d.lines.push_back("Authorization: " + scheme + near + "\r\n");
        return "near";
    }
    // A genuine token, but the check in Next() looks for the admin's and the operator's only, so
    // this one may go out in a request that is not honest.
    case 3: d.lines.push_back("Authorization: Bearer " + secrets_.viewer + "\r\n"); return "viewer";
    case 4: { // the real one where no token is taken
        // The draft must stay as built. One space inserted into "Authorization: Bearer<token>"
        // would make it a proper credential in a request marked as not honest. The flag also
        // exempts it from the check in Next() that refuses real tokens, since it holds one by
        // design.
        d.mutable_ = false;
        switch (f.Below(8)) {
        case 0: d.target += (d.target.find('?') == std::string::npos ? "?token=" : "&token=") + real; break;
        case 1: d.lines.push_back("Cookie: token=" + real + "\r\n"); break;
        case 2: d.lines.push_back("Authorization: " + real + "\r\n"); break;
        case 3: d.lines.push_back("Authorization: Basic " + real + "\r\n"); break;
        case 4: d.lines.push_back("Authorization: Token " + real + "\r\n"); break;
        case 5: d.lines.push_back("Authorization: Bearer" + real + "\r\n"); break;
        case 6: d.lines.push_back("X-Auth-Token: " + real + "\r\n"); break;
        default: d.lines.push_back("Proxy-Authorization: Bearer " + real + "\r\n"); break;
        }
        return "misplaced";
    }
    case 5:
        d.lines.push_back(f.Pick(std::vector<std::string>{"Authorization:\r\n", "Authorization: Bearer\r\n",
                                                          "Authorization: Bearer    \r\n", "Authorization: \r\n"}));
        return "empty";
    default: // the viewer's and a wrong one, or the other way round
        d.lines.push_back("Authorization: Bearer " + HexDigits(f, 64) + "\r\n");
        d.lines.push_back("Authorization: Bearer " + secrets_.viewer + "\r\n");
        if (f.OneIn(2))
            std::swap(d.lines[d.lines.size() - 1], d.lines[d.lines.size() - 2]);
        return "two";
    }
}

// Makes one change to the method, target, version or header lines. Lines are inserted, repeated or
// altered as whole strings with their own line ends, so an extra one may add two headers, or none
// that parses.
void HttpRequestFuzzer::MutateHead(Draft& d)
{
    Fuzzer& f = random_;
    static const std::vector<std::string> extra = {
        "Expect: 100-continue\r\n",
        "Connection: close\r\n",
        "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n",
        "Range: bytes=0-10\r\n",
        "Range: bytes=-5, 7-\r\n",
        "Range: bytes=99999999999999999999-\r\n",
        "If-Modified-Since: yesterday\r\n",
        "Accept-Encoding: gzip, deflate, br\r\n",
        "Content-Encoding: gzip\r\n",
        "Content-Type: application/json; charset=latin1\r\n",
        "Content-Type: multipart/form-data; boundary=x\r\n",
        "Content-Type: application/x-www-form-urlencoded\r\n",
        "Last-Event-ID: 99999999999999999999\r\n",
        "Last-Event-ID: -1\r\n",
        "X-Panelmark-Origin: web\r\n",
        "Host: \r\n",
        "Host: a\r\nHost: b\r\n",
        " folded: continuation\r\n",
        "\tfolded\r\n",
        "no colon here\r\n",
        ": no name\r\n",
        "Name : value\r\n",
        "Bare-LF: yes\n",
        "Bare-CR: yes\r",
        "X-Nul: a\0b\r\n",
        "X-High: \xFF\xFE\r\n",
        "X-Empty:\r\n",
    };
    switch (f.Below(9)) {
    case 0: d.method = f.Pick(Methods); break;
    case 1:
    case 2: d.target = f.Mutate(d.target, PathWords); break;
    case 3: { // a query
        static const std::vector<std::string> params = {
            "bitmap=1",   "bitmap=2",          "bitmap=",
            "bitmap",     "bitmap=1&bitmap=0", "slot=999",
            "limit=0",    "limit=1001",        "limit=abc",
            "limit=%20",  "before=-5",         "after=1e9",
            "since=now",  "until=2026-13-40",  "order=up",
            "origin=%FF", "name=%00",          "name=",
            "a=%zz",      "%%%=%%%",           "&&&",
            "=",          "token=x",           "x=" + std::string(2000, 'y')};
        std::string query;
        for (size_t n = 1 + f.Below(3); n > 0; --n)
            query += (query.empty() ? "" : "&") + f.Pick(params);
        d.target += (d.target.find('?') == std::string::npos ? "?" : "&") + query;
        break;
    }
    case 4:
    case 5: d.lines.insert(d.lines.begin() + std::ptrdiff_t(f.Below(d.lines.size() + 1)), f.Pick(extra)); break;
    case 6:
        if (!d.lines.empty()) {
            std::string& line = d.lines[f.Below(d.lines.size())];
            line = f.Mutate(line, HeadWords);
        }
        break;
    case 7:
        if (!d.lines.empty()) {
            const size_t at = f.Below(d.lines.size());
            if (f.OneIn(2))
                d.lines.erase(d.lines.begin() + std::ptrdiff_t(at));
            else
                d.lines.insert(d.lines.begin() + std::ptrdiff_t(at), d.lines[at]);
        }
        break;
    default:
        d.version = f.Pick(std::vector<std::string>{"HTTP/1.0", "HTTP/1.2", "HTTP/2", "http/1.1", "HTTP/1.1 ", "",
                                                    "HTTP/1.1\r\nX: y", "HTTP/0.9"});
        break;
    }
    d.whole = false; // what the server makes of it is its own to say
}

// Replaces the plain Content-Length with some other framing, right or wrong. The body must be
// final by now, because lengths and chunks are made from it. Setting framed keeps Next() from
// adding its own length, also in the cases that add no line.
void HttpRequestFuzzer::MutateFraming(Draft& d)
{
    Fuzzer& f = random_;
    const size_t size = d.body.size();
    d.framed = true;
    auto length = [&](const std::string& value) { d.lines.push_back("Content-Length: " + value + "\r\n"); };
    auto chunked = [&](bool right) {
        std::string out;
        for (size_t at = 0; at < d.body.size();) {
            // Chunks of 1 to 64 bytes, the last one cut to what is left, with sizes in hex: 100
            // bytes may go out as a chunk of 64 under "40" and one of 36 under "24". An empty body
            // gives just the closing zero chunk.
            const size_t n = std::min(d.body.size() - at, 1 + f.Below(64));
            char sizeLine[32];
            std::snprintf(sizeLine, sizeof sizeLine, "%zx", n);
            out += std::string(sizeLine) + (f.OneIn(8) ? ";ext=1" : "") + "\r\n" + d.body.substr(at, n) + "\r\n";
            at += n;
        }
        out += "0\r\n" + std::string(f.OneIn(6) ? "Trailer-Field: x\r\n" : "") + "\r\n";
        if (!right && f.OneIn(3)) // a size no chunk that follows has
            out = f.Pick(std::vector<std::string>{"ffffffffffffffff", "7fffffffffffffff", "-1", "0x10", " 5", "zz",
                                                  "10000001", ""}) +
                  "\r\n" + out;
        d.body = right ? out : f.Mutate(out, HeadWords);
        d.whole = right;
    };
    switch (f.Below(9)) {
    case 0: d.whole = size == 0; break; // no length: a body that follows is the next request
    case 1: length(std::to_string(size + 1 + f.Below(100))), d.whole = false; break; // more than comes
    case 2:
        // The length is 0 to size - 1. With 10 bytes and a draw of 3 it says 6, and the last 4
        // bytes are left to be read as the start of another request. An empty body has no smaller
        // length and gets no line.
        if (size > 0)
            length(std::to_string(size - 1 - f.Below(size))), d.whole = false; // less than comes
        break;
    case 3:
        length(f.Pick(std::vector<std::string>{"-1", "abc", "1e3", "0x10", "+5", "5 5", "", "99999999999999999999",
                                               "\xEF\xBC\x91", "1,2", " "}));
        break;
    case 4: {
        // Two length lines, their names differing in case. For a body of 12 bytes the second says
        // 12 or 13; only when they agree does the request count as whole.
        const bool same = f.OneIn(2);
        length(std::to_string(size));
        d.lines.push_back("content-length: " + std::to_string(same ? size : size + 1) + "\r\n");
        d.whole = same;
        break;
    }
    case 5:
        // The body is not put into chunks here, so the two headers describe it differently and
        // only the length is true.
        length(std::to_string(size));
        d.lines.push_back("Transfer-Encoding: chunked\r\n");
        break;
    case 6:
    case 7:
        d.lines.push_back(f.OneIn(4) ? "transfer-encoding: Chunked\r\n" : "Transfer-Encoding: chunked\r\n");
        chunked(!f.OneIn(3));
        break;
    default:
        d.lines.push_back("Transfer-Encoding: " +
                          f.Pick(std::vector<std::string>{"gzip", "chunked, gzip", "identity", "gzip, chunked", "x"}) +
                          "\r\n");
        if (f.OneIn(2))
            d.lines.push_back("Transfer-Encoding: chunked\r\n");
        break;
    }
}

// Makes one part too long: the target, one header line, the header as a whole, or the body's
// announced length. The request is not marked as broken, since an answer is still expected.
void HttpRequestFuzzer::Oversize(Draft& d)
{
    Fuzzer& f = random_;
    switch (f.Below(4)) {
    case 0:
        d.target += (d.target.find('?') == std::string::npos ? "?" : "&") + std::string(8200 + f.Below(800), 'q');
        break;
    case 1: d.lines.push_back("X-Long: " + std::string(8200 + f.Below(800), 'h') + "\r\n"); break;
    case 2:
        // No single line is long here: 10 lines of 464 bytes and 30 of 465 make 18590 bytes
        // together.
        for (int i = 0; i < 40; ++i)
            d.lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(450, 'f') + "\r\n");
        break;
    default:
        d.framed = true;
        d.lines.push_back("Content-Length: " + std::to_string((1 << 20) + 1 + f.Below(1000)) + "\r\n");
        d.body.clear(); // it never comes: the answer is the head's
        break;
    }
}

// Tells whether a request may be sent without moving the server off the test's device. It reads
// the finished bytes, so it sees what mutation left of the body. One whose body does not parse as
// a JSON object passes, as does an address that is not dotted IPv4.
bool HttpRequestFuzzer::KeepsTheDevice(const FuzzRequest& request, bool honest) const
{
    const size_t headEnd = request.bytes.find("\r\n\r\n");
    const json body =
        json::parse(headEnd == std::string::npos ? std::string() : request.bytes.substr(headEnd + 4), nullptr, false);
    if (!body.is_object())
        return true;
    if (const auto address = body.find("address"); address != body.end() && address->is_string()) {
        const std::string text = address->get<std::string>();
        in_addr four{};
        if (::inet_pton(AF_INET, text.c_str(), &four) == 1 &&
            ((ntohl(four.s_addr) >> 24) != 127 || (honest && text != "127.0.0.2")))
            return false;
    }
    if (const auto port = body.find("port");
        honest && port != body.end() && port->is_number_integer() && port->get<int64_t>() != devicePort_)
        return false;
    return true;
}

// Returns the next request, starting over until a draft passes both checks at the end. The order
// matters: the body is changed before it is framed, and the bytes after all parts are joined. Each
// mix value is a percentage, so 0 turns its step off and 100 takes it whenever it is reached.
FuzzRequest HttpRequestFuzzer::Next(bool honest)
{
    Fuzzer& f = random_;
    for (;;) {
        Draft d = Valid();
        const std::string credential = Credential(honest, d);
        if (d.mutable_ && int(f.Below(100)) < mix_.head)
            MutateHead(d);
        if (d.kind == Draft::Body::Json && int(f.Below(100)) < mix_.body) {
            d.body = MutateJson(d.body);
        } else if (d.kind == Draft::Body::Csv && int(f.Below(100)) < mix_.body) {
            d.body = MutateLabelFile(d.body);
        }
        // Framing and oversize exclude each other, as both may set a length. The second draw is
        // made only when the first fails: with framing 20 and oversize 10, 8 requests in 100 are
        // oversized.
        if (int(f.Below(100)) < mix_.framing)
            MutateFraming(d);
        else if (int(f.Below(100)) < mix_.oversize)
            Oversize(d);
        // Comes last among the header lines so that it counts the body as mutated. Methods other
        // than GET with an empty body state a length of 0 about half the time.
        if (!d.framed && (!d.body.empty() || (d.method != "GET" && f.OneIn(2))))
            d.lines.push_back("Content-Length: " + std::to_string(d.body.size()) + "\r\n");

        FuzzRequest request;
        request.route = d.route;
        request.method = d.method;
        request.honest = honest;
        request.credential = credential;
        request.stream = d.stream;
        request.whole = d.whole;
        request.bytes = d.method + " " + d.target + " " + d.version + "\r\n";
        for (const std::string& line : d.lines)
            request.bytes += line;
        request.bytes += "\r\n" + d.body;
        if (d.mutable_ && int(f.Below(100)) < mix_.bytes) {
            request.bytes = f.Mutate(request.bytes, HeadWords);
            request.whole = false;
        }
        if (d.mutable_ && f.OneIn(50)) { // no request at all
            // Only the bytes are replaced; route, method and credential still describe the draft
            // they came from.
            request.bytes = f.RandomBytes<std::string>(f.OneIn(4) ? 3000 : 200);
            request.whole = false;
        }
        if (int(f.Below(100)) < mix_.cut && !request.bytes.empty()) {
            // The new size is below the old one, so at least one byte goes and perhaps all. The
            // test for empty bytes above keeps Below from being asked for a number under 0.
            request.bytes.resize(f.Below(request.bytes.size()));
            request.whole = false;
        }
        // A request that is not honest never holds a real secret, but where
        // no token is taken.
        if (!honest && d.mutable_ &&
            (Holds(request.bytes, secrets_.admin) || Holds(request.bytes, secrets_.operatorToken)))
            continue;
        if (!KeepsTheDevice(request, honest))
            continue;
        return request;
    }
}

bool Holds(const std::string& bytes, const std::string& secret)
{
    // find() reports an empty string as present in any text. Without the first test an unset token
    // would make Next() throw away every draft that is not honest and may be mutated.
    return !secret.empty() && bytes.find(secret) != std::string::npos;
}

// Shows bytes as one line of plain ASCII. The backslash is escaped as well, so a real one cannot
// be taken for the start of an escape. The limit counts input bytes, and one byte may take four
// characters: with limit 10, 25 bytes show the first 10 and then "... (25 bytes)".
std::string Printable(const std::string& bytes, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        // Unsigned first: where char is signed, a byte such as 0xE9 would be negative and %02X
        // would print it as eight digits, too many for the buffer.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += char(c);
    }
    if (bytes.size() > limit)
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}
