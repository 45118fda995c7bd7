// panelmark-cli and panelmark-server together: while the server has the
// device, the tool's write, read and verify go through it (--server, or
// PANELMARK_SERVER) and report what it did, over HTTP and HTTPS; a
// certificate the tool does not trust is said as such.
#include "ServerProcess.h"
#include "TestCertificates.h"
#include "device/DeviceSimulator.h"
#include "labels/image/FlashImage.h"
#include "labels/model/LabelSetFile.h"
#include "support/ChildProcess.h"
#include "support/DocBlocks.h"
#include "support/Has.h"
#include "support/LabelFiles.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace
{
using nlohmann::json;

// The tool with `args`, its environment's PANELMARK_SERVER set to `server`
// (none when empty).
ChildRun Tool(std::vector<std::string> args, const std::string& server = "")
{
    args.insert(args.begin(), PANELMARK_CLI_PROGRAM);
    if (!server.empty())
        args.insert(args.begin(), {"env", "PANELMARK_SERVER=" + server});
    return RunChild(args);
}

TEST(ToolThroughServer, WriteReadAndVerifyGoThroughTheServerThatHasTheDevice)
{
    const int devicePort = TestPorts::ServerClients.At(10);
    const auto device = StartTestDevice(TestDeviceOptions(devicePort));
    ASSERT_TRUE(device);
    TempDir dir;
    const int httpPort = TestPorts::ServerClients.At(11);
    ServerProcess server(dir, httpPort, ServerArgs(dir, devicePort));
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    const std::string url = "http://127.0.0.1:" + std::to_string(httpPort);
    const std::string token = dir.File("config/server-token");
    const std::vector<std::string> through = {"--server", url, "--token-file", token};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), through.begin(), through.end());
        return args;
    };
    TempDir::WriteFile(dir.File("show.csv"), LabelFileOf({{0, "Cam 1", 0x00FFFFFF, 0},
                                                          {5, "\xD0\x9A\xD0\xB0\xD0\xBC", 0x00FFFFFF, 0},
                                                          {62, "=Studio", 0x000000FF, 0}}));

    // Without --server the device is refused, with the way through it.
    ChildRun run = Tool({"write", dir.File("show.csv"), "--device", "127.0.0.2", "--port", std::to_string(devicePort),
                         "--config-dir", dir.File("config"), "--state-dir", dir.File("state")});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(Has(run.err, "panelmark-server (pid " + std::to_string(server.Process().Pid()) + "), started by hand"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "write, read and verify take --server " + url)) << run.err;

    // Through it: the server writes, the tool reports, and the flash holds it.
    run = Tool(with({"write", dir.File("show.csv"), "--device", "127.0.0.2", "--port", std::to_string(devicePort)}));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "device 127.0.0.2:" + std::to_string(devicePort) + " through panelmark-server at " + url))
        << run.err;
    EXPECT_TRUE(Has(run.out, "(3 of 99 sources) to 127.0.0.2 through panelmark-server at " + url + ": ")) << run.out;
    // What the name record cannot hold, said once for the label, as the tool says it when it renders.
    const std::string lost =
        dir.File("show.csv") + ": line 3: \"\xD0\x9A\xD0\xB0\xD0\xBC\": the name record holds '?' for ";
    EXPECT_TRUE(Has(run.err, lost)) << run.err;
    EXPECT_EQ(run.err.find(lost), run.err.rfind(lost)) << run.err;
    EXPECT_EQ(server.Label(5)["text"], "\xD0\x9A\xD0\xB0\xD0\xBC");
    EXPECT_TRUE(Has(run.out, "read back by the server: every name and colour as written")) << run.out;
    EXPECT_EQ(NameRecordOf(*device, 0), "Cam 1");
    EXPECT_EQ(NameRecordOf(*device, 62), "=Studio");
    EXPECT_EQ(server.Label(62)["colour"], "#FF0000");
    EXPECT_EQ(server.Get("/api/v1/audit?slot=62").object["entries"][0]["origin"], "csv");

    run = Tool(with({"verify", dir.File("show.csv")}));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "127.0.0.2 holds " + dir.File("show.csv") + " in the server's style, ")) << run.out;

    // An edit on the server, not written yet: verify names it, read says it.
    ASSERT_EQ(server.Call("PUT", "/api/v1/labels/0", R"({"text":"Cam 1 wide"})").status, 200);
    run = Tool(with({"verify", dir.File("show.csv")}));
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(Has(run.out, "slot 0 (In 1): the server holds \"Cam 1 wide\" #FFFFFF instead of \"Cam 1\" #FFFFFF"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "1 slot differs from " + dir.File("show.csv") + " through panelmark-server")) << run.out;
    // The same with PANELMARK_SERVER in the environment, and --json.
    run = Tool({"read", "--token-file", token, "--json"}, url);
    ASSERT_EQ(run.code, 0) << run.err;
    const json read = json::parse(run.out);
    EXPECT_EQ(read["server"], url);
    ASSERT_EQ(read["labels"].size(), 99u);
    EXPECT_EQ(read["labels"][0]["text"], "Cam 1 wide");
    EXPECT_EQ(read["labels"][0]["state"], "pending");
    EXPECT_TRUE(Has(run.err, "slot 0 (In 1) \"Cam 1 wide\": pending on the server")) << run.err;
    run = Tool(with({"read"}));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "62,ME1 PGM,'=Studio,#FF0000\r\n")) << run.out;

    // What does not apply through the server, refused before anything is sent.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } refused[] = {
        {{"write", dir.File("show.csv"), "--font", "DejaVu Sans"}, 2, "drawn in the server's own style"},
        {{"verify", dir.File("show.csv"), "--size", "11"}, 2, "drawn in the server's own style"},
        {{"write", dir.File("show.csv"), "--dry-run"}, 2, "--dry-run is the tool's own"},
        {{"write", dir.File("show.csv"), "--device", "127.0.0.3"}, 2, "has the device 127.0.0.2:"},
        {{"write", dir.File("missing.csv")}, 2, "missing.csv"},
    };
    for (const auto& c : refused) {
        run = Tool(with(c.args));
        EXPECT_EQ(run.code, c.code) << c.says << ": " << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    }
    EXPECT_EQ(server.Label(0)["text"], "Cam 1 wide") << "a refusal changed a label";
}

