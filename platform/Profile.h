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

// Makes a directory setting take `directory` while it lives (an empty one
// changes nothing), then restores the directory that was in use.
class ScopedDirectory
{
  public:
    ScopedDirectory(const ScopedDirectory&) = delete;
    ScopedDirectory& operator=(const ScopedDirectory&) = delete;

  protected:
    ScopedDirectory(std::string& setting, const std::string& directory);
    ~ScopedDirectory();

  private:
    std::string& setting_;
    std::string previous_;
    bool changed_;
};

// Bare profile file names resolve in `directory` while it lives.
class ScopedProfileDirectory : ScopedDirectory
{
  public:
    explicit ScopedProfileDirectory(const std::string& directory);
};

// The state directory: what the programs keep between runs and never ask an
// administrator to edit (the flash wear ledger of each device). The build's
// state directory (/var/lib/panelmark by default) until a program's
// --state-dir or a test sets another. Nothing creates it: the package does.
std::string StateDirectory();
void SetStateDirectory(const std::string& directory);
std::string StatePath(const std::string& fileName);

// Bare state file names resolve in `directory` while it lives.
class ScopedStateDirectory : ScopedDirectory
{
  public:
    explicit ScopedStateDirectory(const std::string& directory);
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
