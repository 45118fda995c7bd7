#pragma once
#include <string_view>

// The files of the label page, built into the program.
struct WebAsset {
    std::string_view path, contentType, body;
};

// The file served at `path`; "/" gives index.html. Null for any other path.
const WebAsset* FindWebAsset(std::string_view path);
