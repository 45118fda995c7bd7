/*
 * Starts a program with posix_spawnp, its standard streams set up by file actions, and follows it
 * until it is reaped. pid_ carries the state: positive from a successful start until Wait reaps
 * the child, -1 otherwise, and signals go out only while it is positive. Output goes to files, so
 * a child cannot block on a full pipe while the test waits.
 */
#include "support/ChildProcess.h"

#include "support/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
using namespace std::chrono_literals;

// Without a pidfd a wait looks again after this.
constexpr auto PollStep = 10ms;

void Redirect(posix_spawn_file_actions_t& actions, int fd, const std::string& file)
{
    const char* path = file.empty() ? "/dev/null" : file.c_str();
    posix_spawn_file_actions_addopen(&actions, fd, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}
} // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, ChildOutput output, ChildInput input,
                           std::vector<std::string> environment)
    : output_(std::move(output))
{
    if (args.empty())
        return;
    // Both ends stay -1 without a pipe, which the checks below rely on. O_CLOEXEC keeps the write
    // end out of the child, which would otherwise never see its input end; the dup2 onto standard
    // input clears the flag for that copy.
    int pipeFds[2] = {-1, -1};
    if (input == ChildInput::Pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeFds[0] >= 0)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    Redirect(actions, STDOUT_FILENO, output_.out);
    // Opening one file twice would give two offsets, each stream overwriting the other. The
    // duplicate shares one, and has to come after standard output's own redirect, as the actions
    // run in order.
    if (!output_.err.empty() && output_.err == output_.out)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        Redirect(actions, STDERR_FILENO, output_.err);
    // The test's environment, each name given replaced.
    for (char** entry = environ; *entry; ++entry) {
        const std::string inherited(*entry);
        const std::string name = inherited.substr(0, inherited.find('='));
        // The "=" is compared too, so a given "PATHS=x" does not replace an inherited "PATH=y".
        if (std::none_of(environment.begin(), environment.end(),
                         [&](const std::string& given) { return given.compare(0, name.size() + 1, name + "=") == 0; }))
            environment.push_back(inherited);
    }
    // Pointers are taken only once the list is full, since push_back can move the strings.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    started_ = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[0] >= 0)
        ::close(pipeFds[0]);
    inputFd_ = pipeFds[1];
    if (!started_)
        return;
    pid_ = pid;
    pidFd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess()
{
    CloseInput();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (pidFd_ >= 0)
        ::close(pidFd_);
}

int ChildProcess::Wait(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // An exit with 3 gives 3, an end by SIGKILL (9) gives 137.
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Rounded up, so a last fraction of a millisecond is still waited for. The child is looked
        // at before the time, so a limit of 0 still reaps one that has ended.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return -1;
        // A pidfd turns readable when the child ends; poll() passes over -1.
        pollfd ended{pidFd_, POLLIN, 0};
        ::poll(&ended, 1, int(pidFd_ >= 0 ? left.count() : std::min(left, PollStep).count()));
    }
    return code_;
}

void ChildProcess::Signal(int signal) const
{
    if (pid_ > 0)
        ::kill(pid_, signal);
}

bool ChildProcess::Input(const std::string& text)
{
    // A child that has ended gets nothing, and the test is told so rather
    // than killed.
    ::signal(SIGPIPE, SIG_IGN);
    // A pipe may take only part of the text, so the rest is offered again.
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(inputFd_, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::CloseInput()
{
    if (inputFd_ >= 0)
        ::close(inputFd_);
    // Keeps a second call, such as the destructor's, from closing a descriptor number since
    // reused.
    inputFd_ = -1;
}

std::string ChildProcess::Out() const
{
    return output_.out.empty() ? std::string() : TempDir::ReadFile(output_.out);
}

std::string ChildProcess::Err() const
{
    return output_.err.empty() ? std::string() : TempDir::ReadFile(output_.err);
}

ChildRun RunChild(std::vector<std::string> args, std::chrono::milliseconds limit)
{
    const TempDir dir;
    ChildRun run;
    {
        // The inner scope ends the child before its files are read.
        ChildProcess child(std::move(args), {dir.File("stdout"), dir.File("stderr")});
        run.code = child.Wait(limit);
    }
    run.out = TempDir::ReadFile(dir.File("stdout"));
    run.err = TempDir::ReadFile(dir.File("stderr"));
    return run;
}
