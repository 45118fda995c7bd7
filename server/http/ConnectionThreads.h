#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Threads for connections: each job gets a thread at once, an idle one or a
// new one, so that a slow connection never waits behind another. The caller
// bounds how many jobs run at once; a thread idle for a while ends.
class ConnectionThreads
{
  public:
    // A thread with nothing to do ends after this.
    static constexpr std::chrono::seconds IdleThreadLinger{30};

    ConnectionThreads() = default;
    ~ConnectionThreads(); // joins
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    void Run(std::function<void()> job);
    // Waits for every job to end and every thread to finish. Jobs given
    // after this run on the calling thread.
    void Join();
    size_t Threads() const;

  private:
    void Work(std::list<std::thread>::iterator self);
    void ReapLocked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_; // a thread has finished
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_; // ended threads not yet joined
    size_t idle_ = 0;
    bool stopping_ = false;
};
