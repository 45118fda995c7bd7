/*
 * Forks a child onto a new pseudo-terminal and gathers its output until the awaited line is
 * complete, the terminal closes or time runs out. The loop's flags then decide which signal, if
 * any, precedes the reaping.
 */
#include "support/Terminal.h"

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

TerminalRun RunOnATerminal(const std::vector<std::string>& args, const std::string& until,
                           std::chrono::milliseconds limit)
{
    TerminalRun run;
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool seen = false, ended = false;
    while (!seen && !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd ready{terminal, POLLIN, 0};
        // Waits at most 100 ms at a time; a timeout or an interrupted poll goes round to check the
        // deadline again.
        if (::poll(&ready, 1, int(std::min<long long>(left.count(), 100))) <= 0)
            continue;
        char buffer[512];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) {
            ended = true; // the program has closed the terminal: it ended
            break;
        }
        run.output.append(buffer, size_t(got));
        // Searches everything gathered so far, since one read may end in the middle of `until`.
        const size_t at = until.empty() ? std::string::npos : run.output.find(until);
        seen = at != std::string::npos && run.output.find('\n', at) != std::string::npos;
    }
    if (!ended)
        ::kill(pid, run.timedOut ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(terminal);
    // SIGKILL (9) gives 137; a program that handles SIGTERM and exits reports its own code, and a
    // failed execv 127.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
