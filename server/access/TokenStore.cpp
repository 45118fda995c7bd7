/*
 * Keeps named tokens in an INI file and finds which identity a presented secret belongs to.
 * Loading goes through ReadOwnerOnlyFile, then checks each section, and one bad section refuses
 * the whole file. Saving writes the same keys back in one atomic write. TokenRegistry holds the
 * parsed list and the file's stamp under one mutex; Identify compares stamps first and reads the
 * file again only when they differ. Secrets are compared only as hashes.
 */
#include "server/access/TokenStore.h"

#include "platform/Profile.h"
#include "server/access/AccessToken.h"
#include "server/events/SwitcherName.h"

#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <ostream>

namespace
{
constexpr const char* NotRegular = "remove it or make it a file of tokens";

// Upper-case digits are refused because TokenHash writes lower case and SameHash compares
// characters: an upper-case digest would load but never match.
bool IsHash(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// Whether two hashes are the same, looking at every byte of both.
bool SameHash(const std::string& a, const std::string& b)
{
    // A difference in length sets a bit that the later ORs cannot clear, so unequal lengths never
    // match even when the shared part is equal. The loop has no early exit.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string TokensPath(const std::string& directory)
{
    return directory + "/" + TokensFileName;
}
} // namespace

bool SameTokenName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal takes its length from a alone and would read
    // past the end of a shorter b. The casts to unsigned char keep negative char values out of
    // tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string TokenStampNow()
{
    // UTC, to agree with the literal Z in the format.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string TokenHash(std::string_view secret)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The empty result is not 64 characters long, so it equals no hash that IsHash let in, and
    // Identify skips an empty admin hash.
    if (EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {}; // matches nothing
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "af", and the 32 bytes of a SHA-256 become 64
        // characters.
        hex += Digits[digest[i] >> 4];
        hex += Digits[digest[i] & 0xF];
    }
    return hex;
}

bool ParseTokenDevices(const std::string& text, std::vector<std::string>& devices)
{
    // An empty text succeeds with an empty list, which means every switcher. Names are taken
    // exactly between commas, with no trimming, and repeats are dropped: "a,b,a" gives a and b. On
    // false the list may already hold the names before the bad one, so the caller must discard it.
    devices.clear();
    if (text.empty())
        return true;
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        const std::string name = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!IsSwitcherName(name))
            return false;
        if (std::find(devices.begin(), devices.end(), name) == devices.end())
            devices.push_back(name);
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

bool IsTokenName(std::string_view name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

Result<std::vector<NamedToken>> LoadNamedTokens(const std::string& directory)
{
    std::vector<NamedToken> tokens;
    const std::string path = TokensPath(directory);
    const Result<std::string> content = ReadOwnerOnlyFile(path, NotRegular);
    if (!content) {
        // No file is the normal state before the first named token is saved, so it gives an empty
        // list and not a failure.
        if (content.Why().kind == FailureKind::NotFound)
            return tokens;
        return content.Why();
    }
    CSimpleIniA ini;
    ini.SetUnicode(false);
    if (ini.LoadData(*content) < 0)
        return Failure{FailureKind::Failed, path + " is not an INI file"};
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    // Puts the sections back in the order of the file, so that loading and then saving does not
    // reorder the tokens.
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& section : sections) {
        NamedToken token;
        token.name = section.pItem;
        const char* role = ini.GetValue(section.pItem, "role", "");
        token.hash = ini.GetValue(section.pItem, "sha256", "");
        token.created = ini.GetValue(section.pItem, "created", "");
        const std::optional<Role> known = RoleNamed(role);
        // The name "admin" is refused in any case, so no section can pass for the server's own
        // token. ParseTokenDevices also fills token.devices, and runs last, once the other checks
        // have passed.
        if (!IsTokenName(token.name) || SameTokenName(token.name, AdminTokenName) || !known || !IsHash(token.hash) ||
            !ParseTokenDevices(ini.GetValue(section.pItem, "devices", ""), token.devices))
            return Failure{FailureKind::Failed,
                           path + ": [" + token.name +
                               "] is not a token (a name of 1 to 64 of A-Z a-z 0-9 . _ -, not \"admin\"; role viewer, "
                               "operator or admin; sha256 of 64 hexadecimal characters; devices, if any, switchers' "
                               "names by commas)"};
        token.role = *known;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

Outcome SaveNamedTokens(const std::string& directory, const std::vector<NamedToken>& tokens)
{
    std::string text = "; the tokens of panelmark-server: names, roles and the SHA-256 of each secret\n";
    for (const NamedToken& token : tokens) {
        text += "\n[" + token.name + "]\nrole = " + RoleName(token.role) + "\nsha256 = " + token.hash +
                "\ncreated = " + token.created + "\n";
        // The key is left out for an unlimited token; loading then reads it as empty, which gives
        // the empty list again.
        if (!token.devices.empty()) {
            std::string devices;
            for (const std::string& device : token.devices)
                devices += (devices.empty() ? "" : ",") + device;
            text += "devices = " + devices + "\n";
        }
    }
    AtomicWriteOptions options;
    // ReadOwnerOnlyFile refuses a file open to the group or others, so a wider mode would make the
    // next load fail.
    options.mode = 0600;
    options.createDirectory = true;
    std::string error;
    if (!WriteFileAtomically(TokensPath(directory), text, error, options))
        return Failure{FailureKind::Failed, TokensPath(directory) + ": " + error};
    return {};
}

// An empty secret is not hashed: its digest would be a valid hash, and a caller presenting an
// empty secret would then be identified as admin.
TokenRegistry::TokenRegistry(std::string adminSecret, std::string directory)
    : adminHash_(adminSecret.empty() ? std::string() : TokenHash(adminSecret)), directory_(std::move(directory))
{
}

Outcome TokenRegistry::Load()
{
    std::lock_guard lock(mutex_);
    FileStamp stamp;
    // The stamp is taken before the content is read. If the file changes in between, the older
    // stamp is kept and the next Identify reads the file again; the other order could hide that
    // change.
    const bool exists = StampOf(TokensPath(directory_), stamp);
    Result<std::vector<NamedToken>> loaded = LoadNamedTokens(directory_);
    if (!loaded) {
        tokens_.clear();
        return loaded.Why();
    }
    tokens_ = std::move(*loaded);
    stamp_ = exists ? std::optional(stamp) : std::nullopt;
    return {};
}

void TokenRegistry::ReloadIfChanged()
{
    // Identify calls this with mutex_ held, as it replaces tokens_ and stamp_.
    FileStamp stamp;
    const bool exists = StampOf(TokensPath(directory_), stamp);
    const std::optional<FileStamp> now = exists ? std::optional(stamp) : std::nullopt;
    if (now == stamp_)
        return;
    // Kept even when the load below fails, so a refused file is not parsed again at each request,
    // only once its stamp changes.
    stamp_ = now;
    // A file that is refused takes every named token with it: none is
    // trusted until the file is right again.
    Result<std::vector<NamedToken>> loaded = LoadNamedTokens(directory_);
    tokens_ = loaded ? std::move(*loaded) : std::vector<NamedToken>{};
}

std::optional<Identity> TokenRegistry::Identify(std::string_view secret)
{
    // Hashed before the lock is taken, so requests do not wait for each other's hashing.
    const std::string hash = TokenHash(secret);
    std::lock_guard lock(mutex_);
    ReloadIfChanged();
    std::optional<Identity> found;
    if (!adminHash_.empty() && SameHash(hash, adminHash_))
        found = Identity{AdminTokenName, Role::Admin};
    // SameHash stands before the test of found so that it runs for the remaining tokens even after
    // a match. The first match wins, and the admin hash was tried before these.
    for (const NamedToken& token : tokens_)
        if (SameHash(hash, token.hash) && !found)
            found = Identity{token.name, token.role, token.devices};
    return found;
}
