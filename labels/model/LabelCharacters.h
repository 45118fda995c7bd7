#pragma once
#include <string>

// The one rule for control characters in a label's text, whatever brings the
// text (JSON, a label-set file, TSL): a control character (U+0000-U+001F,
// U+007F, U+0080-U+009F) has no picture on the multiviewer and no meaning in
// a name record, so a text that holds one is refused whole. Nothing of it is
// stored or written, and the sender is told which character, where.

bool IsControlCharacter(char32_t c);

// True when the UTF-8 `text` holds no control character; else false with
// `why`: "the text holds the control character U+0009 (character 4);
// a label holds no control characters".
bool CheckLabelCharacters(const std::string& text, std::string& why);
