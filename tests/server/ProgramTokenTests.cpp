// The token commands of panelmark-server run beside a running server: a
// token added works at once with its role, one revoked is refused from the
// next request, and the file keeps hashes, never secrets.
#include "ServerProcess.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/Terminal.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>
#include <sys/stat.h>

namespace
{
const int HttpPort = TestPorts::ServerRoles.At(10);
const int TerminalHttpPort = TestPorts::ServerRoles.At(11);
const int TerminalDevicePort = TestPorts::ServerRoles.At(12);

ChildRun Token(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {PANELMARK_SERVER_PROGRAM, "token"});
    args.insert(args.end(), {"--config-dir", dir.Path()});
    return RunChild(std::move(args));
}

TEST(ServerProgramTokens, AddListAndRevokeWhileTheServerRuns)
{
    TempDir dir;
    // No device: the server serves its page and its API all the same.
    ServerProcess server(dir, HttpPort, {"--config-dir", dir.Path(), "--state-dir", dir.Path()});
    ASSERT_TRUE(server.WaitServing()) << server.Err();

    const ChildRun added = Token(dir, {"add", "wall", "--role", "viewer"});
    ASSERT_EQ(added.code, 0) << added.err;
    const std::string secret = added.out.substr(0, added.out.find('\n'));
    ASSERT_EQ(secret.size(), 64u) << added.out;
    const ChildRun desk = Token(dir, {"add", "desk", "--role", "operator"});
    ASSERT_EQ(desk.code, 0) << desk.err;
    const std::string deskSecret = desk.out.substr(0, desk.out.find('\n'));
    EXPECT_EQ(CallApi(HttpPort, deskSecret, "PUT", "/api/v1/labels/2", R"({"text":"Desk"})").status, 200);

    EXPECT_EQ(CallApi(HttpPort, secret, "GET", "/api/v1/whoami").object,
              (nlohmann::json{{"name", "wall"}, {"role", "viewer"}}));
    EXPECT_EQ(CallApi(HttpPort, secret, "GET", "/api/v1/labels").status, 200);
    const Reply refused = CallApi(HttpPort, secret, "PUT", "/api/v1/labels/2", R"({"text":"Wall"})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.object.value("role", ""), "operator") << refused.body;

    const std::string file = TempDir::ReadFile(dir.File("tokens.ini"));
    EXPECT_FALSE(Has(file, secret)) << "the secret is kept in clear";
    struct stat st {
    };
    ASSERT_EQ(::stat(dir.File("tokens.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const ChildRun list = Token(dir, {"list"});
    EXPECT_EQ(list.code, 0) << list.err;
    for (const char* line : {"admin\tadmin", "wall\tviewer\t", "desk\toperator\t"})
        EXPECT_TRUE(Has(list.out, line)) << list.out;
    EXPECT_FALSE(Has(list.out, secret));
    EXPECT_FALSE(Has(list.out, file.substr(file.find("sha256 = ") + 9, 64))) << "list shows a hash";

    // Names are refused as they would be in the file, before anything is made.
    struct Refusal {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const std::vector<Refusal> refusals = {
        {{"add", "Wall", "--role", "admin"}, 1, "there is a token \"Wall\" already"},
        {{"add", "admin", "--role", "viewer"}, 2, "server's own token"},
        {{"add", "a b", "--role", "viewer"}, 2, "cannot name a token"},
        {{"add", std::string(65, 'n'), "--role", "viewer"}, 2, "cannot name a token"},
        {{"add", "x", "--role", "owner"}, 2, "owner not in"},
        {{"revoke", "nobody"}, 1, "there is no token \"nobody\""},
        {{"revoke", "admin"}, 1, "server's own token"},
    };
    for (const Refusal& r : refusals) {
        const ChildRun run = Token(dir, r.args);
        EXPECT_EQ(run.code, r.code) << r.args[1];
        EXPECT_TRUE(Has(run.err, r.says)) << run.err;
        EXPECT_EQ(run.out, "");
    }

    ASSERT_EQ(Token(dir, {"revoke", "wall"}).code, 0);
    EXPECT_EQ(CallApi(HttpPort, secret, "GET", "/api/v1/labels").status, 401);
    EXPECT_EQ(server.Get("/api/v1/labels").status, 200); // the server's own token is untouched

    // A file that others may read is refused: by the commands, and by the
    // server, which then takes none of its tokens.
    ASSERT_EQ(::chmod(dir.File("tokens.ini").c_str(), 0644), 0);
    const ChildRun open = Token(dir, {"list"});
    EXPECT_EQ(open.code, 1);
    EXPECT_TRUE(Has(open.err, "has mode 0644")) << open.err;
    EXPECT_EQ(Token(dir, {"add", "late", "--role", "viewer"}).out, "");
    EXPECT_EQ(CallApi(HttpPort, deskSecret, "GET", "/api/v1/labels").status, 401);
    server.Process().Signal(SIGTERM);
    EXPECT_EQ(server.Process().Wait(ServerProcess::WaitLimit), 0);

    ServerProcess again(dir, HttpPort, {"--config-dir", dir.Path(), "--state-dir", dir.Path()});
    EXPECT_EQ(again.Process().Wait(ServerProcess::WaitLimit), 2);
    EXPECT_TRUE(Has(again.Err(), "tokens.ini has mode 0644")) << again.Err();
}

// The server started by a person on a terminal (a pseudo-terminal of the
// test): what it printed there until it served, then it is stopped.
std::string ServeOnATerminal(const TempDir& dir)
{
    return RunOnATerminal({PANELMARK_SERVER_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(TerminalHttpPort),
                           "--config-dir", dir.Path(), "--state-dir", dir.Path()},
                          "serving ", ServerProcess::WaitLimit)
        .output;
}

// The admin token is a secret: the server shows it only to the person who
// started it on a terminal, at the start that made it. Every later start,
// and any start whose output is not a terminal (the service's goes to the
// journal), names the file and the command that shows it instead.
TEST(ServerProgramTokens, TheSecretIsShownOnlyAtTheFirstStartOnATerminal)
{
    TempDir dir;
    const std::string page = "http://127.0.0.1:" + std::to_string(TerminalHttpPort) + "/";
    const std::string first = ServeOnATerminal(dir);
    const std::string token = TempDir::ReadFile(dir.File("server-token")).substr(0, 64);
    ASSERT_EQ(token.size(), 64u) << first;
    EXPECT_TRUE(Has(first, "serving " + page + "#token=" + token)) << first;

    const std::string second = ServeOnATerminal(dir);
    EXPECT_TRUE(Has(second, "serving " + page + "\r\n")) << second;
    EXPECT_FALSE(Has(second, token)) << second;
    EXPECT_TRUE(Has(second, "token show --config-dir " + dir.Path() + " prints the page's address")) << second;

    // A start whose output is a file: never the secret, made or not. (With a
    // device: the server that holds it answers who it is.)
    const std::unique_ptr<DeviceSimulator> device = StartTestDevice(TerminalDevicePort);
    ASSERT_TRUE(device);
    TempDir other;
    ServerProcess piped(other, TerminalHttpPort,
                        {"--device", "127.0.0.2", "--port", std::to_string(TerminalDevicePort), "--config-dir",
                         other.Path(), "--state-dir", other.Path()});
    ASSERT_TRUE(piped.WaitServing()) << piped.Err();
    EXPECT_EQ(piped.Process().Out(), "panelmark-server: serving " + page + "\n");
    EXPECT_FALSE(Has(piped.Err(), piped.Token()));

    // Asked for, the secret goes to whoever may read the file: the running
    // server's page, or while none runs the page server.ini gives.
    ChildRun shown = Token(other, {"show"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, page + "#token=" + piped.Token() + "\n");
    piped.Process().Signal(SIGTERM);
    ASSERT_EQ(piped.Process().Wait(ServerProcess::WaitLimit), 0);
    TempDir::WriteFile(other.File("server.ini"), "[Server]\nListen = 127.0.0.1:9021\n");
    shown = Token(other, {"show"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "http://127.0.0.1:9021/#token=" + piped.Token() + "\n");
    EXPECT_TRUE(Has(shown.err, "no server of " + other.Path() + " has the device now")) << shown.err;
    // No token yet: nothing made, and said.
    TempDir empty;
    shown = Token(empty, {"show"});
    EXPECT_EQ(shown.code, 1);
    EXPECT_TRUE(Has(shown.err, "does not exist yet")) << shown.err;
    EXPECT_FALSE(std::filesystem::exists(empty.File("server-token")));
}
} // namespace
