// The editor program as a process: its version without a display, a second
// instance, and who may start it (root, a member of the administrators'
// group, and a user outside it).
//
// Every run happens in a sandbox that a helper process sets up: a network
// namespace of its own, which has no route off this machine, so not even a
// fault could send a datagram anywhere; and a mount namespace with a fresh
// /tmp and an overlay on /etc, which holds the configuration directory (its
// itf_ip.ini names 127.0.0.2) and the administrators' group. Nothing on this
// machine changes. The editor runs as a copy in that /tmp, which every user
// may enter, wherever the build tree lives (under /tmp or in a home only its
// owner may enter included).
#include "platform/Instance.h"
#include "platform/Profile.h"
#include "platform/Version.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Exit codes of the helper process for what it could not set up.
constexpr int NoNamespace = 120;
constexpr int NoLock = 121;
constexpr int NoUser = 122;
constexpr int NoExec = 123;
constexpr int TimedOut = 124;
constexpr int NoStatus = 125;
constexpr int NoSandbox = 126;

std::string DescribeExit(int code)
{
    const std::string number = std::to_string(code);
    switch (code) {
    case NoNamespace: return number + " (the helper got no network and mount namespace)";
    case NoLock: return number + " (the helper could not take the single-instance lock)";
    case NoUser: return number + " (the editor could not change to user 65534)";
    case NoExec: return number + " (the editor's copy could not be executed)";
    case TimedOut: return number + " (the editor did not end in time and was killed)";
    case NoStatus: return number + " (the editor ended by a signal)";
    case NoSandbox: return number + " (the helper could not set up /tmp, the /etc overlay or the editor's copy)";
    default: return number;
    }
}

constexpr uid_t Nobody = 65534;

enum class Who {
    Caller,  // the test's own user
    Member,  // user 65534 with the administrators' group as its one supplementary group
    Outsider // user 65534 in no group but its own
};

struct EditorRun {
    bool holdLock = false;
    // Who the lock's holder says it is, when asked.
    std::string holderProgram = EditorProgram;
    std::string holderPage;
    Who who = Who::Caller;
    std::vector<std::string> args;
    // Close the window once it is up, with SIGTERM, as a desktop would.
    bool closeWhenUp = false;
    std::chrono::seconds limit{20};
};

struct Outcome {
    int code = -1; // the program's exit code, or one of the helper's above
    std::string out;
    std::string err;
    std::string settings; // Panelmark.ini afterwards, as SettingsState() gives it
};

void WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// One text through the report pipe: its length, then its bytes.
void Send(int fd, const std::string& text)
{
    const uint32_t length = uint32_t(text.size());
    WriteAll(fd, std::string(reinterpret_cast<const char*>(&length), sizeof length));
    WriteAll(fd, text);
}

bool ReadExactly(int fd, char* to, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, to, size);
        if (n <= 0)
            return false;
        to += n;
        size -= size_t(n);
    }
    return true;
}

std::string Receive(int fd)
{
    uint32_t length = 0;
    if (!ReadExactly(fd, reinterpret_cast<char*>(&length), sizeof length))
        return {};
    std::string text(length, '\0');
    return ReadExactly(fd, text.data(), length) ? text : std::string();
}

