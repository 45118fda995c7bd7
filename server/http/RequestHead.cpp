/*
 * Finds where a request's head ends, splits it into an httplib request and decides how its body is
 * framed, working on bytes and never on a connection. ScanRequestHead can be called again on a
 * growing buffer while it answers Incomplete; the head it delimits is what ParseRequestHead and
 * FindHeaderLines take, and the parsed request is what FindBodyFraming reads. Both head readers go
 * through ForEachHeader, so the headers stored and the offsets reported follow one rule for which
 * lines count. No state is kept between calls.
 */
#include "server/http/RequestHead.h"

#include <limits>
#include <strings.h>

namespace
{
constexpr std::string_view Whitespace = " \t";

std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(Whitespace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(Whitespace) - first + 1);
}

// A Content-Length value: digits only; UINT64_MAX when it does not fit.
bool ParseLength(std::string_view text, uint64_t& length)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    length = 0;
    for (const char c : text) {
        const uint64_t digit = uint64_t(c - '0');
        // Tested before the multiplication, which could wrap. With 1844674407370955161 so far, a
        // next digit 5 still fits and gives exactly UINT64_MAX, while a 6 lowers the bound to
        // 1844674407370955160 and saturates.
        if (length > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            length = std::numeric_limits<uint64_t>::max();
            return true;
        }
        length = length * 10 + digit;
    }
    return true;
}
} // namespace

HeadScan ScanRequestHead(std::string_view bytes, size_t& end)
{
    const size_t requestLineEnd = bytes.find('\n');
    if (requestLineEnd == std::string_view::npos)
        return bytes.size() > MaxRequestLineBytes ? HeadScan::LineTooLong : HeadScan::Incomplete;
    if (requestLineEnd + 1 > MaxRequestLineBytes)
        return HeadScan::LineTooLong;
    for (size_t line = requestLineEnd + 1;;) {
        const size_t lf = bytes.find('\n', line);
        const size_t lineEnd = lf == std::string_view::npos ? bytes.size() : lf + 1;
        // lineEnd counts from the start of the head, so it checks the whole head as well as the
        // line. An unfinished line is measured by the bytes at hand, so one that never ends is
        // refused without waiting for its LF.
        if (lineEnd > MaxHeadBytes || lineEnd - line > MaxHeaderLineBytes)
            return HeadScan::TooLarge;
        if (lf == std::string_view::npos)
            return HeadScan::Incomplete;
        // Only CR LF ends the head; a bare LF is stepped over like any other line. `end` is set in
        // this case alone.
        if (lf == line + 1 && bytes[line] == '\r') {
            end = lf + 1;
            return HeadScan::Complete;
        }
        line = lf + 1;
    }
}

namespace
{
// Each header line of a complete head that the library takes (ending in CR
// LF, with a colon): its offset, its length with the CR LF, the name as it
// stands and the value trimmed.
template <typename Take> void ForEachHeader(std::string_view head, Take take)
{
    const size_t requestLine = head.find('\n');
    if (requestLine == std::string_view::npos)
        return;
    // `lf` is declared beside `at` so that each `continue` below still moves on to the byte after
    // the current line.
    for (size_t at = requestLine + 1, lf; at < head.size(); at = lf + 1) {
        lf = head.find('\n', at);
        if (lf == std::string_view::npos)
            break;
        std::string_view header = head.substr(at, lf - at);
        if (header.empty() || header.back() != '\r')
            continue; // skipped, as the library skips it
        header.remove_suffix(1);
        const size_t colon = header.find(':');
        if (header.empty() || colon == std::string_view::npos)
            continue;
        take(at, lf + 1 - at, header.substr(0, colon), Trim(header.substr(colon + 1)));
    }
}
} // namespace

bool ParseRequestHead(std::string_view head, httplib::Request& request, std::string* why)
{
    auto refuse = [why](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t firstSpace = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    // Equal positions mean a single space. The outermost two spaces split the line, so "GET /a b
    // HTTP/1.1" yields the target "/a b".
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace || firstSpace == 0)
        return refuse("the request line is not METHOD TARGET HTTP/1.1");
    request.method = std::string(line.substr(0, firstSpace));
    request.target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    request.version = std::string(line.substr(lastSpace + 1));
    if (request.target.empty() || (request.version != "HTTP/1.1" && request.version != "HTTP/1.0"))
        return refuse("the request line is not METHOD TARGET HTTP/1.1");
    request.path = request.target.substr(0, request.target.find('?'));
    bool named = true;
    ForEachHeader(head, [&](size_t, size_t, std::string_view name, std::string_view value) {
        // "Content-Length : 5" is no Content-Length to the library; a
        // reader before it (a proxy) may take it for one.
        named = named && !name.empty() && Trim(name).size() == name.size();
        // Headers are added to those already in `request`, so the caller passes a fresh one. They
        // are stored even when a name is bad; the refusal comes after the loop.
        request.headers.emplace(std::string(name), std::string(value));
    });
    return named ? true : refuse("a header's name is empty, or a blank stands before its colon or at its start");
}

std::vector<std::pair<size_t, size_t>> FindHeaderLines(std::string_view head, std::string_view name)
{
    std::vector<std::pair<size_t, size_t>> lines;
    ForEachHeader(head, [&](size_t at, size_t length, std::string_view header, std::string_view) {
        // The sizes are compared first because a view has no terminating NUL and a mere prefix
        // must not match.
        if (header.size() == name.size() && ::strncasecmp(header.data(), name.data(), name.size()) == 0)
            lines.emplace_back(at, length);
    });
    return lines;
}

bool FindBodyFraming(const httplib::Request& request, BodyFraming& framing, int& status, std::string& why)
{
    framing = {};
    status = 400;
    const size_t lengths = request.get_header_value_count("Content-Length");
    const size_t codings = request.get_header_value_count("Transfer-Encoding");
    if (lengths > 0 && codings > 0) {
        why = "a request may not give both Content-Length and Transfer-Encoding";
        return false;
    }
    if (codings > 0) {
        if (codings > 1 || ::strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0) {
            status = 501;
            why = "the only transfer coding taken is \"chunked\"";
            return false;
        }
        framing.kind = BodyFraming::Kind::Chunked;
        return true;
    }
    for (size_t i = 0; i < lengths; ++i) {
        uint64_t length = 0;
        if (!ParseLength(request.get_header_value("Content-Length", i), length)) {
            why = "Content-Length must be a decimal number of bytes";
            return false;
        }
        // Repeats are compared as numbers, so "5" and "05" agree.
        if (i > 0 && length != framing.length) {
            why = "Content-Length is given twice with different values";
            return false;
        }
        // A length of 0 is still Kind::Length; None means that neither header was given.
        framing.kind = BodyFraming::Kind::Length;
        framing.length = length;
    }
    return true;
}
