/*
 * Keeps the server's named tokens in an INI file, carries out the commands that add, list, revoke
 * and show them, and tells which identity a request's secret belongs to. Commands and running
 * server meet only in that file: a command loads the whole list, changes it in memory and writes
 * it all back, while the registry compares the file's stamp at each lookup and loads the list
 * again when it differs. The file holds hashes, so a secret is hashed before it is compared. The
 * registry's list and stamp change under its mutex.
 */
#include "server/TokenStore.h"

#include "platform/HelpFormat.h"
#include "platform/Profile.h"
#include "server/AccessToken.h"
#include "server/Server.h"
#include "server/ServerOptions.h"

#include <CLI/CLI.hpp>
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

// Lower case only: TokenHash writes a-f and SameHash compares bytes, so a hash typed with A-F
// could never match and is refused at loading instead.
bool IsHash(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// Whether two hashes are the same, looking at every byte of both.
bool SameHash(const std::string& a, const std::string& b)
{
    // The loop stops at the shorter text, so a difference in length has to be noted here. An empty
    // text against one of 64 characters runs no turn at all, and only this 1 makes them differ.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Names are told apart regardless of case, as the file's sections are.
bool SameName(std::string_view a, std::string_view b)
{
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string TokensPath(const std::string& directory)
{
    return directory + "/" + TokensFileName;
}

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this struct, where gmtime would use a buffer shared by the threads. The text
    // made from it has 20 characters for a year of four digits, so 32 leave room.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}
} // namespace

// Gives 64 lower-case hexadecimal characters, or an empty string when the digest fails. Callers
// that compare must keep an empty hash from matching another empty one, as Identify does.
std::string TokenHash(std::string_view secret)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {}; // matches nothing
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f gives '3' (0x3f >> 4 is 3) and then 'f' (0x3f & 0xF is
        // 15).
        hex += Digits[digest[i] >> 4];
        hex += Digits[digest[i] & 0xF];
    }
    return hex;
}

// SaveNamedTokens writes the name unescaped between brackets and ListTokens puts it between tabs,
// so a bracket, a tab or a line break in a name would spoil both.
bool IsTokenName(std::string_view name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

bool LoadNamedTokens(const std::string& directory, std::vector<NamedToken>& tokens, std::string& why)
{
    tokens.clear();
    const std::string path = TokensPath(directory);
    std::string content;
    bool missing = false;
    // A missing file is the one failure that counts as success: it leaves the list empty, which is
    // how the first token can be added. Any other failure to read returns false with the reason in
    // `why`.
    if (!ReadOwnerOnlyFile(path, content, missing, why, NotRegular))
        return missing;
    CSimpleIniA ini;
    ini.SetUnicode(false);
    if (ini.LoadData(content) < 0) {
        why = path + " is not an INI file";
        return false;
    }
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    // GetAllSections does not promise the order of the file. Sorting by load order keeps `list`
    // steady and lets a saved file keep its tokens in place.
    sections.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& section : sections) {
        NamedToken token;
        token.name = section.pItem;
        // An absent key gives "" and not null, which could not be assigned to a string. An empty
        // role or hash then fails the check below, while an absent `created` is let through as
        // empty text.
        const char* role = ini.GetValue(section.pItem, "role", "");
        token.hash = ini.GetValue(section.pItem, "sha256", "");
        token.created = ini.GetValue(section.pItem, "created", "");
        const std::optional<Role> known = RoleNamed(role);
        // One bad section refuses the whole file, so that a mistyped entry is reported and not
        // silently dropped by the next save. The reserved name is refused in any case, since an
        // identity called so would look like the server's own token.
        if (!IsTokenName(token.name) || SameName(token.name, AdminTokenName) || !known || !IsHash(token.hash)) {
            why = path + ": [" + token.name +
                  "] is not a token (a name of 1 to 64 of A-Z a-z 0-9 . _ -, not \"admin\"; role viewer, operator "
                  "or admin; sha256 of 64 hexadecimal characters)";
            return false;
        }
        token.role = *known;
        tokens.push_back(std::move(token));
    }
    return true;
}

// Replaces the whole file with `tokens`, so the caller must have loaded the list first or the
// other tokens are lost. Comments put into the file by hand do not survive.
bool SaveNamedTokens(const std::string& directory, const std::vector<NamedToken>& tokens, std::string& why)
{
    std::string text = "; the tokens of panelmark-server: names, roles and the SHA-256 of each secret\n";
    for (const NamedToken& token : tokens)
        text += "\n[" + token.name + "]\nrole = " + RoleName(token.role) + "\nsha256 = " + token.hash +
                "\ncreated = " + token.created + "\n";
    AtomicWriteOptions options;
    // Owner only, because ReadOwnerOnlyFile refuses a file that grants its group or others
    // anything.
    options.mode = 0600;
    options.createDirectory = true;
    std::string error;
    if (!WriteFileAtomically(TokensPath(directory), text, error, options)) {
        why = TokensPath(directory) + ": " + error;
        return false;
    }
    return true;
}

namespace
{
// Goes from load through checks and a new secret to the save, and prints the secret last. Each
// failure returns before the file is changed or the secret shown.
int AddToken(const std::string& directory, const std::string& name, Role role, std::ostream& out, std::ostream& err)
{
    std::vector<NamedToken> tokens;
    std::string why, secret;
    if (!LoadNamedTokens(directory, tokens, why)) {
        err << ServerName << ": " << why << '\n';
        return ServerExitFailure;
    }
    // The same rule as in LoadNamedTokens: a name let through here but refused there would make
    // the whole file unreadable from the next load on.
    if (!IsTokenName(name) || SameName(name, AdminTokenName)) {
        err << ServerName << ": token add: \"" << name
            << "\" cannot name a token: 1 to 64 of A-Z a-z 0-9 . _ - (\"admin\" is the server's own token)\n";
        return ServerExitBadUsage;
    }
    // With [Desk] in the file, "desk" is refused as well: the INI reader ignores case and would
    // merge the two sections into one.
    if (std::any_of(tokens.begin(), tokens.end(), [&](const NamedToken& t) { return SameName(t.name, name); })) {
        err << ServerName << ": token add: there is a token \"" << name
            << "\" already (names are told apart regardless of case; revoke it first)\n";
        return ServerExitFailure;
    }
    if (!MakeTokenSecret(secret, why)) {
        err << ServerName << ": " << why << '\n';
        return ServerExitFailure;
    }
    // Only the hash enters the list; the secret itself stays in the local variable and is gone
    // when this method returns.
    tokens.push_back({name, role, TokenHash(secret), UtcNow()});
    if (!SaveNamedTokens(directory, tokens, why)) {
        err << ServerName << ": " << why << '\n';
        return ServerExitFailure;
    }
    // Printed after the save, so a secret that is shown is one the file knows. It goes alone to
    // `out` and the message to `err`, so a script can capture the secret by itself.
    out << secret << std::endl;
    err << ServerName << ": token \"" << name << "\" (" << RoleName(role)
        << ") added; its secret is shown this once (only its hash is kept)\n";
    return 0;
}

int ListTokens(const std::string& directory, std::ostream& out, std::ostream& err)
{
    std::vector<NamedToken> tokens;
    std::string why;
    if (!LoadNamedTokens(directory, tokens, why)) {
        err << ServerName << ": " << why << '\n';
        return ServerExitFailure;
    }
    // The server's own token is not in the list loaded above, so its row is written by hand, with
    // the name of its file where the others have their time of creation.
    out << "admin\tadmin\t(" << TokenFileName << ")\n";
    for (const NamedToken& token : tokens)
        out << token.name << '\t' << RoleName(token.role) << '\t' << token.created << '\n';
    return 0;
}

int RevokeToken(const std::string& directory, const std::string& name, std::ostream& out, std::ostream& err)
{
    std::vector<NamedToken> tokens;
    std::string why;
    if (!LoadNamedTokens(directory, tokens, why)) {
        err << ServerName << ": " << why << '\n';
        return ServerExitFailure;
    }
    // The server's own token is never in the list, so without this the search below would claim
    // that there is no such token.
    if (SameName(name, AdminTokenName)) {
        err << ServerName << ": token revoke: \"admin\" is the server's own token: replace " << TokenFileName
            << " (remove it, and the next start makes a new one)\n";
        return ServerExitFailure;
    }
    const auto found =
        std::find_if(tokens.begin(), tokens.end(), [&](const NamedToken& t) { return SameName(t.name, name); });
    if (found == tokens.end()) {
        err << ServerName << ": token revoke: there is no token \"" << name << "\"\n";
        return ServerExitFailure;
    }
    tokens.erase(found);
    // A running server needs no signal: the write changes the file's stamp, and the next Identify
    // loads the shorter list.
    if (!SaveNamedTokens(directory, tokens, why)) {
        err << ServerName << ": " << why << '\n';
        return ServerExitFailure;
    }
    out << ServerName << ": token \"" << name << "\" revoked\n";
    return 0;
}
} // namespace

namespace
{
// The same directory, however each was written.
bool SameDirectory(const std::string& a, const std::string& b)
{
    // With a null buffer realpath allocates the result, hence the calls to free, which accept null
    // too. It resolves links and ".." and gives null for a path that does not exist, so two equal
    // spellings of a missing directory are not the same here.
    char* realA = ::realpath(a.c_str(), nullptr);
    char* realB = ::realpath(b.c_str(), nullptr);
    const bool same = realA && realB && std::string(realA) == realB;
    std::free(realA);
    std::free(realB);
    return same;
}

// The page's address with the server's own token, for the one who may read
// its file: the running server's page when the server of this directory
// runs, else the page server.ini gives.
int ShowToken(const std::string& directory, std::ostream& out, std::ostream& err)
{
    const std::string path = directory + "/" + TokenFileName;
    std::string token, why;
    bool made = false;
    if (!LoadOrMakeToken(directory, token, made, why)) {
        err << ServerName << ": token show: " << why << '\n';
        return ServerExitFailure;
    }
    // LoadOrMakeToken has then made a secret in memory only; printing it would give an address
    // that no server accepts.
    if (made) { // nothing is written here: the server makes its token at its first start
        err << ServerName << ": token show: " << path
            << " does not exist yet; the server makes it at its first start\n";
        return ServerExitFailure;
    }
    // All conditions are needed: the lock may be held by another program, by a server without a
    // page, or by one of another directory, whose token would be a different one.
    if (const std::optional<LockHolder> holder = InstanceLock::Holder(); holder && holder->program == ServerProgram &&
                                                                         !holder->page.empty() &&
                                                                         SameDirectory(holder->config, directory)) {
        // The token follows "#" because a browser keeps that part of an address to itself and does
        // not send it with the request.
        out << holder->page << "#token=" << token << '\n';
        return 0;
    }
    ServerOptions options;
    if (!ReadServerSettings(directory, options, err))
        return ServerExitBadUsage;
    std::string address;
    int port = 0;
    if (!ParseListenAddress(options.listen, address, port, why)) {
        err << ServerName << ": token show: Listen of " << ServerIniName << ": " << why << '\n';
        return ServerExitBadUsage;
    }
    // A server that runs without a device holds no lock to be found by.
    err << ServerName << ": token show: no server of " << directory << " has the device now; the page as "
        << ServerIniName << " sets it:\n";
    // The note above goes to `err` and the addresses to `out`, so the output holds nothing but
    // addresses. A certificate in the settings is what marks the page as one served over TLS.
    for (const std::string& page : PageAddressesOf(address, port, !options.tlsCert.empty(), token))
        out << page << '\n';
    return 0;
}
} // namespace

int RunTokenCommand(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    // Returning -1 before anything is parsed or printed lets the caller treat the arguments as its
    // own.
    if (argc < 2 || std::string(argv[1]) != "token")
        return -1;
    CLI::App app{"panelmark-server token: the named tokens of the HTTP interface and their roles (viewer, operator, "
                 "admin), also while the server runs"};
    app.name(std::string(ServerName) + " token");
    UseCleanHelp(app);
    app.footer("Exit codes: 0 done; 1 tokens.ini could not be read or written, or the token is there already "
               "(add), not there or the server's own (revoke), or server-token cannot be read (show); 2 bad usage, "
               "a name that cannot name a token, or a bad server.ini (show).");
    // Exactly one command is parsed, so the commands can share `name` and `configDir` below
    // without one overwriting the other's value.
    app.require_subcommand(1);
    std::string configDir, name, role;
    const std::string configHelp =
        "where " + std::string(TokensFileName) + " and " + TokenFileName + " are (default: " PANELMARK_CONFIG_DIR ")";
    CLI::App* add = app.add_subcommand("add", "makes a token, prints its secret once on standard output");
    add->add_option("NAME", name, "the token's name: 1 to 64 of A-Z a-z 0-9 . _ -")->required();
    add->add_option("--role", role, "what the token may do: viewer, operator or admin (required)")
        ->type_name("ROLE")
        ->required()
        ->check(CLI::IsMember({"viewer", "operator", "admin"}));
    CLI::App* list = app.add_subcommand("list", "prints each token's name, role and when it was made");
    CLI::App* revoke = app.add_subcommand("revoke", "removes a token: it is refused from the next request");
    revoke->add_option("NAME", name, "the token's name")->required();
    CLI::App* show = app.add_subcommand(
        "show", "prints the page's address with the server's own token (admin), for whoever may read " +
                    std::string(TokenFileName) + "; the server itself never prints it where others read it");
    for (CLI::App* command : {add, list, revoke, show})
        command->add_option("--config-dir", configDir, configHelp)->type_name("DIR");
    try {
        // Shifted by one so that "token" stands where the parser expects the program's name: of
        // "panelmark-server token add x" it reads "add x".
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        // A request for help arrives as an exception too, with exit code 0. The parser's other
        // codes are all turned into the one for bad usage.
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? 0 : ServerExitBadUsage;
    }
    // Has to come after parsing, which fills `configDir`, and before ProfileDirectory is asked. It
    // is a named object so that it lasts until the command is done.
    ScopedProfileDirectory config(configDir);
    const std::string directory = ProfileDirectory();
    // The unchecked * relies on IsMember above, which has let only the three role names through.
    if (add->parsed())
        return AddToken(directory, name, *RoleNamed(role), out, err);
    if (list->parsed())
        return ListTokens(directory, out, err);
    if (show->parsed())
        return ShowToken(directory, out, err);
    // One command is required and the other three are ruled out, so this is revoke.
    return RevokeToken(directory, name, out, err);
}

// Keeps the hash and not the secret. An empty secret is left unhashed, because its hash would make
// an empty secret in a request the admin's.
TokenRegistry::TokenRegistry(std::string adminSecret, std::string directory)
    : adminHash_(adminSecret.empty() ? std::string() : TokenHash(adminSecret)), directory_(std::move(directory))
{
}

bool TokenRegistry::Load(std::string& why)
{
    std::lock_guard lock(mutex_);
    FileStamp stamp;
    // The stamp is taken before the file is read. If the file changes in between, the old stamp
    // differs at the next lookup and the file is read again; the other way round, old tokens could
    // stay under a new stamp.
    const bool exists = StampOf(TokensPath(directory_), stamp);
    if (!LoadNamedTokens(directory_, tokens_, why))
        return false;
    stamp_ = exists ? std::optional(stamp) : std::nullopt;
    return true;
}

// Expects mutex_ to be held, as Identify does, and must not lock it again itself: a std::mutex
// cannot be taken twice by one thread.
void TokenRegistry::ReloadIfChanged()
{
    FileStamp stamp;
    const bool exists = StampOf(TokensPath(directory_), stamp);
    // A missing file is nullopt, so deleting the file or creating it counts as a change like any
    // edit.
    const std::optional<FileStamp> now = exists ? std::optional(stamp) : std::nullopt;
    if (now == stamp_)
        return;
    // Set before loading, so that a refused file is read once and not again at every request until
    // it changes.
    stamp_ = now;
    // A file that is refused takes every named token with it: none is
    // trusted until the file is right again.
    std::string why;
    // Loading stops at the first bad section with the earlier ones already in the list, hence the
    // clear.
    if (!LoadNamedTokens(directory_, tokens_, why))
        tokens_.clear();
}

std::optional<Identity> TokenRegistry::Identify(std::string_view secret)
{
    // Hashed before the lock is taken, so that requests wait for each other only during the
    // comparison.
    const std::string hash = TokenHash(secret);
    std::lock_guard lock(mutex_);
    ReloadIfChanged();
    std::optional<Identity> found;
    // SameHash finds two empty strings equal, and a failed digest is empty, so a server without an
    // admin hash must not get as far as comparing.
    if (!adminHash_.empty() && SameHash(hash, adminHash_))
        found = Identity{AdminTokenName, Role::Admin};
    // Goes through all tokens even after a match, with the comparison ahead of !found, so the time
    // taken does not tell which one matched. The first match is kept, and the admin's comes before
    // the named ones.
    for (const NamedToken& token : tokens_)
        if (SameHash(hash, token.hash) && !found)
            found = Identity{token.name, token.role};
    return found;
}
