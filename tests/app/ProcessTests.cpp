// The editor program as a process: a second instance and a start without
// administrator rights both end at once with exit code 0. The program runs in
// a network namespace of its own, which has no route off this machine, so not
// even a fault could send a datagram anywhere.
#include "platform/Instance.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Exit codes of the helper process for what it could not set up.
constexpr int NoNamespace = 120;
constexpr int NoLock = 121;
constexpr int NoUser = 122;
constexpr int NoExec = 123;
constexpr int TimedOut = 124;
constexpr int NoStatus = 125;

struct Outcome {
    int code = -1; // the program's exit code, or one of the helper's above
    std::string stderrText;
};

// Runs the editor in a fresh network namespace. With `holdLock` the helper
// takes the single-instance lock there first (the lock lives in the
// namespace), as a running editor would; with `asNobody` the editor runs as
// user and group 65534. The helper waits at most `limit` for it.
Outcome RunEditor(bool holdLock, bool asNobody, std::chrono::seconds limit)
{
    int err[2];
    if (::pipe(err) != 0)
        return {};
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(err[0]);
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(NoNamespace);
        InstanceLock lock;
        if (holdLock && !lock.Acquire())
            ::_exit(NoLock);
        const pid_t editor = ::fork();
        if (editor == 0) {
            ::dup2(err[1], STDERR_FILENO);
            if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(NoUser);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::execl(PANELMARK_EDITOR, PANELMARK_EDITOR, static_cast<char*>(nullptr));
            ::_exit(NoExec);
        }
        ::close(err[1]);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(editor, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(editor, SIGKILL);
                ::waitpid(editor, &status, 0);
                ::_exit(TimedOut);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : NoStatus);
    }
    ::close(err[1]);
    Outcome outcome;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
        outcome.stderrText.append(buffer, size_t(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(helper, &status, 0);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : NoStatus;
    return outcome;
}

void SkipWhenUnsupported(const Outcome& o)
{
    if (o.code == NoNamespace)
        GTEST_SKIP() << "no permission for a network namespace of its own";
    if (o.code == NoUser)
        GTEST_SKIP() << "cannot change to user 65534";
}
} // namespace

TEST(EditorProcess, SecondInstanceEndsAtOnceSilently)
{
    const Outcome o = RunEditor(true, false, std::chrono::seconds(20));
    SkipWhenUnsupported(o);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.stderrText, "");
}

TEST(EditorProcess, StartWithoutAdministratorRightsShowsTheMessage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start the program as another user";
    const Outcome o = RunEditor(false, true, std::chrono::seconds(20));
    SkipWhenUnsupported(o);
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.stderrText.find("The program must be run as administrator."), std::string::npos) << o.stderrText;
}
