#pragma once
#include <string>

// The workstation's ANSI code page is ISO-8859-1. Text inside the program is
// UTF-8; these convert between the two.

// Every character above U+00FF becomes '?'. Malformed UTF-8 bytes count as
// one character each and also become '?'.
std::string ToAnsi(const std::string& utf8);

// Each byte is the character of that code.
std::string FromAnsi(const std::string& latin1);

// Decodes UTF-8 into code points; a malformed byte gives U+FFFD.
std::u32string DecodeUtf8(const std::string& utf8);
std::string EncodeUtf8(const std::u32string& text);
