/*
 * Runs jobs on threads that are started on demand and end when idle. Run queues a job and either
 * wakes a waiting worker or starts one. Work takes jobs until a wait brings none, then moves its
 * own handle to finished_, where a later Run or Join joins it.
 */
#include "server/http/ConnectionThreads.h"

ConnectionThreads::~ConnectionThreads()
{
    Join();
}

void ConnectionThreads::Run(std::function<void()> job)
{
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job();
        return;
    }
    ReapLocked(lock);
    jobs_.push_back(std::move(job));
    // A notified worker stays in idle_ until it wakes, so the count is compared with the whole
    // queue: one idle worker and two queued jobs start another thread.
    if (idle_ >= jobs_.size()) {
        work_.notify_one();
        return;
    }
    // The new thread must take mutex_ first, so its handle is stored before Work can splice it
    // away.
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { Work(self); });
}

void ConnectionThreads::Work(std::list<std::thread>::iterator self)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = work_.wait_for(lock, IdleThreadLinger, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty() && (stopping_ || !woken))
            break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what the job held goes before the thread waits again
        lock.lock();
    }
    // Joined later by whoever reaps, never by itself.
    finished_.splice(finished_.end(), threads_, self);
    ended_.notify_all();
}

void ConnectionThreads::ReapLocked(std::unique_lock<std::mutex>& lock)
{
    std::list<std::thread> ended;
    ended.swap(finished_);
    // Joining unlocked lets other threads queue and take jobs meanwhile.
    lock.unlock();
    for (std::thread& t : ended)
        t.join();
    lock.lock();
}

void ConnectionThreads::Join()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    for (;;) {
        ReapLocked(lock);
        if (threads_.empty() && finished_.empty())
            return;
        ended_.wait(lock, [&] { return !finished_.empty(); });
    }
}

size_t ConnectionThreads::Threads() const
{
    std::lock_guard lock(mutex_);
    return threads_.size();
}
