// panelmark-cli as a process: help, usage errors, and the editor's lock.
#include "platform/Instance.h"
#include "support/ChildProcess.h"
#include "support/Has.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
ChildRun RunProgram(std::vector<std::string> args)
{
    args.insert(args.begin(), PANELMARK_CLI_PROGRAM);
    return RunChild(std::move(args));
}
} // namespace

TEST(CliProgram, HelpAndBadUsage)
{
    TempDir dir;
    const ChildRun help = RunProgram({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* command : {"identify", "read", "write", "verify", "preview", "snapshot", "address"})
        EXPECT_TRUE(Has(help.out, command)) << command;
    const ChildRun writeHelp = RunProgram({"write", "--help"});
    EXPECT_EQ(writeHelp.code, 0);
    for (const char* option :
         {"--device", "--port", "--config-dir", "--font", "--size", "--no-bold", "--adjust", "--no-fixed", "--width"})
        EXPECT_TRUE(Has(writeHelp.out, option)) << option;

    const struct {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{}, "A subcommand is required"},
        {{"identify", "--device", "abc"}, "\"abc\" is not a dotted IPv4 address such as 192.168.0.201 (--device)"},
        {{"write"}, "FILE is required"},
        {{"write", "x.csv", "--size", "99", "--device", "127.0.0.2"}, "--size"},
        {{"preview", dir.File("missing.csv"), "-o", dir.File("p.png")}, "missing.csv: cannot open"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
    };
    for (const auto& b : bad) {
        const ChildRun o = RunProgram(b.args);
        EXPECT_EQ(o.code, 2) << b.err;
        EXPECT_TRUE(Has(o.err, b.err)) << o.err;
    }
}

TEST(CliProgram, RefusesWhileTheEditorsLockIsHeld)
{
    TempDir dir;
    constexpr int port = TestPorts::CliProgram.At(0);
    const auto device = StartTestDevice(port);
    ASSERT_TRUE(device);
    const std::vector<std::string> identify = {"identify",           "--device",     "127.0.0.2", "--port",
                                               std::to_string(port), "--config-dir", dir.Path()};

    InstanceLock editor; // the name the editor takes
    editor.Acquire();    // held here, or by a running editor: refused either way
    const ChildRun refused = RunProgram(identify);
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(Has(refused.err, "(pid " + std::to_string(::getpid()) +
                                     ") holds the lock that lets one Panelmark program at a time use the device"))
        << refused.err;
    EXPECT_EQ(device->Stats().datagrams, 0u);

    editor.Release();
    if (InstanceLock::HeldElsewhere())
        GTEST_SKIP() << "an editor is running on this machine";
    const ChildRun identified = RunProgram(identify);
    EXPECT_EQ(identified.code, 0) << identified.err;
    EXPECT_TRUE(Has(identified.out, "AT45DB321")) << identified.out;
    device->Stop();
}

TEST(CliProgram, StyleOptionsReachThePicture)
{
    TempDir dir;
    TempDir::WriteFile(dir.File("set.csv"),
                       "slot,source,text,colour\n0,In 1,Camera 1,#FFFFFF\n66,PGM,PROGRAM,#FF0000\n");
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontSize=11\nFontBold=0\nFixedBkgdSize=1\nBkgdWidth=256\n");
    auto preview = [&](const std::string& name, std::vector<std::string> style) {
        std::vector<std::string> args = {"preview",      dir.File("set.csv"), "-o",     dir.File(name),
                                         "--config-dir", dir.Path(),          "--font", "DejaVu Sans"};
        args.insert(args.end(), style.begin(), style.end());
        const ChildRun o = RunProgram(args);
        EXPECT_EQ(o.code, 0) << o.err;
        return TempDir::ReadFile(dir.File(name));
    };
    const std::string stored = preview("stored.png", {});
    EXPECT_EQ(preview("regular.png", {"--no-bold"}), stored);
    EXPECT_EQ(preview("fixed.png", {"--fixed", "--width", "256", "--size", "11", "--adjust", "0"}), stored);
    EXPECT_NE(preview("bold.png", {"--bold"}), stored);
    EXPECT_NE(preview("narrow.png", {"--no-fixed"}), stored);
    EXPECT_NE(preview("small.png", {"--size", "8"}), stored);
    EXPECT_NE(preview("low.png", {"--adjust", "2"}), stored);
    EXPECT_NE(preview("width.png", {"--width", "100"}), stored);
}