// HTTPS: a server with a certificate of its own is trusted with --ca-file
// (its authority's, or for a self-signed one its own); one the tool does not
// trust is said as such, never as a server that cannot be reached.
TEST(ToolThroughServer, ACertificateNotTrustedIsSaidAsSuch)
{
    TempDir dir;
    const TestCertificate authority = MakeCertificate(dir, "facility-ca");
    const TestCertificate signedByIt = MakeCertificate(dir, "server", "", &authority);
    const TestCertificate selfSigned = MakeCertificate(dir, "self");
    const TestCertificate stranger = MakeCertificate(dir, "stranger-ca");
    ASSERT_FALSE(signedByIt.certificate.empty());

    const struct {
        const TestCertificate* served;
        std::string caFile; // empty: the system's authorities only
        int code;
        const char* says;
    } cases[] = {
        {&selfSigned, "", 1, "certificate not trusted: self-signed; pass --ca-file"},
        {&signedByIt, "", 1,
         "certificate not trusted: issued by an authority this machine does not trust; pass "
         "--ca-file"},
        {&signedByIt, stranger.certificate, 1, "certificate not trusted: issued by an authority"},
        {&signedByIt, authority.certificate, 0, ""},
        {&selfSigned, selfSigned.certificate, 0, ""},
    };
    int next = 0;
    for (const auto& c : cases) {
        TempDir run;
        const int port = TestPorts::ServerClients.At(20 + next++);
        ServerProcess server(run, port,
                             ServerArgs(run, TestPorts::ServerClients.At(19),
                                        {"--tls-cert", c.served->certificate, "--tls-key", c.served->key}));
        ASSERT_TRUE(server.WaitServing()) << server.Err();
        std::vector<std::string> args = {"show",         "list",
                                         "--server",     "https://127.0.0.1:" + std::to_string(port),
                                         "--token-file", run.File("config/server-token")};
        if (!c.caFile.empty())
            args.insert(args.end(), {"--ca-file", c.caFile});
        const ChildRun tool = Tool(args);
        EXPECT_EQ(tool.code, c.code) << c.says << ": " << tool.err;
        EXPECT_TRUE(Has(tool.err, c.says)) << tool.err;
        EXPECT_FALSE(Has(tool.err, "cannot be reached")) << tool.err;
    }

    // --ca-file for a plain server, and one that cannot be read.
    ChildRun tool = Tool({"show", "list", "--server", "http://127.0.0.1:1", "--token-file", dir.File("none"),
                          "--ca-file", authority.certificate});
    EXPECT_EQ(tool.code, 2);
    EXPECT_TRUE(Has(tool.err, "--ca-file is for a server that speaks HTTPS")) << tool.err;
    tool = Tool({"show", "list", "--server", "https://127.0.0.1:1", "--token-file", authority.key, "--ca-file",
                 dir.File("none.pem")});
    EXPECT_EQ(tool.code, 2);
    EXPECT_TRUE(Has(tool.err, "--ca-file " + dir.File("none.pem") + " cannot be read")) << tool.err;
}

// The recipe of docs/CERTIFICATES.md, run as written in a directory of its
// own: its authority and the server's certificate, with the key encrypted,
// are what the server serves and what the tool trusts with --ca-file.
TEST(ToolThroughServer, TheCertificateRecipeMakesWhatTheServerAndTheToolTake)
{
    TempDir dir;
    std::string script = "cd '" + dir.Path() + "'\nNAME=localhost\nADDRESS=127.0.0.1\n";
    for (const DocBlock& block : FencedBlocks(PANELMARK_SOURCE_DIR "/docs/CERTIFICATES.md", "sh"))
        if (block.skipped.empty())
            script += block.text;
    const ChildRun recipe = RunChild({"bash", "-ec", script});
    ASSERT_EQ(recipe.code, 0) << recipe.out << recipe.err;
    EXPECT_TRUE(Has(recipe.out, "server.crt: OK")) << recipe.out;

    const int port = TestPorts::ServerClients.At(26);
    ServerProcess server(dir, port,
                         ServerArgs(dir, TestPorts::ServerClients.At(19),
                                    {"--tls-cert", dir.File("server.crt"), "--tls-key", dir.File("server.key.enc"),
                                     "--tls-key-passphrase-file", dir.File("server.pass")}));
    ASSERT_TRUE(server.WaitServing()) << server.Err();
    std::vector<std::string> args = {"show",         "list",
                                     "--server",     "https://127.0.0.1:" + std::to_string(port),
                                     "--token-file", dir.File("config/server-token")};
    ChildRun tool = Tool(args);
    EXPECT_EQ(tool.code, 1);
    EXPECT_TRUE(Has(tool.err, "certificate not trusted: issued by an authority this machine does not trust"))
        << tool.err;
    args.insert(args.end(), {"--ca-file", dir.File("facility-ca.crt")});
    tool = Tool(args);
    EXPECT_EQ(tool.code, 0) << tool.err;
}
} // namespace
