// panelmark-server as a process: it starts, prints the page's address with
// the token, answers, and stops on SIGTERM.
#include "device/DeviceSimulator.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace
{
const int DevicePort = TestPorts::Server.At(160);
const int HttpPort = TestPorts::Server.At(161);
const int OtherHttpPort = TestPorts::Server.At(162);

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The program with its output in files of `dir`.
class Program
{
  public:
    Program(const TempDir& dir, std::vector<std::string> args)
        : out_(dir.File("stdout.txt")), err_(dir.File("stderr.txt"))
    {
        args.insert(args.begin(), PANELMARK_SERVER_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait(5s);
        }
    }

    // The exit code once it has ended within `limit`; -1 otherwise.
    int Wait(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    std::string Out() const { return TempDir::ReadFile(out_); }
    std::string Err() const { return TempDir::ReadFile(err_); }

  private:
    std::string out_, err_;
    pid_t pid_ = -1;
};

TEST(ServerProgram, ServesUntilSigterm)
{
    TempDir dir;
    const std::unique_ptr<DeviceSimulator> device = StartTestDevice(DevicePort);
    ASSERT_TRUE(device);

    Program program(dir, {"--device", "127.0.0.2", "--port", std::to_string(DevicePort), "--listen",
                          "127.0.0.1:" + std::to_string(HttpPort), "--config-dir", dir.File("config")});
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!Has(out = program.Out(), "\n") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const std::string token = TempDir::ReadFile(dir.File("config/server-token"));
    ASSERT_EQ(token.size(), 65u) << program.Err();
    EXPECT_EQ(out, "panelmark-server: serving http://127.0.0.1:" + std::to_string(HttpPort) + "/#token=" + token);
    EXPECT_TRUE(Has(program.Err(), "device 127.0.0.2 (--device), UDP port " + std::to_string(DevicePort)))
        << program.Err();

    httplib::Client client("127.0.0.1", HttpPort);
    const httplib::Result health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(Has(health->body, "\"connected\""));

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(20s), 0) << program.Err();
    EXPECT_TRUE(Has(program.Err(), "SIGTERM, stopping"));
}

TEST(ServerProgram, RefusesToStartWithoutADeviceAddressOrAGoodToken)
{
    TempDir dir;
    Program noAddress(dir, {"--listen", "127.0.0.1:" + std::to_string(OtherHttpPort), "--config-dir", dir.Path()});
    EXPECT_EQ(noAddress.Wait(20s), 2);
    EXPECT_TRUE(Has(noAddress.Err(), dir.File("itf_ip.ini") + " holds no Addr")) << noAddress.Err();

    TempDir::WriteFile(dir.File("server-token"), "not a token\n");
    ::chmod(dir.File("server-token").c_str(), 0600);
    Program badToken(dir, {"--device", "127.0.0.2", "--listen", "127.0.0.1:" + std::to_string(OtherHttpPort),
                           "--config-dir", dir.Path()});
    EXPECT_EQ(badToken.Wait(20s), 2);
    EXPECT_TRUE(Has(badToken.Err(), "does not hold a token")) << badToken.Err();

    Program version(dir, {"--version"});
    EXPECT_EQ(version.Wait(20s), 0);
    EXPECT_TRUE(Has(version.Out(), "panelmark-server ")) << version.Out();
}

} // namespace
