// A seeded fuzz pass over the parsers behind the HTTP routes, without
// sockets, many more inputs than the socket-level fuzz can send: the request
// head (where it ends, as bytes come in; its lines; its body's framing; the
// lines the server drops), the JSON bodies of the label, label-list, style
// and write routes, the texts and names they take, the JSON they answer
// with, and the address and time parameters. Whatever comes in, each keeps
// its promises and throws nothing past its caller.
#include "labels/model/LabelCharacters.h"
#include "labels/model/SlotTable.h"
#include "platform/CodePage.h"
#include "server/HttpFuzzRequests.h"
#include "server/http/RequestHead.h"
#include "server/json/JsonViews.h"
#include "server/json/RequestBody.h"
#include "server/store/ServerStore.h"
#include "server/switcher/DeviceAddressFile.h"
#include "support/Fuzzer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace
{
using nlohmann::json;

// The seed is fixed, so a failing input comes back on the next run. Each input depends on the
// draws before it: one draw added or removed in a loop or a helper changes what follows.
Fuzzer HeadFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {'\r', '\n', ' ', '\t', ':', '%', '?', ',', ';', '0', '9', '-', 0x00, 0x7F, 0x80, 0xFF});
}

Fuzzer JsonFuzzer(uint64_t seed)
{
    return Fuzzer(seed, {'"', '\\', '{',  '}',  '[',  ']',  ',',  ':',  'u',  '0',  '9',  '-', '.',
                         'e', ' ',  0x00, 0x01, 0x7F, 0x80, 0x85, 0xC2, 0xC3, 0xED, 0xF4, 0xFF});
}

const std::vector<std::string_view> HeadWords = {
    "\r\n",    "\n",         "\r",       "\r\n\r\n",         ":",
    " ",       "\t",         "HTTP/1.1", "Content-Length: ", "Transfer-Encoding: ",
    "chunked", "gzip",       "Range: ",  "bytes=0-1",        "99999999999999999999",
    "-1",      "Host: a\r\n"};

// The second head carries the 12 body bytes its Content-Length announces, so a scan has to stop
// before the end of the input. The later ones hold a length given twice in different case, a space
// before a colon and a bare newline as a line.
const std::vector<std::string> Heads = {
    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    "PUT /api/v1/labels/3 HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nAuthorization: Bearer x\r\n\r\n{\"text\":\"a\"}",
    "POST /api/v1/shows.csv?name=A%20b HTTP/1.0\r\nTransfer-Encoding: chunked\r\nRange: bytes=0-5\r\n\r\n",
    "PATCH /api/v1/labels HTTP/1.1\r\ncontent-length: 5\r\nContent-Length: 5\r\nrange: x\r\nX: y\r\n\r\n",
    "GET /api/v1/events HTTP/1.1\r\nLast-Event-ID: 7\r\nRange : a\r\nRANGE:b\r\n\n\r\n",
};

// The head's verdict is reached once: more bytes never change it.
void CheckScan(Fuzzer& f, const std::string& bytes)
{
    size_t end = 0;
    const HeadScan whole = ScanRequestHead(bytes, end);
    // An undecided head makes a reader wait for more bytes, so past MaxHeadBytes there must be a
    // verdict, or the wait and the buffer would have no bound.
    if (whole == HeadScan::Incomplete) {
        ASSERT_LE(bytes.size(), MaxHeadBytes) << "undecided beyond the head's limit";
    }
    if (whole == HeadScan::Complete) {
        ASSERT_LE(end, bytes.size());
        ASSERT_LE(end, MaxHeadBytes);
        // end is the count of bytes in the head, its blank line included, so the last two bytes
        // before it are that line's CR LF.
        ASSERT_EQ(bytes.substr(end - 2, 2), "\r\n");
    }
    for (int cut = 0; cut < 3; ++cut) {
        // The cut runs from 0 to the full size, both included. For the first of Heads, 27 bytes
        // long, a cut at 20 may still be undecided, but one at 27 must give the same verdict and
        // end as the whole.
        const size_t at = f.Below(bytes.size() + 1);
        size_t early = 0;
        const HeadScan part = ScanRequestHead(std::string_view(bytes).substr(0, at), early);
        if (part == HeadScan::Incomplete)
            continue;
        ASSERT_EQ(part, whole) << "the verdict on " << at << " of " << bytes.size() << " bytes changed";
        if (part == HeadScan::Complete) {
            ASSERT_EQ(early, end);
        }
    }
}

