#pragma once
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// Where a child's standard output and standard error go: each into a file
// made anew, or /dev/null when its name is empty. With the same file for
// both, they share it, in the order the child writes them.
struct ChildOutput {
    std::string out;
    std::string err;
};

// Where a child's standard input comes from: the test's own, or a pipe the
// test writes into (ChildProcess::Input).
enum class ChildInput { None, Pipe };

// A program run as a child process of the test, killed (SIGKILL) and reaped
// with the object if it still runs.
class ChildProcess
{
  public:
    // Starts args[0] (a path, or a name looked up in PATH) with the
    // arguments after it, in the test's environment with `environment`'s
    // "NAME=value" entries in place of (or beside) its own.
    explicit ChildProcess(std::vector<std::string> args, ChildOutput output = {}, ChildInput input = ChildInput::None,
                          std::vector<std::string> environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started_; }
    // While it runs; -1 once it has ended or when it did not start.
    pid_t Pid() const { return pid_; }

    // Its exit code once it has ended within `limit`, 128 + the signal's
    // number when a signal ended it; -1 while it runs on or when it did not
    // start. Once ended, the same code again at once.
    int Wait(std::chrono::milliseconds limit);
    // Sends `signal` while it runs.
    void Signal(int signal) const;
    // With ChildInput::Pipe: writes `text` to its standard input (false when
    // it cannot), or closes it (the child reads its end).
    bool Input(const std::string& text);
    void CloseInput();

    // What its output files hold so far; empty for /dev/null.
    std::string Out() const;
    std::string Err() const;

  private:
    ChildOutput output_;
    bool started_ = false;
    pid_t pid_ = -1;
    int pidFd_ = -1;   // wakes a Wait when the child ends; -1 where the kernel has none
    int inputFd_ = -1; // the write end of its standard input's pipe
    int code_ = -1;
};

// A program's whole run: its exit code (as ChildProcess::Wait gives it, -1
// when it was still running after the limit and was killed) and what it
// wrote to standard output and standard error.
struct ChildRun {
    int code = -1;
    std::string out;
    std::string err;
};

ChildRun RunChild(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(60));
