#pragma once
#include <string>

// Whether `part` occurs in `text`.
inline bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
