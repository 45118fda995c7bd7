// panelmark-server over HTTPS: a certificate made by the test, a client that
// trusts it, and the clients that speak something else to its port.
#include "ServerProcess.h"
#include "TestCertificates.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/RawHttp.h"
#include "support/TempDir.h"
#include "support/Terminal.h"
#include "support/TestPorts.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace
{
using namespace std::chrono_literals;

// A client that trusts only `authority` (a PEM file).
std::unique_ptr<httplib::SSLClient> TrustingClient(int port, const std::string& authority, const std::string& token)
{
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(authority.c_str());
    client->enable_server_certificate_verification(true);
    client->set_bearer_token_auth(token.c_str());
    client->set_connection_timeout(10s);
    client->set_read_timeout(20s);
    return client;
}

// The value of a line "name value" of /metrics, or -1.
double Metric(const std::string& metrics, const std::string& name)
{
    const size_t at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + name.size() + 2));
}

// A configuration and a state directory in `dir`.
std::vector<std::string> Directories(const TempDir& dir)
{
    std::filesystem::create_directories(dir.File("config"));
    std::filesystem::create_directories(dir.File("state"));
    return {"--config-dir", dir.File("config"), "--state-dir", dir.File("state")};
}

TEST(ServerTls, ServesTheLabelsOverHttpsAndTurnsOtherClientsAway)
{
    const int port = TestPorts::ServerTls.At(0);
    TempDir dir;
    const std::vector<std::string> args = Directories(dir);
    const TestCertificate cert = MakeCertificate(dir, "server");
    const TestCertificate stranger = MakeCertificate(dir, "stranger");
    ASSERT_FALSE(cert.certificate.empty());
    // The files come from server.ini, as an installed server has them.
    TempDir::WriteFile(dir.File("config/server.ini"),
                       "[Server]\nTlsCert = " + cert.certificate + "\nTlsKey = " + cert.key + "\n");
    ServerProcess server(dir, port, args);
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    EXPECT_TRUE(Has(server.Process().Out(), "serving https://127.0.0.1:" + std::to_string(port) + "/\n"))
        << server.Process().Out();

    const auto client = TrustingClient(port, cert.certificate, server.Token());
    const httplib::Result labels = client->Get("/api/v1/labels");
    ASSERT_TRUE(labels) << httplib::to_string(labels.error());
    EXPECT_EQ(labels->status, 200);
    EXPECT_EQ(nlohmann::json::parse(labels->body)["labels"].size(), 99u);
    // A client that trusts another authority stops at the handshake.
    const httplib::Result untrusted = TrustingClient(port, stranger.certificate, server.Token())->Get("/livez");
    EXPECT_EQ(untrusted.error(), httplib::Error::SSLServerVerification);

    // Plain HTTP: a plain answer that says where to go, and the close.
    RawHttpConnection plain(port);
    ASSERT_TRUE(plain.Send(RawRequest("GET", "/api/v1/labels", server.Token())));
    const RawHttpConnection::Answer answer = plain.Read(20s);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(Has(answer.body, "https://127.0.0.1:" + std::to_string(port) + "/")) << answer.body;
    EXPECT_TRUE(plain.WaitClosed(20s));
    // Neither HTTP nor TLS: closed.
    RawHttpConnection noise(port);
    ASSERT_TRUE(noise.Send("\x01\x02 hello\r\n\r\n"));
    EXPECT_TRUE(noise.WaitClosed(20s));
    // A handshake begun and never finished: closed when the first request's
    // time is out.
    RawHttpConnection stalled(port);
    ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x00\x80\x01", 6)));
    EXPECT_TRUE(stalled.WaitClosed(20s));

    // The next client is served, and no connection is left behind.
    std::string metrics;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const httplib::Result got = client->Get("/metrics");
            metrics = got ? got->body : "";
            return Metric(metrics, "panelmark_http_connections") == 1;
        },
        20s))
        << metrics;
    EXPECT_EQ(Metric(metrics, "panelmark_http_connections_closed_total{reason=\"head-timeout\"}"), 1) << metrics;
    EXPECT_EQ(Metric(metrics, "panelmark_http_connections_closed_total{reason=\"refused-head\"}"), 1) << metrics;

    server.Process().Signal(SIGTERM);
    EXPECT_EQ(server.Process().Wait(20s), 0) << server.Err();
}

