#pragma once
#include <span>
#include <string_view>

// The files of the web page, compiled into the program (web/CMakeLists.txt
// lists them). Bodies are the files' exact bytes and live as long as the
// program.
struct WebAsset {
    std::string_view path;        // "/index.html", "/app.js", ...
    std::string_view contentType; // for the Content-Type header
    std::string_view body;
};

// Every file of the page, in the order web/CMakeLists.txt lists them.
std::span<const WebAsset> WebAssets();

// The file served at a request path, or null: "/" gives "/index.html". The
// path is matched exactly, without query or fragment.
const WebAsset* FindWebAsset(std::string_view path);