bool WriteFile(const std::string& path, const std::string& text, gid_t gid, mode_t mode)
{
    std::ofstream(path) << text;
    return ::chown(path.c_str(), 0, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// The administrators' group as this machine has it, or a free system gid.
gid_t AdministratorGid()
{
    if (const ::group* g = ::getgrnam(AdministratorGroup))
        return g->gr_gid;
    gid_t gid = 999;
    while (gid > 100 && ::getgrgid(gid))
        --gid;
    return gid;
}

// The editor this build made, or the copy that $PANELMARK_EDITOR names (CI
// runs these tests once more from copies under /tmp).
std::string EditorProgram()
{
    const char* copy = std::getenv("PANELMARK_EDITOR");
    return copy && *copy ? copy : PANELMARK_EDITOR;
}

// In the helper, in its new mount namespace: a fresh /tmp with the editor's
// copy, and /etc overlaid with the group and the configuration directory as
// the package makes them. Returns the copy's path, or "" when it failed.
std::string BuildSandbox(gid_t gid)
{
    namespace fs = std::filesystem;
    const std::string config = ProfileDirectory();
    if (config.rfind("/etc/", 0) != 0 || config.find('/', 5) != std::string::npos)
        return "";
    const std::string configName = config.substr(5);
    // Read before the fresh /tmp hides it: the build tree may itself live
    // under /tmp.
    const std::string program = TempDir::ReadFile(EditorProgram());
    if (program.empty())
        return "";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("pm-test", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return "";
    std::error_code ec;
    fs::create_directories("/tmp/overlay/upper/" + configName, ec);
    fs::create_directories("/tmp/overlay/work", ec);
    fs::create_directories("/tmp/editor", ec);
    const std::string editor = "/tmp/editor/panelmark";
    std::ofstream copy(editor, std::ios::binary);
    copy << program;
    copy.close();
    if (ec || !copy || ::chmod("/tmp/editor", 0755) != 0 || ::chmod(editor.c_str(), 0755) != 0)
        return "";

    std::string groups = TempDir::ReadFile("/etc/group");
    if (!::getgrnam(AdministratorGroup))
        groups += std::string(AdministratorGroup) + ":x:" + std::to_string(gid) + ":\n";
    const std::string upper = "/tmp/overlay/upper/";
    const std::string upperConfig = upper + configName;
    if (!WriteFile(upper + "group", groups, 0, 0644) || ::chown(upperConfig.c_str(), 0, gid) != 0 ||
        ::chmod(upperConfig.c_str(), 02775) != 0 ||
        !WriteFile(upperConfig + "/itf_ip.ini", "[IP Address]\nAddr=127.0.0.2\nPort=21248\n", gid, 0664) ||
        !WriteFile(upperConfig + "/Panelmark.ini", "; the label style\n", gid, 0664))
        return "";
    // The machine's own configuration directory, if any, stays hidden.
    if (fs::exists(config) && ::setxattr(upperConfig.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
        return "";
    if (::mount("pm-test", "/etc", "overlay", 0,
                "lowerdir=/etc,upperdir=/tmp/overlay/upper,workdir=/tmp/overlay/work") != 0)
        return "";
    return editor;
}

// "uid:gid mode" of Panelmark.ini, and " saved" when it holds the style.
std::string SettingsState()
{
    const std::string path = ProfilePath("Panelmark.ini");
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0)
        return "none";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
    const bool saved = TempDir::ReadFile(path).find("[PM]") != std::string::npos;
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode + (saved ? " saved" : "");
}

bool CatchesSigterm(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The helper's part: sandbox, lock, the editor as `run.who`, its output, and
// the state of the settings file when it has ended. Never returns.
[[noreturn]] void Helper(const EditorRun& run, int report)
{
    const gid_t gid = AdministratorGid();
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        ::_exit(NoNamespace);
    const std::string editor = BuildSandbox(gid);
    if (editor.empty())
        ::_exit(NoSandbox);
    SetInstanceIdentity(run.holderProgram, run.holderPage);
    InstanceLock lock;
    if (run.holdLock && !lock.Acquire())
        ::_exit(NoLock);

    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        ::_exit(NoSandbox);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (run.who != Who::Caller) {
            const std::vector<gid_t> groups = run.who == Who::Member ? std::vector<gid_t>{gid} : std::vector<gid_t>{};
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(NoUser);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv{const_cast<char*>(editor.c_str())};
        for (const std::string& a : run.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(NoExec);
    }
    ::close(out[1]);
    ::close(err[1]);

    std::string text[2];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    bool closing = false;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ::_exit(TimedOut);
        }
        if (run.closeWhenUp && !closing && CatchesSigterm(child)) {
            ::kill(child, SIGTERM);
            closing = true;
        }
        if (::poll(fds, 2, 20) > 0)
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & (POLLIN | POLLHUP)) {
                    char buffer[512];
                    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                    if (n > 0)
                        text[i].append(buffer, size_t(n));
                    else
                        fds[i].fd = -1;
                }
    }
    for (int i = 0; i < 2; ++i) {
        char buffer[512];
        ssize_t n;
        while (fds[i].fd >= 0 && (n = ::read(fds[i].fd, buffer, sizeof buffer)) > 0)
            text[i].append(buffer, size_t(n));
    }
    Send(report, text[0]);
    Send(report, text[1]);
    Send(report, SettingsState());
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : NoStatus);
}

Outcome RunEditor(const EditorRun& run)
{
    int report[2];
    if (::pipe(report) != 0)
        return {};
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(report[0]);
        Helper(run, report[1]);
    }
    ::close(report[1]);
    Outcome outcome;
    outcome.out = Receive(report[0]);
    outcome.err = Receive(report[0]);
    outcome.settings = Receive(report[0]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(helper, &status, 0);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : NoStatus;
    return outcome;
}

// The outcome's exit code, named when it is one of the helper's.
::testing::AssertionResult EndedWith(const Outcome& o, int expected)
{
    if (o.code == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exit code " << DescribeExit(o.code) << ", expected " << expected
                                         << "; standard error: \"" << o.err << "\"";
}

// Panelmark.ini as the sandbox made it (root's, the group's, 0664), or saved
// again by `uid`, keeping group and mode.
std::string Settings(uid_t uid, bool saved)
{
    return std::to_string(uid) + ":" + std::to_string(AdministratorGid()) + " 664" + (saved ? " saved" : "");
}

constexpr const char* Refusal = "The program must be run as administrator.";

class EditorProcess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces of its own and to start the program as another user";
    }
    static void SkipWhenUnsupported(const Outcome& o)
    {
        if (o.code == NoNamespace)
            GTEST_SKIP() << DescribeExit(o.code);
    }
};
} // namespace

