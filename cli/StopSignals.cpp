#include "cli/StopSignals.h"

#include "cli/Tool.h"

#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace
{
// How often the watching thread looks whether its command has ended.
constexpr long WatchPauseMs = 50;

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
    }
}

// One line on standard error from the watching thread: written whole, at
// once, beside whatever the command prints (a progress bar ends its line).
void Say(const std::string& line)
{
    const std::string text = "\n" + std::string(ToolName) + ": " + line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

// Ends the process by `signal`, as it would have ended without the watcher.
[[noreturn]] void EndBy(int signal)
{
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}
} // namespace

StopSignals::StopSignals()
{
    sigemptyset(&signals_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals_, signal);
    pthread_sigmask(SIG_BLOCK, &signals_, &before_);
    thread_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals()
{
    stop_ = true;
    thread_.join();
    // A signal that came after the write's report is taken here: the tool
    // ends right after it anyway, with what it said.
    const timespec now{0, 0};
    while (sigtimedwait(&signals_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void StopSignals::Watch()
{
    const timespec pause{0, WatchPauseMs * 1000000};
    while (!stop_) {
        const int signal = sigtimedwait(&signals_, nullptr, &pause);
        if (signal <= 0)
            continue;
        if (!armed_)
            EndBy(signal); // nothing written yet: as before
        const char* name = SignalName(signal);
        const char* none = nullptr;
        first_.compare_exchange_strong(none, name);
        const WriteInterrupt::Level before = interrupt_.Requested();
        if (before == WriteInterrupt::Level::StopAtOnce)
            EndBy(signal);
        switch (interrupt_.Request()) {
        case WriteInterrupt::Level::StopWriting:
            Say(std::string(name) +
                ": the write stops once the page it is on is done, then reads back what it touched to say what "
                "the flash holds (again: stop at once)");
            break;
        default:
            Say(std::string(name) + " again: stopping at once; what was not read back is not known (again: end "
                                    "without a word)");
            break;
        }
    }
}
