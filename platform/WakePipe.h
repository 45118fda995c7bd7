#pragma once
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <vector>

// What wakes a thread that sleeps in poll(): a pipe whose read end the
// thread polls beside its sockets, and whose write end another thread writes
// one byte to when the sleeper must look up (to stop, say).
class WakePipe
{
  public:
    WakePipe() = default;
    ~WakePipe() { Close(); }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // False with the reason when no pipe can be made; opening an open pipe
    // does nothing.
    bool Open(std::string* why = nullptr);
    // The end to poll for reading; -1 when closed.
    int PollFd() const { return fds_[0]; }
    void Wake() const;
    void Close();

  private:
    int fds_[2]{-1, -1};
};

// The time a poll may sleep: the earliest of the deadlines it is given, in
// whole milliseconds rounded up and held to 0..60000; with none, no limit.
class PollTimeout
{
  public:
    using Clock = std::chrono::steady_clock;

    void Until(Clock::time_point when, Clock::time_point now)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        ms_ = ms_ < 0 ? ms : std::min(ms_, ms);
    }
    int Ms() const { return ms_; } // -1: no limit

  private:
    int ms_ = -1;
};

// The loop of a thread that sleeps in poll() beside a wake pipe, until
// `stop` is set (and the pipe woken) or poll fails. Each round
// `prepare(fds, timeout)` appends what to poll after fds[0], the pipe's read
// end, and gives its deadlines; when poll returns without `stop`,
// `handle(fds)` takes what is ready. An interrupted poll is a round with
// nothing ready.
template <class Prepare, class Handle>
void RunPollLoop(const WakePipe& wake, const std::atomic<bool>& stop, Prepare&& prepare, Handle&& handle)
{
    std::vector<pollfd> fds;
    while (!stop) {
        fds.assign(1, pollfd{wake.PollFd(), POLLIN, 0});
        PollTimeout timeout;
        prepare(fds, timeout);
        if (::poll(fds.data(), fds.size(), timeout.Ms()) < 0 && errno != EINTR)
            return;
        if (stop)
            return;
        handle(fds);
    }
}
