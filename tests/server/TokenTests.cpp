// The access token file and the bearer header.
#include "ServerFixture.h"
#include "server/PageAddress.h"
#include "server/access/AccessToken.h"
#include "server/access/TokenStore.h"
#include "support/Has.h"
#include "support/Succeeded.h"
#include "support/TestPorts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

namespace
{
// Checks how the server makes, keeps and reads its access tokens, and which page addresses it
// names. The file tests call the loaders on temporary directories, where the outcome rests on a
// file's content and its permission bits together, so a case sets both before loading. The fixture
// tests start real servers one after another on the same port, each released before the next, to
// show that the token lives in the file and not in the process. ModeOf serves the first test; the
// others set modes themselves and look for them in the failure's reason.
mode_t ModeOf(const std::string& path)
{
    struct stat st {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
    // regular file's 0100600 compares equal to 0600.
    return st.st_mode & 07777;
}

TEST(Token, MadeOnceForItsOwnerAndReused)
{
    TempDir dir;
    const std::string config = dir.File("config");
    const Result<ServerToken> made = LoadOrCreateToken(config);
    ASSERT_TRUE(Succeeded(made));
    EXPECT_TRUE(made->made);
    const std::string& token = made->secret;
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ModeOf(config + "/server-token"), 0600u);
    EXPECT_EQ(TempDir::ReadFile(config + "/server-token"), token + "\n");

    // The second load finds the file the first one wrote, so it must return the same secret with
    // made false.
    const Result<ServerToken> again = LoadOrCreateToken(config);
    ASSERT_TRUE(Succeeded(again));
    EXPECT_FALSE(again->made);
    EXPECT_EQ(again->secret, token);

    TempDir other;
    const Result<ServerToken> second = LoadOrCreateToken(other.Path());
    ASSERT_TRUE(Succeeded(second));
    EXPECT_NE(second->secret, token);
}

TEST(Token, ABadFileIsRefusedNotReplaced)
{
    struct Case {
        std::string content;
        mode_t mode;
        const char* says;
    };
    const std::string good(64, 'a');
    // The first two rows hold a good token and fail on their mode alone. The others have mode 0600
    // and bad content: 63 characters, 65, none, then 64 that are not hex digits.
    const std::vector<Case> cases = {
        {good + "\n", 0640, "mode 0640"},
        {good + "\n", 0604, "mode 0604"},
        {good.substr(1) + "\n", 0600, "does not hold a token"},
        {good + "x\n", 0600, "does not hold a token"},
        {"", 0600, "does not hold a token"},
        {std::string(64, 'g'), 0600, "does not hold a token"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("server-token");
        // The mode is set after the write, so the case does not depend on the umask or on the mode
        // the file was created with.
        TempDir::WriteFile(path, c.content);
        ::chmod(path.c_str(), c.mode);
        const Result<ServerToken> token = LoadOrCreateToken(dir.Path());
        ASSERT_FALSE(token) << c.content;
        EXPECT_EQ(token.Why().kind, FailureKind::Failed);
        const std::string& why = token.Why().reason;
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_NE(why.find(path), std::string::npos) << why;
        // The content must be unchanged: replacing a bad file with a new token would lock out
        // clients that hold the old one.
        EXPECT_EQ(TempDir::ReadFile(path), c.content);
    }
}

TEST(Token, BearerHeaderAndComparison)
{
    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    EXPECT_EQ(BearerToken("bearer   abc "), "abc");
    EXPECT_EQ(BearerToken("Basic abc"), "");
    EXPECT_EQ(BearerToken("Bearer"), "");
    EXPECT_EQ(BearerToken("Bearer "), "");
    const std::string token(64, 'a');
    EXPECT_TRUE(TokenMatches(token, token));
    // One character short, one too many and a difference in the last place: comparing only a
    // common prefix would let some of these pass.
    EXPECT_FALSE(TokenMatches(token.substr(0, 63), token));
    EXPECT_FALSE(TokenMatches(token + "a", token));
    EXPECT_FALSE(TokenMatches(std::string(63, 'a') + "b", token));
    EXPECT_FALSE(TokenMatches("", token));
}

class TokenFile : public ServerTest
{
};

TEST_F(TokenFile, TheServerKeepsItsTokenAcrossStartsAndRefusesABadOne)
{
    StartDevice(TestPorts::Server.At(120));
    StartServer(TestPorts::Server.At(120));
    // A copy, because it is compared after the server it came from is gone.
    const std::string first = server->Token();
    // The token goes in the fragment, after the #, which a browser does not send in its request.
    EXPECT_EQ(server->PageAddresses(true),
              std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/#token=" + first});
    EXPECT_EQ(server->PageAddresses(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"});
    server.reset();

    StartServer(TestPorts::Server.At(120));
    EXPECT_EQ(server->Token(), first);
    server.reset();

    ::chmod(dir.File("server-token").c_str(), 0644);
    Server refused;
    std::ostringstream err;
    EXPECT_EQ(refused.Start(OptionsFor(TestPorts::Server.At(120)), err), ServerExitBadUsage);
    EXPECT_NE(err.str().find("mode 0644"), std::string::npos) << err.str();
}

} // namespace

TEST(PageAddress, AServerOnEveryAddressNamesThisHostsAddressesLoopbackFirst)
{
    EXPECT_EQ(ReachableAddresses("127.0.0.5"), std::vector<std::string>{"127.0.0.5"});
    for (const char* any : {"0.0.0.0", "::"}) {
        const std::vector<std::string> hosts = ReachableAddresses(any);
        ASSERT_FALSE(hosts.empty()) << any;
        EXPECT_TRUE(hosts.front() == "127.0.0.1" || hosts.front() == "::1") << any << ": " << hosts.front();
        for (const std::string& host : hosts) {
            EXPECT_NE(host, "0.0.0.0");
            EXPECT_NE(host, "::");
            // An in6_addr is large enough for either family; inet_pton returns 1 just for a valid
            // numeric address, so a host name would fail here.
            in6_addr parsed{};
            EXPECT_EQ(::inet_pton(host.find(':') == std::string::npos ? AF_INET : AF_INET6, host.c_str(), &parsed), 1)
                << host;
        }
    }
}

namespace
{
TEST(NamedTokens, HashAndNames)
{
    // The hash of the secret as presented, as sha256sum gives it.
    EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The longest good name has 64 characters and the last bad one below has 65, which pins the
    // limit.
    for (const char* good :
         {"wall", "a", "Desk-2.b_c", "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(IsTokenName(good)) << good;
    for (const char* bad :
         {"", "a b", "wall]", "ünder", "a/b", "01234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(IsTokenName(bad)) << bad;
}

TEST(NamedTokens, AFileThatIsNotAListOfTokensIsRefused)
{
    const std::string hash(64, 'a');
    struct Case {
        std::string content;
        mode_t mode;
        const char* says;
    };
    // The short hash has 63 digits, and the one of capital A's has the right length but the wrong
    // case. [Admin] is refused although capitals are accepted in a name such as Desk-2.b_c.
    const std::vector<Case> cases = {
        {"[wall]\nrole = viewer\nsha256 = " + hash + "\n", 0644, "mode 0644"},
        {"[wall]\nrole = owner\nsha256 = " + hash + "\n", 0600, "[wall] is not a token"},
        {"[wall]\nrole = viewer\nsha256 = " + hash.substr(1) + "\n", 0600, "[wall] is not a token"},
        {"[wall]\nrole = viewer\nsha256 = " + std::string(64, 'A') + "\n", 0600, "[wall] is not a token"},
        {"[Admin]\nrole = admin\nsha256 = " + hash + "\n", 0600, "[Admin] is not a token"},
        {"[a b]\nrole = viewer\nsha256 = " + hash + "\n", 0600, "[a b] is not a token"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TempDir::WriteFile(dir.File("tokens.ini"), c.content);
        ::chmod(dir.File("tokens.ini").c_str(), c.mode);
        const Result<std::vector<NamedToken>> tokens = LoadNamedTokens(dir.Path());
        // An assertion and not an expectation, so the test stops before Why() is asked of a result
        // that succeeded.
        ASSERT_FALSE(tokens) << c.content;
        EXPECT_TRUE(Has(tokens.Why().reason, c.says)) << tokens.Why().reason;
    }
    // No file: no tokens, and no error.
    TempDir empty;
    const Result<std::vector<NamedToken>> tokens = LoadNamedTokens(empty.Path());
    ASSERT_TRUE(Succeeded(tokens));
    EXPECT_TRUE(tokens->empty());
}
} // namespace
