/*
 * Reads UTF-8 label text by code point to find control characters and characters above U+00FF. A
 * control character ends in a refusal with its reason; characters above U+00FF only end in a
 * warning, for which CharactersBeyondLatin1 collects them, NameCharacters words the list and
 * NameRecordWarning joins the two. BeyondLatin1 answers yes or no from the bytes through
 * NextCharacter, without decoding the whole text. No state is kept between calls.
 */
#include "labels/model/LabelCharacters.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <cstdio>

bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool CheckLabelCharacters(const std::string& text, std::string& why)
{
    const std::u32string codes = DecodeUtf8(text);
    for (size_t i = 0; i < codes.size(); ++i) {
        if (!IsControlCharacter(codes[i]))
            continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", unsigned(codes[i]));
        // The position counts code points from 1, not bytes: in "é" followed by a tab, the tab is
        // character 2 although it is the third byte.
        why = std::string("the text holds the control character ") + code + " (character " + std::to_string(i + 1) +
              "); a label holds no control characters";
        return false;
    }
    return true;
}

namespace
{
// At most this many characters are named in one warning.
constexpr size_t MaxNamedCharacters = 12;

// Characters that show nothing alone: combining marks (of the Latin, Greek,
// Cyrillic, Hebrew, Arabic, Indic, Thai and kana blocks and the general ones),
// joiners, direction marks, spaces and variation selectors.
struct Range {
    char32_t first, last;
};
// Both ends of a range belong to it. The search is linear, so the order of the entries does not
// matter.
constexpr Range Invisible[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05C7}, {0x0610, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06ED}, {0x0900, 0x0903},   {0x093A, 0x094F}, {0x0951, 0x0957}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x20D0, 0x20FF}, {0x3000, 0x3000},   {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0000, 0xE0FFF},
};

bool ShowsNothingAlone(char32_t c)
{
    for (const Range& r : Invisible)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}
} // namespace

// The caller keeps i below text.size(); the first byte is read without a check.
char32_t NextCharacter(std::string_view text, size_t& i, char32_t malformed)
{
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The high bits of the lead byte tell how many continuation bytes follow: 0xD0 gives 1, 0xE2
    // gives 2, 0xF0 gives 3. A stray continuation byte gives -1.
    const int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra > 0 && i + size_t(extra) < text.size()) {
        // The mask keeps the lead byte's payload. For D0 9A, 0xD0 & 0x1F is 0x10, and shifting in
        // 0x1A gives U+041A.
        char32_t cp = c & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + size_t(k)]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Indexed by extra, the lowest value that needs that length: C0 80 decodes to 0, below
        // 0x80, and is refused.
        static constexpr char32_t Shortest[] = {0, 0x80, 0x800, 0x10000};
        if (ok && cp >= Shortest[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            i += size_t(extra) + 1;
            return cp;
        }
    }
    // Only one byte is skipped, so a valid character right after a broken lead byte is still
    // found.
    ++i;
    return malformed;
}

bool BeyondLatin1(const std::string& text)
{
    // Only a lead byte of U+0100 and above can start such a character: ASCII,
    // the lead bytes of U+0080..U+00FF and stray bytes are passed over.
    constexpr char32_t Malformed = 0;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C3 BF is U+00FF and C4 80 is U+0100, so 0xC4 is the lowest lead byte that matters.
        if (c < 0xC4) {
            ++i;
            continue;
        }
        if (NextCharacter(text, i, Malformed) > 0xFF)
            return true;
    }
    return false;
}

std::u32string CharactersBeyondLatin1(const std::string& text)
{
    std::u32string found;
    for (char32_t c : DecodeUtf8(text))
        if (c > 0xFF && found.find(c) == std::u32string::npos)
            found += c;
    return found;
}

std::string NameCharacters(const std::u32string& characters)
{
    std::string text;
    const size_t named = std::min(characters.size(), MaxNamedCharacters);
    for (size_t i = 0; i < named; ++i) {
        if (i)
            text += ", ";
        const char32_t c = characters[i];
        if (ShowsNothingAlone(c)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
            text += code;
        } else {
            text += EncodeUtf8(std::u32string(1, c));
        }
    }
    if (characters.size() > named)
        text += " and " + std::to_string(characters.size() - named) + " more";
    return text;
}

std::string NameRecordWarning(const std::string& text)
{
    const std::u32string lost = CharactersBeyondLatin1(text);
    return lost.empty() ? std::string() : "the name record holds '?' for " + NameCharacters(lost);
}
