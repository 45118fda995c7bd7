/*
 * Refuses label text at its first control character and leaves `why` untouched when there is none.
 */
#include "labels/model/LabelCharacters.h"

#include "platform/CodePage.h"

#include <cstdio>

bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool CheckLabelCharacters(const std::string& text, std::string& why)
{
    const std::u32string codes = DecodeUtf8(text);
    // Counts decoded characters, not UTF-8 bytes: a tab after "é" is reported as character 2,
    // though it is the third byte.
    for (size_t i = 0; i < codes.size(); ++i) {
        if (!IsControlCharacter(codes[i]))
            continue;
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", unsigned(codes[i]));
        why = std::string("the text holds the control character ") + code + " (character " + std::to_string(i + 1) +
              "); a label holds no control characters";
        return false;
    }
    return true;
}
