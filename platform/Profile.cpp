/*
 * Reads and writes single INI keys, parsing the file afresh on each call, and holds the two
 * process-wide directories in which bare file names resolve. Reads turn any load failure into the
 * caller's default. Writes load the whole file, change one key and hand the full text to an atomic
 * replacement, so they must refuse a file they could not read. The scoped classes swap a directory
 * setting and put it back.
 */
#include "platform/Profile.h"

#include "platform/AtomicFile.h"

// Values are kept as the bytes of the file (UTF-8), so no conversion library is needed.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#ifndef PANELMARK_CONFIG_DIR
#define PANELMARK_CONFIG_DIR "/etc/panelmark"
#endif
#ifndef PANELMARK_STATE_DIR
#define PANELMARK_STATE_DIR "/var/lib/panelmark"
#endif

namespace
{
// Returns a reference so that the setters and the scoped classes change the one stored value. As a
// local static it is built on first use, whatever the order of static initialization.
std::string& Directory()
{
    static std::string directory = PANELMARK_CONFIG_DIR;
    return directory;
}

std::string& StateDirectorySetting()
{
    static std::string directory = PANELMARK_STATE_DIR;
    return directory;
}

// Case-insensitive sections and keys, values kept as the bytes of the file.
using Ini = CSimpleIniA;

// Shared by readers and writer so that both see a file alike. A negative result is a failure. With
// multi-key off, a repeated key keeps its last value; with spaces off, keys are saved as
// key=value.
SI_Error LoadIni(Ini& ini, const std::string& path)
{
    ini.SetUnicode(false);
    ini.SetMultiKey(false);
    ini.SetSpaces(false);
    return ini.LoadFile(path.c_str());
}

bool WriteWhole(const std::string& path, const std::string& data, std::string* error)
{
    std::string why;
    // Group-writable: the configuration directory belongs to the administrators' group.
    if (WriteFileAtomically(path, data, why, AtomicWriteOptions{0664, true}))
        return true;
    if (error)
        *error = "Cannot write the settings file \"" + path + "\": " + why + ".";
    return false;
}
} // namespace

std::string ProfileDirectory()
{
    return Directory();
}

void SetProfileDirectory(const std::string& directory)
{
    Directory() = directory;
}

// The old value is copied before the body overwrites the setting. `setting_` refers to the static
// string itself, which outlives this object.
ScopedDirectory::ScopedDirectory(std::string& setting, const std::string& directory)
    : setting_(setting), previous_(setting), changed_(!directory.empty())
{
    if (changed_)
        setting_ = directory;
}

ScopedDirectory::~ScopedDirectory()
{
    // When nothing was changed, a directory set by other means during the scope is left in place.
    if (changed_)
        setting_ = previous_;
}

ScopedProfileDirectory::ScopedProfileDirectory(const std::string& directory) : ScopedDirectory(Directory(), directory)
{
}

std::string StateDirectory()
{
    return StateDirectorySetting();
}

void SetStateDirectory(const std::string& directory)
{
    StateDirectorySetting() = directory;
}

std::string StatePath(const std::string& fileName)
{
    return StateDirectorySetting() + "/" + fileName;
}

ScopedStateDirectory::ScopedStateDirectory(const std::string& directory)
    : ScopedDirectory(StateDirectorySetting(), directory)
{
}

std::string ProfilePath(const std::string& fileName)
{
    return Directory() + "/" + fileName;
}

// `value` is written only on success. " 42\r" gives 42; "12x" fails because parsing stops before
// the end, and 2147483648 fails because it does not fit a 32-bit int.
bool ParseDecimalInt(const std::string& text, int& value)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return false;
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    // from_chars does not accept a leading plus, so it is stepped over; a lone "+" then leaves
    // nothing to parse and fails.
    if (*first == '+')
        ++first;
    int parsed = 0;
    const auto result = std::from_chars(first, last, parsed, 10);
    if (result.ec != std::errc() || result.ptr != last)
        return false;
    value = parsed;
    return true;
}

std::string ReadProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                              const std::string& defaultValue)
{
    Ini ini;
    if (LoadIni(ini, ProfilePath(fileName)) < 0)
        return defaultValue;
    // Asking for nullptr tells a missing key from one with an empty value, which is returned as
    // empty. The pointer belongs to `ini`, hence the copy into a string.
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value ? std::string(value) : defaultValue;
}

bool ProfileHasKey(const std::string& fileName, const std::string& section, const std::string& key)
{
    Ini ini;
    return LoadIni(ini, ProfilePath(fileName)) >= 0 && ini.GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

int ReadProfileInt(const std::string& fileName, const std::string& section, const std::string& key, int defaultValue)
{
    Ini ini;
    if (LoadIni(ini, ProfilePath(fileName)) < 0)
        return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    int parsed = 0;
    // `parsed` is used only when the key exists and its text is a whole number, so a stored 0 is
    // returned as 0 and not taken for missing.
    return value && ParseDecimalInt(value, parsed) ? parsed : defaultValue;
}

bool WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value, std::string* error)
{
    const std::string path = ProfilePath(fileName);
    Ini ini;
    const SI_Error loaded = LoadIni(ini, path);
    // A file that could not be opened is judged separately below. Going on after another load
    // error would replace the operator's file with whatever part had been loaded.
    if (loaded < 0 && loaded != SI_FILE) {
        if (error)
            *error = "Cannot write the settings file \"" + path + "\": it cannot be parsed.";
        return false;
    }
    // Only a file that does not exist may be started from nothing. One that exists but cannot be
    // read, for lack of permission for instance, would otherwise be replaced by a file holding
    // this single key.
    if (loaded == SI_FILE && errno != ENOENT) {
        if (error)
            *error = "Cannot write the settings file \"" + path + "\": cannot read it: " + std::strerror(errno) + ".";
        return false;
    }
    ini.SetValue(section.c_str(), key.c_str(), value.c_str());
    std::string data;
    if (ini.Save(data) < 0) {
        if (error)
            *error = "Cannot write the settings file \"" + path + "\": out of memory.";
        return false;
    }
    return WriteWhole(path, data, error);
}

bool WriteProfileInt(const std::string& fileName, const std::string& section, const std::string& key, int value,
                     std::string* error)
{
    return WriteProfileString(fileName, section, key, std::to_string(value), error);
}
