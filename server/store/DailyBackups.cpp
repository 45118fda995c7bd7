/*
 * Makes the dated copies of the database, deletes the oldest beyond the number kept, and sets
 * aside those dated in the future. The thread from Start calls RunIfDue, which first moves the
 * future copies away, then decides from the newest copy left whether one is due, writes it and
 * prunes. What it knows of earlier copies it reads afresh from file names and times, so a restart
 * carries on from them. The mutex guards stop_ alone.
 */
#include "server/store/DailyBackups.h"

#include "server/store/DatabaseRestore.h"
#include "server/store/ServerStore.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace
{
constexpr int64_t DayMs = 24 * 3600 * 1000;
// Also the wait when nothing changed, and the longest single sleep of the thread.
constexpr int64_t RetryMs = 3600 * 1000;
constexpr const char* CopyMark = ".daily-";
constexpr const char* ApartMark = ".ahead-";
constexpr size_t DateLength = 10; // YYYY-MM-DD

// "2026-12-16" for the day of `ms` (UTC).
std::string DateOf(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[40];
    // Padded with zeros, so that dates compared as text fall in calendar order: "2026-02-09" sorts
    // before "2026-02-10".
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return date;
}

// The date a copy's name ends in.
std::string DateOfCopy(const std::string& file)
{
    // Fits only names that end in the date, as those of Copies do: from one kept apart as
    // "2026-12-16-2" it would cut "26-12-16-2".
    return file.substr(file.size() - DateLength);
}

// The time a file was last written, in milliseconds since the epoch.
int64_t ModifiedMs(const std::string& file)
{
    struct stat status {
    };
    // A file whose time cannot be read counts as made in 1970, so more than a day old.
    if (::stat(file.c_str(), &status) != 0)
        return 0;
    return int64_t(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

// The file's times set to `ms`: a copy's time is the clock's that dated it.
void SetModified(const std::string& file, int64_t ms)
{
    const timespec time{std::time_t(ms / 1000), long(ms % 1000) * 1000000};
    const timespec times[2] = {time, time};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

bool IsDate(const std::string& text)
{
    if (text.size() != DateLength)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i == 4 || i == 7 ? text[i] != '-' : !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}
} // namespace

// Nothing runs until Start. The store is kept by reference and must outlive this object.
DailyBackups::DailyBackups(ServerStore& store, int keep, Log log, Clock clock)
    : store_(store), keep_(keep), log_(std::move(log)), clock_(std::move(clock))
{
}

// A std::thread destroyed while still joinable ends the program, so the thread is joined here at
// the latest.
DailyBackups::~DailyBackups()
{
    Stop();
}

std::vector<std::string> DailyBackups::Files(const std::string& mark, bool numbered) const
{
    std::vector<std::string> files;
    const std::filesystem::path database(store_.Path());
    const std::string prefix = database.filename().string() + mark;
    std::error_code error;
    std::filesystem::path directory = database.parent_path();
    if (directory.empty())
        directory = ".";
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < prefix.size() + DateLength || name.compare(0, prefix.size(), prefix) != 0 ||
            !IsDate(name.substr(prefix.size(), DateLength)) || !entry.is_regular_file(error))
            continue;
        // The date and nothing more; kept apart, maybe "-2" after it.
        const std::string rest = name.substr(prefix.size() + DateLength);
        // A ".partial" left by a broken run fails both tests, so an unfinished copy is never
        // listed.
        if (rest.empty() || (numbered && rest.size() > 1 && rest[0] == '-' &&
                             std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(c); })))
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> DailyBackups::Copies() const
{
    std::vector<std::string> copies = Files(CopyMark, false);
    std::reverse(copies.begin(), copies.end()); // the dates sort as the names do
    return copies;
}

std::vector<std::string> DailyBackups::KeptApart() const
{
    return Files(ApartMark, true);
}

void DailyBackups::KeepApartThoseAhead(int64_t now)
{
    const std::string today = DateOf(now);
    for (const std::string& copy : Copies()) {
        if (DateOfCopy(copy) <= today)
            break; // newest first: the rest are older
        std::string apart = store_.Path() + ApartMark + DateOfCopy(copy);
        std::error_code error;
        // A rename would replace a file already there: with the date 2026-12-20 taken, the next
        // name ends in "2026-12-20-2", then "-3".
        for (int n = 2; std::filesystem::exists(apart, error); ++n)
            apart = store_.Path() + ApartMark + DateOfCopy(copy) + "-" + std::to_string(n);
        std::filesystem::rename(copy, apart, error);
        if (log_)
            log_("warning: the daily backup " + copy + " is dated after today (" + today +
                 "): the clock was ahead when it was made, or is behind now; " +
                 (error ? "it could not be kept apart (" + error.message() + ")"
                        : "it is kept apart as " + apart + ", and never deleted by the server"));
    }
    // Built from the files on disk, not from those just renamed, so the warning returns after a
    // restart and is cleared once they are deleted.
    const std::vector<std::string> apart = KeptApart();
    std::string warning;
    if (!apart.empty()) {
        warning = std::to_string(apart.size()) + (apart.size() == 1 ? " daily backup" : " daily backups") +
                  " dated after the day it was found on (the clock was ahead when made, or behind when found) " +
                  (apart.size() == 1 ? "is" : "are") + " kept apart and never deleted by the server:";
        for (const std::string& file : apart)
            warning += " " + std::filesystem::path(file).filename().string();
        warning += "; delete them when they are not needed";
    }
    store_.SetBackupWarning(warning);
}

int64_t DailyBackups::RunIfDue()
{
    // With no copies to keep, future ones are not renamed either.
    if (keep_ <= 0)
        return DayMs;
    const int64_t now = clock_();
    KeepApartThoseAhead(now);
    const std::vector<std::string> before = Copies();
    if (!before.empty()) {
        // A copy's time after the clock's (a step back within its day)
        // counts as now: the next is due within a day whatever the clock did.
        const int64_t newest = std::min(ModifiedMs(before.front()), now);
        // With the newest made 5 hours ago, 19 hours are left.
        if (now - newest < DayMs)
            return newest + DayMs - now;
        if (GenerationOfFile(before.front()) == store_.Generation())
            return RetryMs; // nothing changed since: looked at again in an hour
    }
    const std::string file = store_.Path() + CopyMark + DateOf(now);
    // Written under a name Copies does not list and renamed when whole, so a broken copy neither
    // counts as the newest nor pushes out an older one.
    const std::string partial = file + ".partial";
    std::error_code error;
    std::filesystem::remove(partial, error);
    if (const Outcome copied = store_.Backup(partial); !copied) {
        std::filesystem::remove(partial, error);
        log_("the daily backup " + file + " failed: " + copied.Why().reason + "; it is tried again in an hour");
        return RetryMs;
    }
    // Set before the rename, so the copy appears under its final name with the time the next run
    // counts from.
    SetModified(partial, now);
    std::filesystem::rename(partial, file, error);
    if (error) {
        std::filesystem::remove(partial, error);
        log_("the daily backup " + file + " could not be named: " + error.message());
        return RetryMs;
    }
    // Listed again with the new copy in it: with keep_ at 7 and 8 copies, index 7, the oldest,
    // goes.
    const std::vector<std::string> copies = Copies();
    for (size_t i = size_t(keep_); i < copies.size(); ++i)
        if (!std::filesystem::remove(copies[i], error) && error)
            log_("an old daily backup " + copies[i] + " could not be deleted: " + error.message());
    return DayMs;
}

// To be called once: after Stop, stop_ stays true and a new thread would end at once, and
// assigning to a thread still joinable ends the program.
void DailyBackups::Start()
{
    if (keep_ <= 0)
        return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            // Released during the copy, so Stop can set stop_ meanwhile; its join still waits
            // until the copy is finished.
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
        // Under the mutex, or the thread could test stop_, miss the notification and sleep up to
        // an hour more.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Not joinable when Start made no thread or Stop already ran, as when the destructor follows
    // an explicit Stop.
    if (thread_.joinable())
        thread_.join();
}