TEST(ServerTls, RefusesAHalfPairOrFilesItCannotUse)
{
    TempDir dir;
    const std::vector<std::string> directories = Directories(dir);
    const TestCertificate a = MakeCertificate(dir, "a");
    const TestCertificate b = MakeCertificate(dir, "b");
    const std::string missing = dir.File("missing.crt");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"--tls-cert", a.certificate}, 2, {"--tls-cert and --tls-key", "both"}},
        {{"--tls-key", a.key}, 2, {"--tls-cert and --tls-key", "both"}},
        {{"--tls-cert", missing, "--tls-key", a.key}, 1, {"--tls-cert", missing, "No such file"}},
        {{"--tls-cert", a.certificate, "--tls-key", b.key}, 1, {"--tls-key", b.key, "not the key", a.certificate}},
        {{"--tls-cert", a.key, "--tls-key", a.key}, 1, {"--tls-cert", a.key, "no usable certificate"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {PANELMARK_SERVER_PROGRAM, "--listen",
                                         "127.0.0.1:" + std::to_string(TestPorts::ServerTls.At(1))};
        args.insert(args.end(), directories.begin(), directories.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = RunChild(args);
        EXPECT_EQ(run.code, c.code) << c.args[1] << ": " << run.err;
        for (const std::string& part : c.said)
            EXPECT_TRUE(Has(run.err, part)) << part << " not in: " << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("config/server-token"))) << "a start that failed made a token";
    }
}

// An encrypted key never makes the server ask on its terminal (under the
// service it would wait for ever): refused with what to do, or opened with
// the pass phrase of a file that only its owner may read.
TEST(ServerTls, AnEncryptedKeyIsOpenedFromItsPassphraseFileOrRefusedWithoutAPrompt)
{
    TempDir dir;
    const std::vector<std::string> directories = Directories(dir);
    const TestCertificate cert = MakeCertificate(dir, "server", "stage door");
    const std::string right = dir.File("passphrase"), wrong = dir.File("wrong"), open = dir.File("open");
    TempDir::WriteFile(right, "stage door\n");
    TempDir::WriteFile(wrong, "back door\n");
    TempDir::WriteFile(open, "stage door\n");
    ::chmod(right.c_str(), 0600);
    ::chmod(wrong.c_str(), 0600);
    ::chmod(open.c_str(), 0644);
    const int port = TestPorts::ServerTls.At(6);
    const auto start = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {PANELMARK_SERVER_PROGRAM,
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--tls-cert",
                                         cert.certificate,
                                         "--tls-key",
                                         cert.key};
        args.insert(args.end(), directories.begin(), directories.end());
        args.insert(args.end(), more.begin(), more.end());
        return RunOnATerminal(args, "serving ", 20s);
    };
    struct Case {
        std::vector<std::string> more;
        int code;
        std::vector<std::string> said;
    };
    const Case refused[] = {
        {{}, 1, {cert.key + " is encrypted", "asks nobody for its pass phrase", "--tls-key-passphrase-file"}},
        {{"--tls-key-passphrase-file", wrong}, 1, {cert.key + " is encrypted", "does not open it"}},
        {{"--tls-key-passphrase-file", open}, 2, {open + " has mode 0644", "chmod 600"}},
        {{"--tls-key-passphrase-file", dir.File("none")}, 2, {dir.File("none") + " does not exist"}},
    };
    for (const Case& c : refused) {
        const TerminalRun run = start(c.more);
        EXPECT_FALSE(run.timedOut) << "it waits: " << run.output;
        EXPECT_EQ(run.code, c.code) << run.output;
        for (const std::string& part : c.said)
            EXPECT_TRUE(Has(run.output, part)) << part << " not in: " << run.output;
        EXPECT_FALSE(Has(run.output, "pass phrase:")) << "it prompted: " << run.output;
    }
    const TerminalRun served = start({"--tls-key-passphrase-file", right});
    EXPECT_TRUE(Has(served.output, "serving https://127.0.0.1:" + std::to_string(port) + "/")) << served.output;
    EXPECT_EQ(served.code, 0) << served.output;
}

TEST(ServerTls, WarnsOfTheTokenInClearOnTheNetworkOnly)
{
    TempDir dir;
    const TestCertificate cert = MakeCertificate(dir, "server");
    struct Case {
        const char* address;
        bool tls;
        bool warned;
    };
    // A port alone ("" before the colon) is every address: warned of as 0.0.0.0 is.
    const Case cases[] = {
        {"0.0.0.0", false, true}, {"0.0.0.0", true, false}, {"127.0.0.1", false, false}, {"", false, true}};
    int next = 2;
    for (const Case& c : cases) {
        const int port = TestPorts::ServerTls.At(next++);
        TempDir run;
        std::vector<std::string> args = Directories(run);
        args.insert(args.end(), {"--listen", c.address + (":" + std::to_string(port))});
        if (c.tls)
            args.insert(args.end(), {"--tls-cert", cert.certificate, "--tls-key", cert.key});
        ServerProcess server(run, port, args);
        ASSERT_TRUE(server.WaitServing()) << server.Err();
        EXPECT_EQ(Has(server.Err(), "without TLS"), c.warned) << c.address << ": " << server.Err();
        nlohmann::json device;
        if (c.tls) {
            const httplib::Result got = TrustingClient(port, cert.certificate, server.Token())->Get("/api/v1/device");
            ASSERT_TRUE(got) << httplib::to_string(got.error());
            device = nlohmann::json::parse(got->body);
        } else {
            device = server.Get("/api/v1/device").object;
        }
        EXPECT_EQ(device["insecure"], c.warned) << c.address << ": " << device.dump();
    }
}
} // namespace
