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

// The image file at `path` opened for writing in place; -1 (with the reason)
// when it cannot be.
int OpenImageForUpdate(const std::string& path, std::string* error);

// Writes the pages `pages` (ascending page numbers of 512 bytes) of `image`
// into the open image file at their places, runs of adjacent pages at once.
// Without a sync: the file holds them as soon as the call returns, also for
// a program that reads it while this one runs or after it was killed.
bool WriteImagePages(int fd, const std::vector<uint8_t>& image, const std::vector<uint32_t>& pages, std::string* error);