TEST_F(EditorProcess, VersionComesBeforeTheLockAndTheRightsWithoutADisplay)
{
    EditorRun run;
    run.holdLock = true;
    run.who = Who::Outsider;
    run.args = {"--version"};
    const Outcome o = RunEditor(run);
    SkipWhenUnsupported(o);
    ASSERT_TRUE(EndedWith(o, 0));
    EXPECT_EQ(o.out, std::string("panelmark ") + PanelmarkVersion + "\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(EditorProcess, SecondInstanceEndsAtOnceSilently)
{
    EditorRun run;
    run.holdLock = true;
    const Outcome o = RunEditor(run);
    SkipWhenUnsupported(o);
    ASSERT_TRUE(EndedWith(o, 0));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.settings, Settings(0, false));
}

// Another program with the device is named, with the remedy (without a
// display, on standard error only), and the editor ends with 1.
TEST_F(EditorProcess, AnotherProgramWithTheDeviceIsNamed)
{
    const struct {
        const char* program;
        const char* page;
        std::vector<std::string> said;
    } cases[] = {
        {ServerProgram,
         "http://127.0.0.1:8021/",
         {"panelmark-server (pid ", ", started by hand (", "its page is http://127.0.0.1:8021/", ", or: kill "}},
        {ToolProgram, "", {"panelmark-cli (pid ", "has the device. Wait for it to end, or stop it: kill "}},
    };
    for (const auto& c : cases) {
        EditorRun run;
        run.holdLock = true;
        run.holderProgram = c.program;
        run.holderPage = c.page;
        const Outcome o = RunEditor(run);
        SkipWhenUnsupported(o);
        ASSERT_TRUE(EndedWith(o, 1)) << c.program << ": " << o.err;
        for (const std::string& part : c.said)
            EXPECT_NE(o.err.find(part), std::string::npos) << o.err;
        EXPECT_EQ(o.settings, Settings(0, false));
    }
}

// Root and a member of the group get the window (it is closed as soon as it
// is up, and saves the style); anyone else gets the message and no window.
TEST_F(EditorProcess, RootAndMembersOfTheGroupStartOthersAreRefused)
{
    const struct {
        const char* who;
        Who as;
        bool admitted;
        std::string settings;
    } cases[] = {
        {"root", Who::Caller, true, Settings(0, true)},
        {"a member of the group", Who::Member, true, Settings(Nobody, true)},
        {"a user outside the group", Who::Outsider, false, Settings(0, false)},
    };
    for (const auto& c : cases) {
        EditorRun run;
        run.who = c.as;
        run.closeWhenUp = c.admitted;
        const Outcome o = RunEditor(run);
        SkipWhenUnsupported(o);
        ASSERT_TRUE(EndedWith(o, 0)) << c.who;
        EXPECT_EQ(o.err.find(Refusal) != std::string::npos, !c.admitted) << c.who << ": " << o.err;
        EXPECT_EQ(o.settings, c.settings) << c.who;
    }
}
