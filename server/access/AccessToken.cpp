/*
 * Makes, stores and reads the server's own token and checks the one a request brings. A missing
 * token file leads to a fresh secret, while one that is refused or malformed is reported and left
 * as it is. Making and storing are separate steps, so a caller can look for the token without
 * writing anything. For a request, the secret is first cut out of the header and then compared.
 */
#include "server/access/AccessToken.h"

#include "platform/AtomicFile.h"
#include "server/ServerName.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr size_t TokenHexLength = 2 * TokenBytes;

bool IsHexToken(std::string_view text)
{
    return text.size() == TokenHexLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string UserName(uid_t uid)
{
    struct passwd entry {
    };
    struct passwd* found = nullptr;
    char buffer[4096];
    // An unknown user is no error to getpwuid_r: it returns 0 and leaves `found` null, so both are
    // tested. The number then stands in, as in "user 998".
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

// A token file of another user (the service's, made by the package): whose
// it is, and the two ways to go on. Another file (a key's pass phrase):
// whose it is, and whom it must be for.
std::string Unreadable(const std::string& path, uid_t owner)
{
    const std::string name = UserName(owner);
    const std::string self = UserName(::geteuid());
    const size_t slash = path.find_last_of('/');
    // Compares the last part of the path only; without a slash that is the whole path.
    if (path.substr(slash == std::string::npos ? 0 : slash + 1) != TokenFileName)
        return path + " belongs to " + name + " and " + self + ", who runs the server, cannot read it (chown " + self +
               " " + path + ")";
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    return path + " is the token of " + name + " and " + self + " cannot read it: start the server as " + name +
           " (sudo -u " + name + " " + ServerName +
           " ...), or to use the running server's token, show its page with "
           "it: sudo " +
           ServerName + " token show --config-dir " + directory;
}

} // namespace

Result<std::string> MakeTokenSecret()
{
    unsigned char bytes[TokenBytes];
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues at `filled` until the array is full. A partly filled array never becomes a token.
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Failure{FailureKind::Failed, std::string("no random bytes for a token: ") + std::strerror(errno)};
        filled += size_t(n);
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += Digits[b >> 4];
        token += Digits[b & 0xF];
    }
    return token;
}
Result<std::string> ReadOwnerOnlyFile(const std::string& path, const std::string& remedy)
{
    struct stat st {
    };
    // lstat looks at a link itself and not at its target, so a symbolic link fails the test for a
    // regular file below.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Failure{FailureKind::NotFound, path + " does not exist"};
        return Failure{FailureKind::Failed, path + ": " + std::strerror(errno)};
    }
    if (!S_ISREG(st.st_mode))
        return Failure{FailureKind::Failed, path + " is not a regular file; " + remedy};
    // A single bit for group or others is enough: 0640 is refused for its 040, 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return Failure{FailureKind::Failed,
                       path + " has mode " + mode + ": it must be for its owner only (chmod 600 " + path + ")"};
    }
    std::string content, why;
    if (!ReadWholeFile(path, content, why)) {
        // errno is only meaningful once access has failed, so the order of the two tests matters.
        const bool denied = ::access(path.c_str(), R_OK) != 0 && errno == EACCES;
        return Failure{FailureKind::Failed, denied ? Unreadable(path, st.st_uid) : path + ": " + why};
    }
    return content;
}

Result<ServerToken> LoadOrCreateToken(const std::string& directory)
{
    Result<ServerToken> token = LoadOrMakeToken(directory);
    // Only a new secret is written. If that fails, the error is returned in place of the token,
    // since the next start would not know it.
    if (token && token->made)
        if (Outcome stored = StoreToken(directory, token->secret); !stored)
            return stored.Why();
    return token;
}

Outcome StoreToken(const std::string& directory, const std::string& token)
{
    const std::string path = directory + "/" + TokenFileName;
    std::string error;
    AtomicWriteOptions options;
    options.mode = 0600;
    options.createDirectory = true;
    // The line break is for people who open the file; LoadOrMakeToken takes it off again.
    if (!WriteFileAtomically(path, token + "\n", error, options))
        return Failure{FailureKind::Failed, path + ": " + error};
    return {};
}

// `made` is true when the file is missing and the secret exists in memory only; the caller decides
// whether to store it.
Result<ServerToken> LoadOrMakeToken(const std::string& directory)
{
    const std::string path = directory + "/" + TokenFileName;
    const Result<std::string> content = ReadOwnerOnlyFile(path, "remove it and a new token is made at the next start");
    if (!content) {
        if (content.Why().kind != FailureKind::NotFound)
            return content.Why();
        Result<std::string> secret = MakeTokenSecret();
        if (!secret)
            return secret.Why();
        return ServerToken{std::move(*secret), true};
    }
    std::string_view text(*content);
    // One line end is taken off, "\n" before "\r", so a file saved with "\r\n" goes from 66
    // characters to 64. Anything more, such as a blank line, fails the check of the length.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (!IsHexToken(text))
        return Failure{FailureKind::Failed, path + " does not hold a token (64 hexadecimal characters); remove it "
                                                   "and a new one is made at the next start"};
    return ServerToken{std::string(text), false};
}

// The result points into `header` and is valid only as long as that text. It is empty for another
// scheme or when nothing follows the scheme.
std::string_view BearerToken(std::string_view header)
{
    constexpr std::string_view Scheme = "Bearer ";
    // The length is tested first, so strncasecmp stays inside the view, which need not end in a
    // zero. The scheme's case does not matter: "bearer abc" gives "abc".
    if (header.size() <= Scheme.size() || ::strncasecmp(header.data(), Scheme.data(), Scheme.size()) != 0)
        return {};
    header.remove_prefix(Scheme.size());
    while (!header.empty() && header.front() == ' ')
        header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ')
        header.remove_suffix(1);
    return header;
}

bool TokenMatches(std::string_view given, std::string_view token)
{
    // Every byte of the token is compared, whatever the length given.
    unsigned char difference = given.size() == token.size() ? 0 : 1;
    // Bytes missing from `given` count as 0. Extra ones are not visited, but the length noted
    // above already makes the result false.
    for (size_t i = 0; i < token.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
}
