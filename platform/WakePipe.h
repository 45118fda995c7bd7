#pragma once
#include <string>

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
