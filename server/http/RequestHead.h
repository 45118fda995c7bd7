#pragma once
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The head of an HTTP/1.1 request (its request line and header lines up to
// the blank line), found and checked before the library reads it, so that
// what it says about its body is answered at once. Lines are read as the
// library reads them: a line ends at LF, a header line that does not end in
// CR LF is skipped, and the line that is exactly CR LF ends the head.

inline constexpr size_t MaxRequestLineBytes = 8192; // the request line, its LF included; longer: 414
inline constexpr size_t MaxHeaderLineBytes = 8192;  // one header line, its CR LF included; longer: 431
inline constexpr size_t MaxHeadBytes = 16384;       // the whole head, blank line included; longer: 431

enum class HeadScan {
    Incomplete,  // the bytes so far are the start of a head within the limits
    Complete,    // `end` is the byte after the blank line
    LineTooLong, // the request line is longer than MaxRequestLineBytes
    TooLarge,    // a header line is longer than MaxHeaderLineBytes, or the head than MaxHeadBytes
};

HeadScan ScanRequestHead(std::string_view bytes, size_t& end);

// The request line and headers of a complete head, into `request` (method,
// target, version, headers; the path is the target up to '?', not decoded).
// False, with `why` when given, when the request line is not "METHOD TARGET
// HTTP/1.x", or a header's name is empty or has a blank before its colon
// (or begins with one: a line folded onto the one before), which HTTP/1.1
// refuses.
bool ParseRequestHead(std::string_view head, httplib::Request& request, std::string* why = nullptr);

// Where the header lines named `name` (any case) are in a complete head, as
// ParseRequestHead reads them: the offset and length of each, its CR LF
// included, in order.
std::vector<std::pair<size_t, size_t>> FindHeaderLines(std::string_view head, std::string_view name);

// How the body of a request is framed, from its Content-Length and
// Transfer-Encoding headers.
struct BodyFraming {
    enum class Kind { None, Length, Chunked } kind = Kind::None;
    // Kind::Length: the length; UINT64_MAX for a number too long to hold.
    uint64_t length = 0;
};

// False with the status and a sentence when the framing is refused: 400 for
// a Content-Length that is not a decimal number or is given twice with
// different values, or for both headers at once; 501 for a transfer coding
// other than "chunked".
bool FindBodyFraming(const httplib::Request& request, BodyFraming& framing, int& status, std::string& why);
