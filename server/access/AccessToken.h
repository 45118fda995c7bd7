#pragma once
#include "platform/Result.h"

#include <string>
#include <string_view>

// The access token of the HTTP interface: 32 random bytes, kept as 64
// hexadecimal characters in "server-token" in the configuration directory,
// readable by its owner only.
inline constexpr const char* TokenFileName = "server-token";
inline constexpr size_t TokenBytes = 32;

// The server's own token, and whether it was made now.
struct ServerToken {
    std::string secret;
    bool made = false;
};

// The token of `directory`'s file, or a new one written there when there is
// no file (`made`). A file that exists but is not a token, or that its group
// or others may read or write, is refused (Failed, the reason naming the
// file and what is wrong with it).
Result<ServerToken> LoadOrCreateToken(const std::string& directory);

// The same in two steps, for a caller that checks everything else before it
// creates a file: the token of the file, or a new one (`made`) that is not
// written yet; then StoreToken writes it (mode 0600, the directory created
// when missing).
Result<ServerToken> LoadOrMakeToken(const std::string& directory);
Outcome StoreToken(const std::string& directory, const std::string& token);

// A new secret: 32 random bytes as 64 hexadecimal characters.
Result<std::string> MakeTokenSecret();

// A file that only its owner may read: its content. NotFound: there is no
// file; Failed: a file that is not regular (the sentence ends with
// `remedy`), that its group or others may read or write, or that this user
// cannot read (with whose it is).
Result<std::string> ReadOwnerOnlyFile(const std::string& path, const std::string& remedy);

// The token that an Authorization header carries ("Bearer <token>", the
// scheme in any case); empty when it carries none.
std::string_view BearerToken(std::string_view header);

// Whether `given` is `token`, in a time that does not depend on where they
// differ.
bool TokenMatches(std::string_view given, std::string_view token);
