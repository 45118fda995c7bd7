#pragma once
// The copies of the database the server makes by itself: once a day a
// consistent copy (SQLite's online backup) beside the database, named
// panelmark.db.daily-YYYY-MM-DD (the date in UTC, the copy's time that of
// the clock given), and only the newest few kept. A copy is due when there
// is none, or when the newest was made 24 hours ago or more and the
// database changed since (a copy of the same again would only push an
// older one out): at the start, then every 24 hours. A failure is logged;
// the server goes on and tries again an hour later.
//
// The copies are judged among themselves, by their dates, never against
// the clock but in one way: a copy dated after today (made while the clock
// was ahead, or the clock is behind now) is kept apart, renamed
// panelmark.db.ahead-YYYY-MM-DD, counted and deleted never, and said (in
// the log and the store's warnings), so that a clock set wrong deletes no
// copy and makes none look old.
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

    // The copies dated after today kept apart; then a copy when one is due,
    // and all but the newest `keep` deleted. The milliseconds until the next
    // one may be due.
    int64_t RunIfDue();
    // The copies of the rotation there are, newest first (file paths).
    std::vector<std::string> Copies() const;
    // Those kept apart, by name.
    std::vector<std::string> KeptApart() const;

  private:
    // The files beside the database named `prefix` and a date (and, kept
    // apart, a number after it), by name.
    std::vector<std::string> Files(const std::string& prefix, bool numbered) const;
    void KeepApartThoseAhead(int64_t now);

    ServerStore& store_;
    int keep_;
    Log log_;
    Clock clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};