// A head's lines as the server reads them, and the lines it drops.
void CheckHead(Fuzzer& f, const std::string& head)
{
    httplib::Request request;
    if (!ParseRequestHead(head, request))
        return;
    ASSERT_FALSE(request.method.empty());
    ASSERT_EQ(request.method.find(' '), std::string::npos);
    ASSERT_FALSE(request.target.empty());
    ASSERT_TRUE(request.version == "HTTP/1.1" || request.version == "HTTP/1.0");
    // With no '?' find gives npos and substr takes the whole target. For
    // "/api/v1/shows.csv?name=A%20b" the path is "/api/v1/shows.csv", and any percent escapes in a
    // path stay as sent.
    ASSERT_EQ(request.path, request.target.substr(0, request.target.find('?')));
    for (const auto& [name, value] : request.headers) {
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(name.find_first_of("\n:"), std::string::npos) << name;
        ASSERT_EQ(value.find('\n'), std::string::npos);
    }

    BodyFraming framing;
    int status = 0;
    std::string why;
    if (!FindBodyFraming(request, framing, status, why)) {
        ASSERT_TRUE(status == 400 || status == 501) << status;
        ASSERT_FALSE(why.empty());
    } else if (framing.kind == BodyFraming::Kind::Length) {
        const std::string given = request.get_header_value("Content-Length");
        // Up to 18 digits fit 64 bits, so stoull cannot overflow here. The 20-digit word in
        // HeadWords is skipped, as it would make stoull throw.
        if (given.size() < 19) {
            ASSERT_EQ(framing.length, std::stoull(given));
        }
    }

    // Dropping the lines of one name leaves every other header as it was.
    const std::string name =
        f.OneIn(2) || request.headers.empty()
            ? "Range"
            : std::next(request.headers.begin(), std::ptrdiff_t(f.Below(request.headers.size())))->first;
    std::string dropped = head;
    const std::vector<std::pair<size_t, size_t>> lines = FindHeaderLines(head, name);
    // The offsets refer to the untouched head, so the lines are erased from the last to the first.
    // With lines at 47 (11 bytes) and 58, erasing the first one first would move the other to 47
    // and the second erase would cut the wrong bytes. This relies on FindHeaderLines giving them
    // in ascending order.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        ASSERT_LE(line->first + line->second, head.size());
        // A line's length includes its CR LF. Were it left behind, the head would gain an empty
        // line there and end early.
        ASSERT_EQ(head.substr(line->first + line->second - 2, 2), "\r\n");
        dropped.erase(line->first, line->second);
    }
    httplib::Request after;
    ASSERT_TRUE(ParseRequestHead(dropped, after));
    ASSERT_EQ(after.get_header_value_count(name), 0u) << name;
    size_t others = 0;
    // Header names match without regard to case, so "RANGE" goes along with "Range" and must not
    // count among the others. The casts matter because tolower is undefined for a negative char.
    const auto same = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const auto& [n, value] : request.headers)
        if (!same(n, name)) {
            ++others;
            ASSERT_TRUE(after.has_header(n)) << n;
        }
    // has_header shows just that a name is still there. The total catches the rest: one of two
    // headers with the same name lost, or a header that appeared from joined lines.
    ASSERT_EQ(after.headers.size(), others);
    size_t endAfter = 0;
    // The blank line must survive the drop and still be the first one, so the scan ends exactly at
    // the last byte.
    ASSERT_EQ(ScanRequestHead(dropped, endAfter), HeadScan::Complete);
    ASSERT_EQ(endAfter, dropped.size());
}

TEST(RequestHeadFuzz, HeadsAsTheyComeIn)
{
    Fuzzer f = HeadFuzzer(0x4EAD);
    for (int i = 0; i < 40000; ++i) {
        std::string bytes = f.OneIn(10) ? f.RandomBytes<std::string>(200) : f.Mutate(f.Pick(Heads), HeadWords);
        // The run of x is from 40 bytes under MaxHeaderLineBytes to 39 over it, so the lines it
        // lands in fall on both sides of the limit.
        if (f.OneIn(50)) // near the limits
            bytes.insert(f.Below(bytes.size() + 1), std::string(MaxHeaderLineBytes - 40 + f.Below(80), 'x'));
        // An ASSERT inside a helper returns from that helper alone. This wrapper ends the test at
        // the first bad input instead of going on with the loop.
        ASSERT_NO_FATAL_FAILURE(CheckScan(f, bytes));
        size_t end = 0;
        // CheckHead gets a complete head cut at its end, without body bytes; its last check, that
        // the scan ends at the string's size, depends on that.
        if (ScanRequestHead(bytes, end) == HeadScan::Complete) {
            ASSERT_NO_FATAL_FAILURE(CheckHead(f, bytes.substr(0, end)));
        }
    }
}

