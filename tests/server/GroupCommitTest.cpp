// The model's edits and the store together: edits from many threads
// committed in groups, in their order; a failed commit answered and retried;
// the daily copies of the database.
#include "server/EventHub.h"
#include "server/LabelModel.h"
#include "server/Metrics.h"
#include "server/store/DailyBackups.h"
#include "server/store/ServerStore.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace
{
class StoredModel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(store.Open(dir.File("panelmark.db"), StoreSync::Full, why)) << why;
        model.SetStore(&store);
    }

    bool SetText(int slot, const std::string& text, std::string* failure = nullptr)
    {
        const ChangeSource source{"api", "127.0.0.1", ""};
        return model.Edit([&](LabelDocument& document,
                              const FlashContents&) { document.Labels().SetText(slot, text, EditOrigin::Api); },
                          &source, failure);
    }

    std::vector<AuditEntry> AllAudit()
    {
        AuditQuery query;
        query.limit = 100000;
        return store.Audit(query);
    }

    TempDir dir;
    ServerStore store;
    EventHub hub;
    Metrics metrics;
    LabelModel model{hub, metrics};
};

TEST_F(StoredModel, EditsFromManyThreadsAreAllStoredAndAuditedInTheirOrder)
{
    constexpr int Threads = 8, Each = 40;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            // Two threads share each slot: their edits interleave there.
            const int slot = 1 + t / 2;
            for (int i = 0; i < Each; ++i)
                if (!SetText(slot, "t" + std::to_string(t) + "-" + std::to_string(i)))
                    ++refused;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused, 0);

    // Every change has its row, and each row's "before" is the previous
    // row's "after" of its slot: the rows keep the order of the edits.
    const std::vector<AuditEntry> audit = AllAudit();
    std::map<int, std::string> last;
    size_t rows = 0;
    for (const AuditEntry& entry : audit) {
        ASSERT_TRUE(entry.slot);
        if (last.count(*entry.slot)) {
            EXPECT_EQ(entry.beforeText.value_or("?"), last[*entry.slot]) << "row " << entry.id;
        }
        last[*entry.slot] = entry.afterText.value_or("");
        ++rows;
    }
    EXPECT_GE(rows, size_t(Threads * Each - Threads)); // an edit may repeat its slot's text: no row then
    const auto stored = store.Labels();
    model.Read([&](LabelDocument& document, const FlashContents&) {
        for (int slot = 1; slot <= Threads / 2; ++slot) {
            ASSERT_TRUE(stored[size_t(slot)]);
            EXPECT_EQ(stored[size_t(slot)]->text, document.Labels().Text(slot));
            EXPECT_TRUE(stored[size_t(slot)]->pending);
            EXPECT_EQ(last[slot], document.Labels().Text(slot));
        }
    });
}

TEST_F(StoredModel, AFailedCommitIsAnsweredAndItsEditIsStoredWithTheNext)
{
    // Another connection holds the write lock: the commit waits out SQLite's
    // busy timeout and fails.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("panelmark.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string failure;
    EXPECT_FALSE(SetText(3, "First", &failure));
    EXPECT_NE(failure.find("could not be stored"), std::string::npos) << failure;
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_FALSE(store.Labels()[3]);
    ASSERT_TRUE(SetText(4, "Second", &failure)) << failure;
    const auto stored = store.Labels();
    ASSERT_TRUE(stored[3]);
    EXPECT_EQ(stored[3]->text, "First");
    EXPECT_EQ(stored[4]->text, "Second");
    const std::vector<AuditEntry> audit = AllAudit();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].slot, 3);
    EXPECT_EQ(audit[1].slot, 4);
}

// --- Daily copies ---------------------------------------------------------

constexpr int64_t Day = 24 * 3600 * 1000;
constexpr int64_t Dec16Noon = 1797422400000; // 2026-12-16T12:00:00Z

void Touch(const std::string& file, int64_t ms)
{
    std::ofstream(file) << "old copy";
    const timespec times[2] = {{time_t(ms / 1000), 0}, {time_t(ms / 1000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DailyBackups, ACopyIsMadeWhenTheNewestIsADayOldAndOnlyTheNewestAreKept)
{
    TempDir dir;
    ServerStore store;
    std::string why;
    ASSERT_TRUE(store.Open(dir.File("panelmark.db"), StoreSync::Full, why)) << why;
    ASSERT_TRUE(store.Commit({{1, "Cam 1", 0xFFFFFF, {"api", "", ""}, false}}, std::nullopt, {}, why)) << why;
    const std::string base = dir.File("panelmark.db.daily-");
    for (int day = 5; day <= 14; ++day) // ten copies, the newest two days old
        Touch(base + "2026-12-" + (day < 10 ? "0" : "") + std::to_string(day), Dec16Noon - int64_t(16 - day) * Day);
    Touch(dir.File("panelmark.db.daily-notes"), Dec16Noon - 30 * Day); // not a copy: left alone

    int64_t now = Dec16Noon;
    std::vector<std::string> logged;
    DailyBackups daily(
        store, 7, [&](const std::string& line) { logged.push_back(line); }, [&] { return now; });
    EXPECT_EQ(daily.RunIfDue(), Day);
    std::vector<std::string> copies = daily.Copies();
    ASSERT_EQ(copies.size(), 7u);
    EXPECT_EQ(copies.front(), base + "2026-12-16");
    EXPECT_EQ(copies.back(), base + "2026-12-09");
    EXPECT_TRUE(std::filesystem::exists(dir.File("panelmark.db.daily-notes")));
    EXPECT_TRUE(logged.empty());
    // The copy is a database holding what was committed.
    ServerStore copy;
    ASSERT_TRUE(copy.Open(copies.front(), StoreSync::Full, why)) << why;
    ASSERT_TRUE(copy.Labels()[1]);
    EXPECT_EQ(copy.Labels()[1]->text, "Cam 1");

    // The copy just made was written now (the real clock): with the clock
    // an hour on, none is due; a day and a minute later one is.
    const int64_t made = NowMs();
    now = made + 3600 * 1000;
    EXPECT_GT(daily.RunIfDue(), 22 * 3600 * 1000);
    EXPECT_EQ(daily.Copies().size(), 7u);
    now = made + Day + 60 * 1000;
    EXPECT_EQ(daily.RunIfDue(), Day);
    copies = daily.Copies();
    ASSERT_EQ(copies.size(), 7u);
    EXPECT_NE(copies.front(), base + "2026-12-16"); // the clock's day, whatever it is
}

TEST(DailyBackups, NoneAreMadeWhenTurnedOffAndAFailureIsLogged)
{
    TempDir dir;
    ServerStore store;
    std::string why;
    ASSERT_TRUE(store.Open(dir.File("panelmark.db"), StoreSync::Full, why)) << why;
    std::vector<std::string> logged;
    const auto log = [&](const std::string& line) { logged.push_back(line); };
    DailyBackups off(store, 0, log, [] { return Dec16Noon; });
    off.RunIfDue();
    EXPECT_TRUE(off.Copies().empty());

    // The copy's place is taken by a directory: it cannot be made.
    std::filesystem::create_directories(dir.File("panelmark.db.daily-2026-12-16.partial/x"));
    DailyBackups on(store, 7, log, [] { return Dec16Noon; });
    EXPECT_EQ(on.RunIfDue(), 3600 * 1000);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("daily backup"), std::string::npos) << logged[0];
    EXPECT_TRUE(on.Copies().empty());
}

} // namespace
