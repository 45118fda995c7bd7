// The model's edits and the store together: edits from many threads
// committed in groups, in their order; a failed commit answered and retried;
// the daily copies of the database.
#include "labels/model/SlotTable.h"
#include "server/events/EventHub.h"
#include "server/store/DailyBackups.h"
#include "server/store/ServerStore.h"
#include "server/switcher/LabelModel.h"
#include "support/Has.h"
#include "support/Succeeded.h"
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
        ASSERT_TRUE(Succeeded(store.Open(dir.File("panelmark.db"), StoreSync::Full)));
        const Result<SwitcherStore*> found = store.Switcher(DefaultSwitcherName, BoundSlotLayout());
        ASSERT_TRUE(Succeeded(found));
        part = *found;
        model.SetStore(part);
    }

    Outcome SetText(int slot, const std::string& text)
    {
        const ChangeSource source{"api", "127.0.0.1", ""};
        return model.Edit([&](LabelDocument& document,
                              const FlashContents&) { document.Labels().SetText(slot, text, EditOrigin::Api); },
                          &source);
    }

    std::vector<AuditEntry> AllAudit()
    {
        AuditQuery query;
        query.limit = 100000;
        return part->Audit(query);
    }

    TempDir dir;
    ServerStore store;
    SwitcherStore* part = nullptr;
    EventHub hub;
    LabelModel model{hub};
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
    const auto stored = part->Labels();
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
    const Outcome first = SetText(3, "First");
    ASSERT_FALSE(first.Ok());
    EXPECT_EQ(first.Why().kind, FailureKind::Failed);
    EXPECT_NE(first.Why().reason.find("could not be stored"), std::string::npos) << first.Why().reason;
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_FALSE(part->Labels()[3]);
    const Outcome second = SetText(4, "Second");
    ASSERT_TRUE(second.Ok()) << second.Why().reason;
    const auto stored = part->Labels();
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

// A store with one label committed, and its daily copies on a clock the test moves.
struct Copied {
    Copied()
    {
        store.SetClock([this] { return now; });
        EXPECT_TRUE(Succeeded(store.Open(dir.File("panelmark.db"), StoreSync::Full)));
        const Result<SwitcherStore*> found = store.Switcher(DefaultSwitcherName, BoundSlotLayout());
        EXPECT_TRUE(Succeeded(found));
        part = found ? *found : nullptr;
        Edit("Cam 1");
    }
    void Edit(const std::string& text)
    {
        ASSERT_TRUE(Succeeded(part->Commit({{1, text, 0xFFFFFF, {"api", "", ""}, false}}, std::nullopt, {})));
    }
    std::vector<std::string> Names(const std::vector<std::string>& files) const
    {
        std::vector<std::string> names;
        for (const std::string& file : files)
            names.push_back(std::filesystem::path(file).filename().string());
        return names;
    }

    TempDir dir;
    ServerStore store;
    SwitcherStore* part = nullptr;
    int64_t now = Dec16Noon;
    std::vector<std::string> logged;
    DailyBackups daily{store, 7, [this](const std::string& line) { logged.push_back(line); }, [this] { return now; }};
};

TEST(DailyBackups, ACopyIsMadeWhenTheNewestIsADayOldAndOnlyTheNewestAreKept)
{
    Copied c;
    const std::string base = c.dir.File("panelmark.db.daily-");
    for (int day = 5; day <= 14; ++day) // ten copies, the newest two days old
        Touch(base + "2026-12-" + (day < 10 ? "0" : "") + std::to_string(day), Dec16Noon - int64_t(16 - day) * Day);
    Touch(c.dir.File("panelmark.db.daily-notes"), Dec16Noon - 30 * Day); // not a copy: left alone

    EXPECT_EQ(c.daily.RunIfDue(), Day);
    std::vector<std::string> copies = c.daily.Copies();
    ASSERT_EQ(copies.size(), 7u);
    EXPECT_EQ(copies.front(), base + "2026-12-16");
    EXPECT_EQ(copies.back(), base + "2026-12-09");
    EXPECT_TRUE(std::filesystem::exists(c.dir.File("panelmark.db.daily-notes")));
    EXPECT_TRUE(c.logged.empty());
    // The copy is a database holding what was committed.
    ServerStore copy;
    ASSERT_TRUE(Succeeded(copy.Open(copies.front(), StoreSync::Full)));
    const Result<SwitcherStore*> found = copy.Switcher(DefaultSwitcherName, BoundSlotLayout());
    ASSERT_TRUE(Succeeded(found));
    SwitcherStore* part = *found;
    ASSERT_TRUE(part->Labels()[1]);
    EXPECT_EQ(part->Labels()[1]->text, "Cam 1");

    // The copy just made is the clock's: an hour on none is due; a day and a
    // minute later none while nothing changed, one once something did.
    c.now = Dec16Noon + 3600 * 1000;
    EXPECT_EQ(c.daily.RunIfDue(), 23 * 3600 * 1000);
    c.now = Dec16Noon + Day + 60 * 1000;
    EXPECT_EQ(c.daily.RunIfDue(), 3600 * 1000);
    EXPECT_EQ(c.daily.Copies().front(), base + "2026-12-16");
    c.Edit("Cam 1 again");
    EXPECT_EQ(c.daily.RunIfDue(), Day);
    copies = c.daily.Copies();
    ASSERT_EQ(copies.size(), 7u);
    EXPECT_EQ(copies.front(), base + "2026-12-17");
    EXPECT_EQ(copies.back(), base + "2026-12-10");
}

