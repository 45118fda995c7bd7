#include "server/store/DailyBackups.h"

#include "server/store/ServerStore.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace
{
constexpr int64_t DayMs = 24 * 3600 * 1000;
constexpr int64_t RetryMs = 3600 * 1000;

// "panelmark.db.daily-2026-12-16" for `path` and the day of `ms`.
std::string CopyName(const std::string& path, int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return path + ".daily-" + date;
}

// The time a file was last written, in milliseconds since the epoch.
int64_t ModifiedMs(const std::string& file)
{
    struct stat status {
    };
    if (::stat(file.c_str(), &status) != 0)
        return 0;
    return int64_t(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}
} // namespace

DailyBackups::DailyBackups(ServerStore& store, int keep, Log log, Clock clock)
    : store_(store), keep_(keep), log_(std::move(log)), clock_(std::move(clock))
{
}

DailyBackups::~DailyBackups()
{
    Stop();
}

std::vector<std::string> DailyBackups::Copies() const
{
    std::vector<std::string> copies;
    const std::filesystem::path database(store_.Path());
    const std::string prefix = database.filename().string() + ".daily-";
    std::error_code error;
    std::filesystem::path directory = database.parent_path();
    if (directory.empty())
        directory = ".";
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // The date's ten characters after the prefix, and nothing more.
        if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0 &&
            entry.is_regular_file(error))
            copies.push_back(entry.path().string());
    }
    std::sort(copies.rbegin(), copies.rend()); // the dates sort as the names do
    return copies;
}

int64_t DailyBackups::RunIfDue()
{
    if (keep_ <= 0)
        return DayMs;
    const int64_t now = clock_();
    int64_t newest = 0;
    for (const std::string& copy : Copies())
        newest = std::max(newest, ModifiedMs(copy));
    if (newest != 0 && now - newest < DayMs)
        return newest + DayMs - now;
    const std::string file = CopyName(store_.Path(), now);
    const std::string partial = file + ".partial";
    std::string why;
    std::error_code error;
    std::filesystem::remove(partial, error);
    if (!store_.Backup(partial, why)) {
        std::filesystem::remove(partial, error);
        log_("the daily backup " + file + " failed: " + why + "; it is tried again in an hour");
        return RetryMs;
    }
    std::filesystem::rename(partial, file, error);
    if (error) {
        std::filesystem::remove(partial, error);
        log_("the daily backup " + file + " could not be named: " + error.message());
        return RetryMs;
    }
    const std::vector<std::string> copies = Copies();
    for (size_t i = size_t(keep_); i < copies.size(); ++i)
        if (!std::filesystem::remove(copies[i], error) && error)
            log_("an old daily backup " + copies[i] + " could not be deleted: " + error.message());
    return DayMs;
}

void DailyBackups::Start()
{
    if (keep_ <= 0)
        return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            const int64_t next = RunIfDue();
            lock.lock();
            // At most an hour at a time: a clock set forward is noticed.
            wake_.wait_for(lock, std::chrono::milliseconds(std::min(next, RetryMs)), [this] { return stop_; });
        }
    });
}

void DailyBackups::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}
