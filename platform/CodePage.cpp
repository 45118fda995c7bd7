/*
 * Converts between UTF-8 and one-byte text in which each byte is the code point of the same value,
 * 0 to 255. Both directions pass through UTF-32: one decodes and then narrows, the other widens
 * and then encodes. Decoding has no failure result; malformed input turns into U+FFFD, which
 * narrowing makes '?'.
 */
#include "platform/CodePage.h"

std::u32string DecodeUtf8(const std::string& utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        int extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        // The last continuation byte must lie inside the string: with i = 0 and extra = 2, n must
        // be at least 3.
        bool ok = i + static_cast<size_t>(extra) < n;
        for (int k = 1; ok && k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms and surrogates are malformed too.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
        if (ok && (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        // Only the lead byte is skipped and decoding resumes right after it: a final E2 82 gives
        // two U+FFFD, a final E2 41 gives one and then 'A'.
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::string EncodeUtf8(const std::u32string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// One byte comes out per code point: C3 A9 becomes E9, while U+20AC is above 0xFF and becomes '?'.
std::string ToAnsi(const std::string& utf8)
{
    std::string out;
    for (char32_t cp : DecodeUtf8(utf8))
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
    return out;
}

std::string FromAnsi(const std::string& latin1)
{
    std::u32string text;
    text.reserve(latin1.size());
    // The bytes are taken as unsigned char because a signed E9 would widen to 0xFFFFFFE9.
    for (unsigned char c : latin1)
        text.push_back(c);
    return EncodeUtf8(text);
}