// --- The JSON bodies ---------------------------------------------------------

const std::vector<std::string> Faces = {"DejaVu Sans", "DejaVu Sans Mono", "Liberation Serif"};

json RandomValue(Fuzzer& f, int depth = 0)
{
    // Beyond depth 2 the draw leaves out the list and the object, the two cases that recurse, so
    // nesting is bounded.
    switch (f.Below(depth > 2 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return f.OneIn(2);
    case 2: return int64_t(f.Below(700)) - 200;
    // The largest unsigned 64-bit number does not fit a signed one, and 0.5 is no integer: both
    // try a parser that reads a number without checking its kind.
    case 3: return f.OneIn(2) ? json(uint64_t(18446744073709551615u)) : json(0.5);
    case 4:
        return f.Pick(std::vector<std::string>{"Cam 1", "", "#FF8000", "#fff", "full", "changed", "DejaVu Sans",
                                               "dejavu sans", "a\tb", std::string(256, 'x'), "\xC3\xA9"});
    case 5: return f.RandomBytes<std::string>(12);
    case 6: {
        json list = json::array();
        for (size_t n = f.Below(4); n > 0; --n)
            list.push_back(RandomValue(f, depth + 1));
        return list;
    }
    default: {
        static const std::vector<std::string> keys = {"text", "colour", "color", "slot",  "labels", "font", "size",
                                                      "bold", "adjust", "fixed", "width", "mode",   "name", "x"};
        json object = json::object();
        for (size_t n = f.Below(5); n > 0; --n)
            object[f.Pick(keys)] = RandomValue(f, depth + 1);
        // This replaces a "labels" the loop above may have set, so that lists of well-shaped
        // entries turn up more often than chance would give them.
        if (f.OneIn(3)) {
            json entries = json::array();
            for (size_t n = f.Below(4); n > 0; --n)
                entries.push_back({{"slot", f.OneIn(4) ? RandomValue(f, depth + 1) : json(f.Below(260))},
                                   {"text", RandomValue(f, depth + 1)}});
            object["labels"] = entries;
        }
        return object;
    }
    }
}

// What each parser promises of what it took, or of its refusal.
void CheckBody(const std::string& body, uint64_t& taken)
{
    json object;
    BodyError error;
    // The last argument follows the parity of the body's length, so both settings are tried and a
    // given body gets the same one each time, with no draw from the fuzzer.
    if (!ParseJsonObject(body, object, error, body.size() % 2 == 0)) {
        ASSERT_EQ(error.kind, FailureKind::Refused);
        ASSERT_FALSE(error.message.empty());
        return;
    }
    ASSERT_TRUE(object.is_object());

    // The one object goes through all four parsers, whichever route it was shaped for, so each
    // also meets bodies meant for another. The error is reset before each parse, so that a check
    // cannot read what an earlier refusal left.
    LabelChange change;
    error = {};
    if (ParseLabelChange(object, change, error)) {
        ++taken;
        ASSERT_TRUE(change.text || change.colour);
        std::string why;
        if (change.text) {
            ASSERT_TRUE(CheckLabelText(*change.text, why)) << why;
        }
        if (change.colour) {
            ASSERT_LE(*change.colour, 0xFFFFFFu);
        }
    } else {
        ASSERT_EQ(error.kind, FailureKind::Refused) << error.message;
    }

    std::vector<LabelChange> changes;
    error = {};
    if (ParseLabelChanges(object, changes, error)) {
        std::set<int> slots;
        for (const LabelChange& c : changes) {
            ASSERT_NE(BindingOfSlot(c.slot), nullptr);
            // insert reports false for a slot already in the set, so a list that names a slot
            // twice must not be taken.
            ASSERT_TRUE(slots.insert(c.slot).second);
            std::string why;
            if (c.text) {
                ASSERT_TRUE(CheckLabelText(*c.text, why)) << why;
            }
        }
        // -1 means no entry is at fault; a refusal may keep it when the trouble is the list
        // itself.
        ASSERT_EQ(error.index, -1);
    } else {
        ASSERT_TRUE(error.kind == FailureKind::Refused || error.kind == FailureKind::NotFound) << error.message;
        ASSERT_GE(error.index, -1);
    }

    const LabelStyle before;
    LabelStyle style = before;
    error = {};
    if (ParseStyleChange(object, Faces, style, error)) {
        // A value within its range equals its own clamp, so this checks the range without
        // repeating the limits here.
        ASSERT_EQ(style.FontSize, StyleSettings::FontSize.Clamp(style.FontSize));
        ASSERT_EQ(style.FontAdjust, StyleSettings::FontAdjust.Clamp(style.FontAdjust));
        ASSERT_EQ(style.BkgdWidth, StyleSettings::BkgdWidth.Clamp(style.BkgdWidth));
        // The default font need not be among Faces, so the name is looked up just when the body
        // changed it.
        if (style.FontName != before.FontName) {
            ASSERT_NE(std::find(Faces.begin(), Faces.end(), style.FontName), Faces.end()) << style.FontName;
        }
    } else {
        ASSERT_TRUE(style == before) << "a refused style changes nothing";
    }

    WriteMode mode = WriteMode::Full;
    error = {};
    if (ParseWriteMode(object, mode, error)) {
        ASSERT_TRUE(mode == WriteMode::Changed || mode == WriteMode::Full);
    }
}

void CheckBodyGuarded(const std::string& body, uint64_t& taken)
{
    try {
        // A failed ASSERT in CheckBody is no exception: it returns here normally, and the caller's
        // ASSERT_NO_FATAL_FAILURE notices it.
        CheckBody(body, taken);
    } catch (const std::exception& e) {
        FAIL() << "threw " << e.what() << " on " << body.substr(0, 200);
    }
}

// A body in the shape of a route's, its values of any kind now and then.
json RandomBody(Fuzzer& f)
{
    auto value = [&f](json usual) { return f.OneIn(4) ? RandomValue(f, 1) : usual; };
    const std::string text = f.Pick(std::vector<std::string>{"Cam 1", "", "Caf\xC3\xA9", "a\tb", std::string(255, 'w'),
                                                             std::string(256, 'x'), "\xF0\x9F\x98\x80"});
    switch (f.Below(4)) {
    case 0: {
        json change = json::object();
        // Each field is left out one time in three, so about one change in nine is empty, which
        // ParseLabelChange must refuse.
        if (!f.OneIn(3))
            change["text"] = value(text);
        if (!f.OneIn(3))
            change["colour"] = value(f.OneIn(4) ? "#fff" : "#80FF00");
        return change;
    }
    case 1: {
        json entries = json::array();
        // The slots come from SlotBindings, so they exist, but they are drawn independently and
        // the same one can come twice in a list.
        for (size_t n = f.Below(5); n > 0; --n)
            entries.push_back(
                {{"slot", value(SlotBindings[f.Below(SlotBindings.size())].Slot)}, {"text", value(text)}});
        return {{"labels", value(entries)}};
    }
    case 2: return {{"size", value(int(f.Below(30)))}, {"font", value(f.Pick(Faces))}, {"bold", value(true)}};
    default: return f.OneIn(2) ? RandomValue(f) : json{{"mode", value("full")}};
    }
}

TEST(RequestBodyFuzz, JsonOfEveryRoute)
{
    Fuzzer f = JsonFuzzer(0x15A0);
    uint64_t taken = 0;
    for (int i = 0; i < 10000; ++i) {
        // Random strings may not be UTF-8, and a strict dump would throw on them; replace
        // substitutes the bad bytes, so the starting text is valid JSON.
        const std::string valid = RandomBody(f).dump(-1, ' ', false, json::error_handler_t::replace);
        ASSERT_NO_FATAL_FAILURE(CheckBodyGuarded(f.OneIn(3) ? valid : f.Mutate(valid, JsonWordsOfMeaning()), taken));
    }
    // Without this floor the test would also pass if each body were refused and the checks on
    // taken changes never ran.
    EXPECT_GT(taken, 150u) << "the bodies reach an edit that is taken";
}

// --- Texts, the JSON answered, parameters -----------------------------------

TEST(RequestBodyFuzz, TextsNamesAndTheJsonAnswered)
{
    Fuzzer f = JsonFuzzer(0x7E47);
    const std::vector<std::string_view> words = {
        "\xC3\xA9", "\xC2\x85", "\xC0\x8A", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98\x80", "\x7F", "\t", " "};
    for (int i = 0; i < 15000; ++i) {
        const std::string text = f.OneIn(2) ? f.RandomBytes<std::string>(f.OneIn(20) ? 600 : 24)
                                            : f.Mutate(std::string("Caf\xC3\xA9 1"), words);
        std::string why;
        if (CheckLabelText(text, why)) {
            const std::u32string codes = DecodeUtf8(text);
            ASSERT_EQ(EncodeUtf8(codes), text) << "taken but not UTF-8";
            // The limit counts characters, not bytes: the "Café 1" that the mutations start from
            // is 7 bytes but 6 characters.
            ASSERT_LE(codes.size(), MaxTextCharacters);
            for (char32_t c : codes) {
                ASSERT_FALSE(IsControlCharacter(c)) << std::hex << uint32_t(c);
            }
        } else {
            ASSERT_FALSE(why.empty());
        }
        // Whatever a value holds, the JSON answered is JSON, and a UTF-8 text
        // comes back as it went in.
        const std::string answered = JsonText({{"text", text}, {"error", ErrorJson(text)}});
        // With exceptions turned off, parse returns a discarded value for bad JSON, so the failure
        // can show the text.
        const json back = json::parse(answered, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << answered;
        // A text that is not UTF-8 cannot be carried in JSON as it is, so the exact return is
        // asked just of texts that survive decoding and encoding.
        if (EncodeUtf8(DecodeUtf8(text)) == text) {
            ASSERT_EQ(back["text"], text);
        }
    }
}

TEST(RequestBodyFuzz, SlotsAddressesAndTimes)
{
    Fuzzer f = HeadFuzzer(0x51A7);
    for (int i = 0; i < 50000; ++i) {
        // A slot of the path: digits, as the route's pattern takes them.
        std::string digits;
        for (size_t n = 1 + f.Below(f.OneIn(10) ? 30 : 4); n > 0; --n)
            digits += char('0' + f.Below(10));
        int slot = -1;
        BodyError error;
        if (ParseSlot(digits, slot, error)) {
            ASSERT_NE(BindingOfSlot(slot), nullptr);
            // "007" would print back as "7", so leading zeros must be refused. Runs of up to 30
            // digits, far past an int, must end as NotFound rather than wrap to a real slot.
            ASSERT_EQ(std::to_string(slot), digits) << "one name per slot";
        } else {
            ASSERT_EQ(error.kind, FailureKind::NotFound);
        }

        const std::string text = f.OneIn(3)
                                     ? f.RandomBytes<std::string>(24)
                                     : f.Mutate(std::string(f.OneIn(2) ? "127.0.0.2:21248" : "192.168.0.201"),
                                                {".", ":", "0", "255", "256", "-1", "65536", " ", "0x7f", "01", "::1"});
        std::string address, why;
        int port = 0;
        if (ParseDeviceAddress(text, address, port, why)) {
            in_addr four{};
            // inet_pton takes just a full dotted IPv4 address, so a host name or a short form that
            // slips through fails here.
            ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &four), 1) << address;
            // One of the starting texts names no port, so an address taken without one must still
            // leave with a usable port, not the 0 set above.
            ASSERT_GE(port, 1);
            ASSERT_LE(port, 65535);
            // What the parser takes must also pass the separate check of an address and port, so
            // the two cannot disagree.
            ASSERT_TRUE(CheckDeviceAddress(address, port, why)) << why;
        }

        const std::string time =
            f.OneIn(3)
                ? f.RandomBytes<std::string>(26)
                : f.Mutate(std::string(f.OneIn(2) ? "2026-12-16T20:31:02.123Z" : "2026-02-16"),
                           {"-", ":", "T", "Z", ".", "9", "0", "+", " ", "3", "-1", "+1", " 1", "31", "29", "60"});
        // A time taken means what it says: written back, it is the text.
        if (const std::optional<int64_t> ms = ParseIsoTime(time)) {
            // The shorter forms are filled out before comparing: "2026-02-16" gets midnight, and
            // "2026-12-16T20:31:02Z", 20 characters, gets ".000" before its Z.
            std::string written = time.size() == 10 ? time + "T00:00:00.000Z" : time;
            if (written.size() == 20)
                written.insert(19, ".000");
            // A date that does not exist must be refused, not rolled over: "2026-02-31" read as 3
            // March would be written back as "2026-03-03" and fail.
            ASSERT_EQ(IsoTimeMs(*ms), written) << time;
        }
    }
}

} // namespace
