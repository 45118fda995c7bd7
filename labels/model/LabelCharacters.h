#pragma once
#include <string>
#include <string_view>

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

// The one rule for the characters a name record cannot hold, beside the
// record's own (StorableText): a character above U+00FF is held as '?', and
// the label's picture is drawn from the whole text, shaped, so that the
// multiviewer shows it as given.

// The code point of the UTF-8 `text` at byte i, i advanced past it; a
// malformed byte (a stray or truncated sequence, an overlong form, a
// surrogate, a value above U+10FFFF) is `malformed` and one byte long.
char32_t NextCharacter(std::string_view text, size_t& i, char32_t malformed);

// Whether the UTF-8 `text` holds a character above U+00FF (a malformed byte is
// none: it is '?' in the record and in the picture, as in any text).
bool BeyondLatin1(const std::string& text);

// The characters of the text above U+00FF, each once, in the order they first
// come.
std::u32string CharactersBeyondLatin1(const std::string& text);

// The characters for a person to read: "К, а, м" (a mark, a joiner or a
// space that shows nothing alone as "U+0651"), at most 12, then "and 3 more".
std::string NameCharacters(const std::u32string& characters);

// The one warning for a text whose name record cannot hold all of it, naming
// what it cannot hold: "the name record holds '?' for К, а, м, е, р"; empty
// when it holds the whole text.
std::string NameRecordWarning(const std::string& text);
