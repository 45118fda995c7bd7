/*
 * Turns hex text into bytes, bytes back into hex, and plain text into bytes, so that tests can
 * write streams readably.
 */
#pragma once
// Bytes for the router tests: hex text both ways, and text as bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "10 02 01" (blanks anywhere) as bytes.
inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    int high = -1;
    for (char c : hex) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        // Whatever is not a hex digit is skipped, even inside a pair: "1 0" still gives 0x10. An
        // odd last digit is dropped.
        if (digit < 0)
            continue;
        if (high < 0)
            high = digit;
        else {
            out.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return out;
}

// Upper case with single blanks between bytes, so 0x0A 0xFF gives "0A FF".
inline std::string Hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}