// The clock set 450 days ahead and back: the copies are judged by their own
// order; those dated after today are kept apart and said, and none is
// deleted but by the rotation of the newest seven (a copy made while the
// clock was ahead is newer than those before it, and counts among them until
// it is kept apart).
TEST(DailyBackups, ACopyDatedAfterTodayIsKeptApartAndNoneIsLostToAClockJump)
{
    Copied c;
    const std::string base = c.dir.File("panelmark.db.daily-");
    for (int day = 10; day <= 15; ++day) // six copies, one a day, the newest a day old
        Touch(base + "2026-12-" + std::to_string(day), Dec16Noon - int64_t(16 - day) * Day);
    EXPECT_EQ(c.daily.RunIfDue(), Day);
    const std::vector<std::string> real = c.Names(c.daily.Copies());
    ASSERT_EQ(real.size(), 7u);

    c.now = Dec16Noon + 450 * Day; // nothing changed: nothing is due
    EXPECT_EQ(c.daily.RunIfDue(), 3600 * 1000);
    c.Edit("While ahead");
    EXPECT_EQ(c.daily.RunIfDue(), Day);
    ASSERT_EQ(c.daily.Copies().size(), 7u) << "the newest seven by their dates";
    EXPECT_EQ(c.Names(c.daily.Copies()).front(), "panelmark.db.daily-2028-03-10");

    c.now = Dec16Noon + 2 * Day; // back, two days on
    c.Edit("Back");
    EXPECT_EQ(c.daily.RunIfDue(), Day);
    EXPECT_EQ(c.Names(c.daily.KeptApart()), std::vector<std::string>{"panelmark.db.ahead-2028-03-10"});
    ASSERT_EQ(c.logged.size(), 1u);
    EXPECT_TRUE(Has(c.logged[0], "panelmark.db.daily-2028-03-10 is dated after today (2026-12-18)")) << c.logged[0];
    const std::vector<std::string> warnings = c.store.Warnings(); // also the clock's, behind the newest entry
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(Has(warnings[1], "1 daily backup dated after the day it was found on")) << warnings[1];
    // Every copy of before the jump is there, the newest made after it too;
    // the oldest went as one more was made, as on any day.
    std::vector<std::string> expected(real.begin(), real.end() - 1);
    expected.insert(expected.begin(), "panelmark.db.daily-2026-12-18");
    EXPECT_EQ(c.Names(c.daily.Copies()), expected);
    for (int day = 3; day <= 9; ++day) { // a week on: the one kept apart stays
        c.now = Dec16Noon + day * Day;
        c.Edit("Day " + std::to_string(day));
        EXPECT_EQ(c.daily.RunIfDue(), Day);
    }
    EXPECT_EQ(c.Names(c.daily.Copies()).front(), "panelmark.db.daily-2026-12-25");
    EXPECT_EQ(c.daily.Copies().size(), 7u);
    EXPECT_EQ(c.daily.KeptApart().size(), 1u);
}

TEST(DailyBackups, NoneAreMadeWhenTurnedOffAndAFailureIsLogged)
{
    TempDir dir;
    ServerStore store;
    ASSERT_TRUE(Succeeded(store.Open(dir.File("panelmark.db"), StoreSync::Full)));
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
