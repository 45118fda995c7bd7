/*
 * Manages the named tokens of the HTTP interface and shows the page address that carries the
 * server's own token. RunTokenCommand parses the arguments, selects the configuration directory
 * and hands over to one function per subcommand. Adding and revoking load the whole token list,
 * change it in memory and save it whole; the server's own token is kept apart in its own file and
 * is never part of that list. Secrets and listings go to standard output, while errors and remarks
 * go to the error stream, so a script can capture the result alone. Unlike the device command,
 * nothing here signals the running server.
 */
#include "server/TokenCommand.h"

#include "platform/HelpFormat.h"
#include "platform/Instance.h"
#include "platform/Profile.h"
#include "server/PageAddress.h"
#include "server/ServerOptions.h"
#include "server/access/AccessToken.h"
#include "server/access/TokenStore.h"
#include "server/events/SwitcherName.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <ostream>

namespace
{
// The failure said, and its exit code.
int Refuse(std::ostream& err, const Failure& failure)
{
    err << ServerName << ": " << failure.reason << '\n';
    return ExitCodeOf(failure.kind);
}

// Makes the secret only after every check has passed, and prints it only after the list is saved,
// so no secret is handed out that was not stored.
int AddToken(const std::string& directory, const std::string& name, Role role, const std::vector<std::string>& devices,
             std::ostream& out, std::ostream& err)
{
    Result<std::vector<NamedToken>> loaded = LoadNamedTokens(directory);
    if (!loaded)
        return Refuse(err, loaded.Why());
    std::vector<NamedToken>& tokens = *loaded;
    // The reserved name is compared without regard to case, so "Admin" is refused as well.
    // Otherwise a named token could be mistaken for the server's own in the listing, and
    // RevokeToken would refuse to remove it.
    if (!IsTokenName(name) || SameTokenName(name, AdminTokenName)) {
        err << ServerName << ": token add: \"" << name
            << "\" cannot name a token: 1 to 64 of A-Z a-z 0-9 . _ - (\"admin\" is the server's own token)\n";
        return ServerExitBadUsage;
    }
    if (std::any_of(tokens.begin(), tokens.end(), [&](const NamedToken& t) { return SameTokenName(t.name, name); })) {
        err << ServerName << ": token add: there is a token \"" << name
            << "\" already (names are told apart regardless of case; revoke it first)\n";
        return ServerExitFailure;
    }
    // Only the form of the name is checked, not whether server.ini has such a switcher, so a token
    // can be made before its switcher is added.
    for (const std::string& device : devices)
        if (!IsSwitcherName(device)) {
            err << ServerName << ": token add: --device \"" << device
                << "\" is not the name of a switcher: 1 to 32 letters, digits, '-' or '_'\n";
            return ServerExitBadUsage;
        }
    const Result<std::string> secret = MakeTokenSecret();
    if (!secret)
        return Refuse(err, secret.Why());
    // The list gets the hash, not the secret: a lost secret cannot be read back, only replaced by
    // a new token.
    NamedToken token{name, role, TokenHash(*secret), TokenStampNow(), {}};
    // Repeated devices are kept once, in the order first given: a, b, a becomes a, b. An empty
    // list means that the token reaches every switcher.
    for (const std::string& device : devices)
        if (std::find(token.devices.begin(), token.devices.end(), device) == token.devices.end())
            token.devices.push_back(device);
    tokens.push_back(std::move(token));
    if (const Outcome saved = SaveNamedTokens(directory, tokens); !saved)
        return Refuse(err, saved.Why());
    // The secret stands alone on its line, and std::endl flushes it before the remark on the error
    // stream follows.
    out << *secret << std::endl;
    // The devices are read from tokens.back() because `token` was moved into the list and no
    // longer holds them.
    err << ServerName << ": token \"" << name << "\" (" << RoleName(role)
        << (devices.empty() ? "" : ", only for " + Identity{name, role, tokens.back().devices}.DevicesText())
        << ") added; its secret is shown this once (only its hash is kept)\n";
    return 0;
}

int ListTokens(const std::string& directory, std::ostream& out, std::ostream& err)
{
    Result<std::vector<NamedToken>> loaded = LoadNamedTokens(directory);
    if (!loaded)
        return Refuse(err, loaded.Why());
    std::vector<NamedToken>& tokens = *loaded;
    // The server's own token is not in the loaded list, so it gets a line of its own, with its
    // file's name in place of a creation time. A successful listing is therefore never empty.
    out << "admin\tadmin\t(" << TokenFileName << ")\n";
    // The fourth column appears only for tokens limited to certain switchers; a line with three
    // columns means no limit.
    for (const NamedToken& token : tokens)
        out << token.name << '\t' << RoleName(token.role) << '\t' << token.created
            << (token.devices.empty() ? "" : "\t" + Identity{token.name, token.role, token.devices}.DevicesText())
            << '\n';
    return 0;
}

int RevokeToken(const std::string& directory, const std::string& name, std::ostream& out, std::ostream& err)
{
    Result<std::vector<NamedToken>> loaded = LoadNamedTokens(directory);
    if (!loaded)
        return Refuse(err, loaded.Why());
    std::vector<NamedToken>& tokens = *loaded;
    // Tested before the search, which could only answer that there is no such token, since the own
    // token lives in another file.
    if (SameTokenName(name, AdminTokenName)) {
        err << ServerName << ": token revoke: \"admin\" is the server's own token: replace " << TokenFileName
            << " (remove it, and the next start makes a new one)\n";
        return ServerExitFailure;
    }
    // Case is ignored as in AddToken, so revoking "DESK" removes "desk". AddToken refuses names
    // that differ only in case, so the first match is enough.
    const auto found =
        std::find_if(tokens.begin(), tokens.end(), [&](const NamedToken& t) { return SameTokenName(t.name, name); });
    if (found == tokens.end()) {
        err << ServerName << ": token revoke: there is no token \"" << name << "\"\n";
        return ServerExitFailure;
    }
    tokens.erase(found);
    if (const Outcome saved = SaveNamedTokens(directory, tokens); !saved)
        return Refuse(err, saved.Why());
    out << ServerName << ": token \"" << name << "\" revoked\n";
    return 0;
}
} // namespace

