#include "platform/Profile.h"

// Values are kept as the bytes of the file (UTF-8), so no conversion library is needed.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PANELMARK_CONFIG_DIR
#define PANELMARK_CONFIG_DIR "/etc/panelmark"
#endif

namespace
{
std::string& Directory()
{
    static std::string directory = PANELMARK_CONFIG_DIR;
    return directory;
}

// Case-insensitive sections and keys, values kept as the bytes of the file.
using Ini = CSimpleIniA;

SI_Error Load(Ini& ini, const std::string& path)
{
    ini.SetUnicode(false);
    ini.SetMultiKey(false);
    ini.SetSpaces(false);
    return ini.LoadFile(path.c_str());
}

std::string Describe(const std::string& path, const char* what, int err)
{
    return "Cannot write the settings file \"" + path + "\": " + what + ": " + std::strerror(err) + ".";
}

bool WriteWhole(const std::string& path, const std::string& data, std::string* error)
{
    // Make the directory on first use; an existing one is fine.
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        if (error)
            *error = Describe(path, "cannot create its directory", errno);
        return false;
    }
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = Describe(path, "cannot create it", errno);
        return false;
    }
    // The file that is replaced keeps its mode, so a shared configuration
    // stays writable for its group.
    struct stat old = {};
    if (::stat(path.c_str(), &old) == 0)
        (void)::fchmod(fd, old.st_mode & 07777);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            if (error)
                *error = Describe(path, "cannot write it", err);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        if (error)
            *error = Describe(path, "cannot write it", err);
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        if (error)
            *error = Describe(path, "cannot replace it", err);
        return false;
    }
    return true;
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

std::string ProfilePath(const std::string& fileName)
{
    return Directory() + "/" + fileName;
}

bool ParseDecimalInt(const std::string& text, int& value)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return false;
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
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
    if (Load(ini, ProfilePath(fileName)) < 0)
        return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value ? std::string(value) : defaultValue;
}

int ReadProfileInt(const std::string& fileName, const std::string& section, const std::string& key, int defaultValue)
{
    Ini ini;
    if (Load(ini, ProfilePath(fileName)) < 0)
        return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    int parsed = 0;
    return value && ParseDecimalInt(value, parsed) ? parsed : defaultValue;
}

bool WriteProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                        const std::string& value, std::string* error)
{
    const std::string path = ProfilePath(fileName);
    Ini ini;
    const SI_Error loaded = Load(ini, path);
    if (loaded < 0 && loaded != SI_FILE) {
        if (error)
            *error = "Cannot write the settings file \"" + path + "\": it cannot be parsed.";
        return false;
    }
    if (loaded == SI_FILE && errno != ENOENT) {
        if (error)
            *error = Describe(path, "cannot read it", errno);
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
