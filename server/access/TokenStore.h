#pragma once
// The named tokens: "tokens.ini" in the configuration directory, owner only,
// one section per token (its name) with its role, the SHA-256 of its secret
// (hexadecimal) and when it was made. The secrets themselves are never kept:
// the one who adds a token sees it once. The server's own token
// ("server-token") is the token named "admin", with the admin role.
#include "platform/AtomicFile.h"
#include "platform/Result.h"
#include "server/access/Roles.h"

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* TokensFileName = "tokens.ini";
inline constexpr const char* AdminTokenName = "admin";

struct NamedToken {
    std::string name;
    Role role = Role::Viewer;
    std::string hash;                 // SHA-256 of the secret, 64 lower-case hexadecimal characters
    std::string created;              // when it was made, "YYYY-MM-DDTHH:MM:SSZ"
    std::vector<std::string> devices; // the switchers it may reach; empty: every one
};

// "studio-a,studio-b" as tokens.ini's devices key holds them, each a
// switcher's name; false for a list that is not one.
bool ParseTokenDevices(const std::string& text, std::vector<std::string>& devices);

// SHA-256 of `secret` in lower-case hexadecimal.
std::string TokenHash(std::string_view secret);
// 1 to 64 of A-Z a-z 0-9 . _ -
bool IsTokenName(std::string_view name);

// The tokens of `directory`'s file: none when there is no file. Failed for
// a file that others may read, that is not a list of tokens, or that cannot
// be read.
Result<std::vector<NamedToken>> LoadNamedTokens(const std::string& directory);
Outcome SaveNamedTokens(const std::string& directory, const std::vector<NamedToken>& tokens);

// Names are told apart regardless of case, as the file's sections are.
bool SameTokenName(std::string_view a, std::string_view b);
// Now, as a token's "created": "YYYY-MM-DDTHH:MM:SSZ".
std::string TokenStampNow();

// Who a secret belongs to, for the server: the server's own token and the
// named ones, the file looked at again when it has changed (a token added
// or revoked by the command counts from the next request). Any thread.
class TokenRegistry
{
  public:
    // `adminSecret` empty: only named tokens.
    TokenRegistry(std::string adminSecret, std::string directory);

    // The first reading of the file; Failed when it is refused.
    Outcome Load();
    // The identity of `secret`, or none. The secret is hashed and every
    // known hash compared with it in full, so the time taken says nothing
    // about which token came close.
    std::optional<Identity> Identify(std::string_view secret);

  private:
    void ReloadIfChanged();

    const std::string adminHash_;
    const std::string directory_;
    std::mutex mutex_;
    std::vector<NamedToken> tokens_;
    std::optional<FileStamp> stamp_; // none: no file
};
