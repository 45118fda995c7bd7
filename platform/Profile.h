#pragma once
#include <string>

// Profile (INI) files under bare file names, kept in one system-wide
// configuration directory. Section and key names match without regard to
// case; a missing file, section or key gives the caller's default; a write
// creates what is missing and keeps every other section, key and comment.
// Every call opens and closes the file: nothing is held in memory between
// calls.

// The directory bare file names resolve in: the build's configuration
// directory (/etc/panelmark by default) until a test or tool sets another.
std::string ProfileDirectory();
void SetProfileDirectory(const std::string& directory);
std::string ProfilePath(const std::string& fileName);

// Makes bare file names resolve in `directory` while it lives (an empty one
// changes nothing), then restores the directory that was in use.
class ScopedProfileDirectory
{
  public:
    explicit ScopedProfileDirectory(const std::string& directory);
    ~ScopedProfileDirectory();
    ScopedProfileDirectory(const ScopedProfileDirectory&) = delete;
    ScopedProfileDirectory& operator=(const ScopedProfileDirectory&) = delete;

  private:
    std::string previous_;
    bool changed_;
};

std::string ReadProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                              const std::string& defaultValue);

// Whether the file holds the key in the section.
bool ProfileHasKey(const std::string& fileName, const std::string& section, const std::string& key);

// Reads a decimal integer; a value that is not one (or does not fit) gives
// the default.
int ReadProfileInt(const std::string& fileName, const std::string& section, const std::string& key, int defaultValue);

// Writes one key. On failure returns false and, when `error` is given, puts
// there a report that names the file and the reason. The file is replaced
// whole by a rename, so a failed write never leaves it half-written.
bool WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value, std::string* error = nullptr);
bool WriteProfileInt(const std::string& fileName, const std::string& section, const std::string& key, int value,
                     std::string* error = nullptr);

// Parses `text` (surrounding blanks allowed) as a whole signed decimal int.
bool ParseDecimalInt(const std::string& text, int& value);
