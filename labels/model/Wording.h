#pragma once
#include <string>

// A count with its noun, as an operator reads it: "1 page", "2 pages".
inline std::string Counted(int n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
