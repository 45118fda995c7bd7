#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// Whole files, read and replaced. A replacement goes to a temporary file in
// the same directory, is flushed and then renamed over the old one, so a
// reader sees the old file or the new one and never half of either.

struct AtomicWriteOptions {
    mode_t mode = 0644;           // of a new file; an existing file keeps its mode
    bool createDirectory = false; // make the (last) directory when it is missing
    // Flushed to the disk before the rename, so that the new file outlives a
    // crash; without it a crash may leave the old file (or an empty one),
    // never a mix.
    bool durable = true;
};

// False on failure, with `why` saying what failed and the system's reason,
// e.g. "cannot create it: Permission denied"; the old file is then untouched.
bool WriteFileAtomically(const std::string& path, std::string_view data, std::string& why,
                         AtomicWriteOptions options = {});

// The whole file; false with `why` on failure.
bool ReadWholeFile(const std::string& path, std::string& content, std::string& why);

// A file that may be missing, as the maps beside the settings are: true with
// `present` false when there is none; false with `why` when it is not a
// regular file, is longer than `maxBytes` (refused unread) or cannot be read.
bool ReadFileIfPresent(const std::string& path, size_t maxBytes, std::string& content, bool& present, std::string& why);

// What tells one version of a file from another: a file replaced by
// WriteFileAtomically is another file (another inode), and a file changed in
// place has another time of change.
struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};
// False when the file cannot be looked at (a missing one).
bool StampOf(const std::string& path, FileStamp& stamp);