namespace
{
// The same directory, however each was written.
bool SameDirectory(const std::string& a, const std::string& b)
{
    // With a null buffer realpath() allocates the result, which has to be freed here. It gives
    // null for a path that does not resolve, and then the directories count as different; free()
    // accepts that null.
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
    const Result<ServerToken> own = LoadOrMakeToken(directory);
    if (!own) {
        err << ServerName << ": token show: " << own.Why().reason << '\n';
        return ServerExitFailure;
    }
    const std::string& token = own->secret;
    std::string why;
    // A token made just now is in no file, so an address printed with it would not open the page
    // of a server that later makes its own.
    if (own->made) { // nothing is written here: the server makes its token at its first start
        err << ServerName << ": token show: " << path
            << " does not exist yet; the server makes it at its first start\n";
        return ServerExitFailure;
    }
    // The running server's page comes first because its command line may override the Listen that
    // server.ini gives. An empty page, another program or another directory leads to the settings
    // below.
    if (const std::optional<LockHolder> holder = InstanceLock::Holder(); holder && holder->program == ServerProgram &&
                                                                         !holder->page.empty() &&
                                                                         SameDirectory(holder->config, directory)) {
        // The token goes after '#', the part of an address that browsers do not send with a
        // request.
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
    // One listen address can give several pages, each on its own line. Whether a certificate is
    // set is passed along because it decides between HTTPS and plain HTTP.
    for (const std::string& page : PageAddressesOf(address, port, !options.tlsCert.empty(), token))
        out << page << '\n';
    return 0;
}
} // namespace

int RunTokenCommand(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    if (argc < 2 || std::string(argv[1]) != "token")
        return -1;
    CLI::App app{"panelmark-server token: the named tokens of the HTTP interface and their roles (viewer, operator, "
                 "admin), also while the server runs"};
    app.name(std::string(ServerName) + " token");
    UseCleanHelp(app);
    app.footer("Exit codes: 0 done; 1 tokens.ini could not be read or written, or the token is there already "
               "(add), not there or the server's own (revoke), or server-token cannot be read (show); 2 bad usage, "
               "a name that cannot name a token, or a bad server.ini (show).");
    app.require_subcommand(1);
    std::string configDir, name, role;
    std::vector<std::string> devices;
    const std::string configHelp =
        "where " + std::string(TokensFileName) + " and " + TokenFileName + " are (default: " PANELMARK_CONFIG_DIR ")";
    CLI::App* add = app.add_subcommand("add", "makes a token, prints its secret once on standard output");
    add->add_option("NAME", name, "the token's name: 1 to 64 of A-Z a-z 0-9 . _ -")->required();
    // The list must hold only names that RoleNamed() knows, since its result is used without a
    // test after parsing.
    add->add_option("--role", role, "what the token may do: viewer, operator or admin (required)")
        ->type_name("ROLE")
        ->required()
        ->check(CLI::IsMember({"viewer", "operator", "admin"}));
    add->add_option("--device", devices,
                    "a switcher the token may reach, by its name (again for each further one; none: every switcher)")
        ->type_name("NAME");
    CLI::App* list = app.add_subcommand(
        "list", "prints each token's name, role and when it was made (and the switchers it may reach, when limited)");
    CLI::App* revoke = app.add_subcommand("revoke", "removes a token: it is refused from the next request");
    revoke->add_option("NAME", name, "the token's name")->required();
    CLI::App* show = app.add_subcommand(
        "show", "prints the page's address with the server's own token (admin), for whoever may read " +
                    std::string(TokenFileName) + "; the server itself never prints it where others read it");
    for (CLI::App* command : {add, list, revoke, show})
        command->add_option("--config-dir", configDir, configHelp)->type_name("DIR");
    try {
        app.parse(argc - 1, argv + 1);
    } catch (const CLI::ParseError& e) {
        // Asking for help also ends up here and returns 0; any other parse error becomes the code
        // for bad usage.
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? 0 : ServerExitBadUsage;
    }
    // An empty `configDir`, when the option is not given, stands for the default directory that
    // the help text names.
    ScopedProfileDirectory config(configDir);
    const std::string directory = ProfileDirectory();
    // The dereference relies on the parser having required --role and limited it to the three
    // names.
    if (add->parsed())
        return AddToken(directory, name, *RoleNamed(role), devices, out, err);
    if (list->parsed())
        return ListTokens(directory, out, err);
    if (show->parsed())
        return ShowToken(directory, out, err);
    return RevokeToken(directory, name, out, err);
}
