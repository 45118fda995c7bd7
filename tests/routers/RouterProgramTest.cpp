// panelmark-router as a process: its options, its commands on standard
// input, and a client of each protocol following what they change.
#include "RouterRig.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <csignal>

namespace
{
// One file is given for both outputs, so Says and the tests find the program's answers and its
// errors in one place. Input is a pipe, which lets a test write commands while the program runs.
ChildProcess Spawn(std::vector<std::string> args, const std::string& outputFile)
{
    args.insert(args.begin(), PANELMARK_ROUTER_PROGRAM);
    return ChildProcess(std::move(args), {outputFile, outputFile}, ChildInput::Pipe);
}

// Rereads the whole file until the text is in it or RouterWaitLimit has passed. Nothing clears the
// file between calls, so a text already printed is found at once: wait for one that no earlier
// command can have produced.
bool Says(const std::string& file, const std::string& text)
{
    return WaitUntil([&] { return TempDir::ReadFile(file).find(text) != std::string::npos; }, RouterWaitLimit);
}

RouterClient Client(RouterProtocol protocol, int port)
{
    RouterSettings s;
    s.name = "r";
    s.protocol = protocol;
    s.host = "127.0.0.1";
    s.port = port;
    // A section of server.ini gets 10 s here by default, as long as RouterWaitLimit itself. With
    // 200 ms, a name changed at the router is read again well inside the time the SW-P-08 test
    // waits.
    s.namesEvery = 200ms;
    RouterClientOptions o;
    o.timings = QuickTimings();
    return RouterClient(s, o);
}

TEST(RouterProgram, HelpAndBadOptions)
{
    TempDir dir;
    const std::string out = dir.File("out.txt");
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* shows;
    } cases[] = {
        {{"--help"}, 0, "route OUT IN"},
        {{"--version"}, 0, "panelmark-router "},
        {{}, 2, "--protocol is required"},
        {{"--protocol", "tsl"}, 2, "--protocol"},
        {{"--protocol", "videohub", "--inputs", "0"}, 2, "--inputs"},
        {{"--protocol", "videohub", "--outputs", "4097"}, 2, "--outputs"},
        {{"--protocol", "videohub", "--port", "70000"}, 2, "--port"},
        {{"--protocol", "videohub", "--listen", "localhost"}, 2, "\"localhost\" is not a dotted IPv4 address"},
        {{"--protocol", "videohub", "--corrupt", "0.1"}, 2, "applies to swp08 only"},
        {{"--protocol", "videohub", "--level", "1"}, 2, "apply to swp08 only"},
        {{"--protocol", "swp08", "--garbage", "1.5"}, 2, "--garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args.back());
        ChildProcess program = Spawn(c.args, out);
        ASSERT_TRUE(program.Started());
        // Wait gives -1 for a program still running, so one that took a bad option and began to
        // serve fails here instead of hanging the test. The output is read after the exit, when it
        // is complete.
        EXPECT_EQ(program.Wait(RouterWaitLimit), c.exitCode);
        EXPECT_NE(TempDir::ReadFile(out).find(c.shows), std::string::npos) << TempDir::ReadFile(out);
    }
}

TEST(RouterProgram, VideohubCommandsReachTheClients)
{
    TempDir dir;
    const std::string out = dir.File("out.txt");
    const int port = TestPorts::Routers.At(30);
    ChildProcess program = Spawn({"--protocol", "videohub", "--inputs", "6", "--outputs", "4", "--port",
                                  std::to_string(port), "--listen", "127.0.0.1"},
                                 out);
    ASSERT_TRUE(Says(out, "listening on 127.0.0.1:" + std::to_string(port) + " (videohub, 6 inputs, 4 outputs)"));
    RouterClient client = Client(RouterProtocol::Videohub, port);
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.State().routes.size() == 4; }, RouterWaitLimit));
    EXPECT_EQ(client.State().inputNames.at(5), "Input 6");

    // Ports from 1, as panels number them.
    ASSERT_TRUE(program.Input("route 2 5\ninput 5 Camera Five\noutput 1 MV 1\nroute 9 1\nsalvo 1 6 3 6\nnonsense\n"));
    // Commands are answered in order, so once the last one has its answer the five before it are
    // in the file. Of those, route 9 1 is refused, its output being above 4, and the salvo after
    // it still goes through.
    ASSERT_TRUE(Says(out, "unknown command"));
    const std::string said = TempDir::ReadFile(out);
    EXPECT_NE(said.find("ok\nok\nok\nerror: no such port (outputs 1 to 4, inputs 1 to 6)\nok\n"), std::string::npos)
        << said;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // One copy of the state serves all five conditions, so they are judged at the same
            // moment. The client counts from 0: route 2 5 becomes 4 at index 1, and salvo 1 6 3 6
            // puts 5 at indexes 0 and 2.
            const RouterState s = client.State();
            return s.routes.at(1) == 4 && s.inputNames.at(4) == "Camera Five" && s.outputNames.at(0) == "MV 1" &&
                   s.routes.at(0) == 5 && s.routes.at(2) == 5;
        },
        RouterWaitLimit));

    ASSERT_TRUE(program.Input("drop\n"));
    // Being connected would also be true before the client notices the drop; the second connection
    // shows that it came back.
    ASSERT_TRUE(
        WaitUntil([&] { return client.Status().connections >= 2 && client.Status().connected; }, RouterWaitLimit));
    ASSERT_TRUE(program.Input("quit\n"));
    EXPECT_EQ(program.Wait(RouterWaitLimit), 0);
    EXPECT_NE(TempDir::ReadFile(out).find("panelmark-router: stopped;"), std::string::npos);
}

TEST(RouterProgram, Swp08NamesChangedByCommandAreReadAgain)
{
    TempDir dir;
    const std::string out = dir.File("out.txt");
    const int port = TestPorts::Routers.At(31);
    ChildProcess program = Spawn({"--protocol", "swp08", "--inputs", "12", "--outputs", "3", "--port",
                                  std::to_string(port), "--names-per-message", "5"},
                                 out);
    ASSERT_TRUE(Says(out, "(swp08, 12 inputs, 3 outputs)"));
    RouterClient client = Client(RouterProtocol::Swp08, port);
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(WaitUntil([&] { return client.State().inputNames.size() == 12; }, RouterWaitLimit));
    ASSERT_TRUE(program.Input("input 12 Graphics 2\nroute 3 12\n"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const RouterState s = client.State();
            return s.inputNames.at(11) == "Graphics 2" && s.routes.at(2) == 11;
        },
        RouterWaitLimit));
    // The end of its input leaves it running; SIGTERM stops it.
    program.CloseInput();
    EXPECT_EQ(program.Wait(300ms), -1) << "still running";
    EXPECT_TRUE(client.Status().connected);
    client.Stop();
    program.Signal(SIGTERM);
    // An exit code of 0 shows that the program handles SIGTERM and ends by itself; the signal's
    // default action would kill it.
    EXPECT_EQ(program.Wait(RouterWaitLimit), 0);
}
} // namespace
