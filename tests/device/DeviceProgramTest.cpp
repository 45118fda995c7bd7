// panelmark-device as a process: its options, its exit codes, and its image
// file across a stop and a start.
#include "device/DeviceClient.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace
{

using Bytes = std::vector<uint8_t>;

// Starts the program with `args`, its output going to `outputFile`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outputFile)
{
    std::vector<std::string> all = {PANELMARK_DEVICE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int ExitCode(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends a program that a failed assertion left running.
struct Running {
    pid_t pid;
    ~Running()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

bool WaitForOutput(const std::string& file, const std::string& text)
{
    for (int i = 0; i < 500; ++i) {
        if (TempDir::ReadFile(file).find(text) != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

bool WaitUntilAnswering(DeviceClient& client)
{
    for (int i = 0; i < 100; ++i) {
        client.SendRaw({0xFF, 0x00, 0x05, 0x00});
        const auto reply = client.Receive(100);
        if (reply && reply->size() == 5 && (*reply)[0] == 0xFF)
            return true;
    }
    return false;
}

TEST(DeviceProgram, HelpAndBadOptions)
{
    TempDir dir;
    const std::string out = dir.File("out.txt");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* shows;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--drop-reply"},
        {{"--reply-mode", "4"}, 2, "--reply-mode"},
        {{"--chip", "at45db642"}, 2, "--chip"},
        {{"--port", "70000"}, 2, "--port"},
        {{"--drop-request", "1.5"}, 2, "--drop-request"},
        {{"--duplicate-reply", "-0.1"}, 2, "--duplicate-reply"},
        {{"--unknown-id", "1F2"}, 2, "--unknown-id"},
        {{"--no-such-option"}, 2, "--no-such-option"},
        {{"--address", "localhost", "--port", std::to_string(TestPorts::DeviceProgram.At(1))},
         1,
         "not an IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const pid_t pid = Spawn(c.args, out);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ExitCode(pid), c.exitCode);
        EXPECT_NE(TempDir::ReadFile(out).find(c.shows), std::string::npos) << TempDir::ReadFile(out);
    }
}

TEST(DeviceProgram, ImageSurvivesStopAndStart)
{
    constexpr int port = TestPorts::DeviceProgram.At(0);
    TempDir dir;
    const std::string image = dir.File("flash.bin");
    const std::string out = dir.File("out.txt");
    const std::vector<std::string> args = {"--port", std::to_string(port), "--image", image, "--erase-busy-ms",
                                           "0",      "--program-busy-ms",  "0"};
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(255 - i);
    const uint32_t page = 2 * 4096 + 512;

    pid_t pid = Spawn(args, out);
    ASSERT_GT(pid, 0);
    {
        DeviceClient client(port);
        ASSERT_TRUE(WaitUntilAnswering(client));
        ASSERT_TRUE(client.Erase(2));
        ASSERT_TRUE(client.Program(page, data));
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(ExitCode(pid), 0);
    const std::string report = TempDir::ReadFile(out);
    EXPECT_NE(report.find("violations 0"), std::string::npos) << report;
    EXPECT_NE(report.find("programs 1"), std::string::npos) << report;
    EXPECT_EQ(TempDir::ReadFile(image).substr(page, 512), std::string(data.begin(), data.end()));

    pid = Spawn(args, out);
    ASSERT_GT(pid, 0);
    {
        DeviceClient client(port);
        ASSERT_TRUE(WaitUntilAnswering(client));
        EXPECT_EQ(client.ReadPage(page), data);
        EXPECT_EQ(client.ReadPage(page + 512), Bytes(512, 0xFF));
    }
    kill(pid, SIGINT);
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_NE(TempDir::ReadFile(out).find("stopped by SIGINT"), std::string::npos);
}

TEST(DeviceProgram, RefusesToStartWhereADeviceAnswers)
{
    constexpr int port = TestPorts::DeviceProgram.At(2);
    const std::string at = "127.0.0.2:" + std::to_string(port);
    TempDir dir;
    const std::vector<std::string> args = {"--port", std::to_string(port)};
    const Running first{Spawn(args, dir.File("first.txt"))};
    ASSERT_GT(first.pid, 0);
    DeviceClient client(port);
    ASSERT_TRUE(WaitUntilAnswering(client));

    const pid_t second = Spawn(args, dir.File("second.txt"));
    ASSERT_GT(second, 0);
    EXPECT_EQ(ExitCode(second), 1);
    EXPECT_NE(TempDir::ReadFile(dir.File("second.txt")).find("a device already answers on " + at), std::string::npos)
        << TempDir::ReadFile(dir.File("second.txt"));

    // Another address with the same port is free; told to, a second device
    // starts beside the first.
    struct Case {
        std::vector<std::string> args;
        const char* listening;
    };
    const Case cases[] = {
        {{"--address", "127.0.0.3", "--port", std::to_string(port)}, "listening on 127.0.0.3:"},
        {{"--port", std::to_string(port), "--allow-second"}, "listening on 127.0.0.2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string out = dir.File("beside.txt");
        const Running beside{Spawn(c.args, out)};
        ASSERT_GT(beside.pid, 0);
        EXPECT_TRUE(WaitForOutput(out, c.listening)) << TempDir::ReadFile(out);
        kill(beside.pid, SIGTERM);
        EXPECT_EQ(ExitCode(beside.pid), 0);
    }
    kill(first.pid, SIGTERM);
    EXPECT_EQ(ExitCode(first.pid), 0);
}

} // namespace
