#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The flash image on disk: exactly the chip's bytes, nothing else.

// Reads the image at `path` into `image`. A missing file gives an erased
// image (all 0xFF) of `size` bytes and sets `created`; a file of another size
// is an error.
bool LoadImageFile(const std::string& path, size_t size, std::vector<uint8_t>& image, bool& created,
                   std::string* error);

// Writes the image to a temporary file beside `path`, flushes it to the disk
// and renames it over `path`, so the file is never seen half-written.
bool SaveImageFile(const std::string& path, const std::vector<uint8_t>& image, std::string* error);
