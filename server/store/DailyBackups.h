#pragma once
// The copies of the database the server makes by itself: once a day a
// consistent copy (SQLite's online backup) beside the database, named
// panelmark.db.daily-YYYY-MM-DD (the date in UTC), and only the newest few
// kept. A copy is due when there is none or the newest was made 24 hours ago
// or more (at the start, then every 24 hours). A failure is logged; the
// server goes on and tries again an hour later.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ServerStore;

inline constexpr int DefaultDailyBackups = 7;

class DailyBackups
{
  public:
    using Clock = std::function<int64_t()>; // milliseconds since the epoch
    using Log = std::function<void(const std::string&)>;

    // `keep`: how many copies stay (0: none is made, none is deleted).
    DailyBackups(ServerStore& store, int keep, Log log, Clock clock);
    ~DailyBackups();
    DailyBackups(const DailyBackups&) = delete;
    DailyBackups& operator=(const DailyBackups&) = delete;

    // A thread that makes each copy when it is due, until Stop.
    void Start();
    void Stop();

    // A copy now when one is due, then all but the newest `keep` deleted.
    // The milliseconds until the next one is due.
    int64_t RunIfDue();
    // The copies there are, newest first (file paths).
    std::vector<std::string> Copies() const;

  private:
    ServerStore& store_;
    int keep_;
    Log log_;
    Clock clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
