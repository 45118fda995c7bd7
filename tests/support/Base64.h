#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Base64 back to bytes; padding and anything else outside the alphabet is
// passed over.
inline std::vector<uint8_t> DecodeBase64(const std::string& text)
{
    static const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t value = Alphabet.find(c);
        if (value == std::string::npos)
            continue;
        bits = bits << 6 | uint32_t(value);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(uint8_t(bits >> count));
        }
    }
    return out;
}
