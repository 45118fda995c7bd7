// The server's database on its own: the schema's version, commits and the
// audit, what is pending, shows, the history, backup and restore.
#include "server/store/ServerStore.h"
#include "support/Has.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace
{
// Sets the schema version of the database `file` as another program would.
void SetVersion(const std::string& file, int version)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

LabelValue Edit(int slot, const std::string& text, const std::string& origin = "api")
{
    return {slot, text, 0xFFFFFF, {origin, "127.0.0.1", ""}, false};
}

const ChangeSource NoStyle{};

TEST(Store, EditsArePendingUntilWrittenAndComeBackAtTheNextOpen)
{
    TempDir dir;
    const std::string file = dir.File("panelmark.db");
    std::string why;
    {
        ServerStore store;
        ASSERT_TRUE(store.Open(file, StoreSync::Full, why)) << why;
        ASSERT_TRUE(store.Commit({Edit(3, "Cam 3"), Edit(4, "Cam 4")}, std::nullopt, NoStyle, why)) << why;
        ASSERT_TRUE(store.Commit({{5, "Read", 0xFF0000, {"device", "", ""}, true}}, std::nullopt, NoStyle, why));
        store.MarkWritten({{3, "Cam 3", 0xFFFFFF}, {4, "Other", 0xFFFFFF}}); // 4 holds another text
    }
    ServerStore store;
    ASSERT_TRUE(store.Open(file, StoreSync::Normal, why)) << why;
    const auto labels = store.Labels();
    ASSERT_TRUE(labels[3] && labels[4] && labels[5]);
    EXPECT_FALSE(labels[3]->pending);
    EXPECT_TRUE(labels[4]->pending);
    EXPECT_FALSE(labels[5]->pending);
    EXPECT_EQ(labels[5]->colour, 0xFF0000u);
    EXPECT_FALSE(labels[6]);

    // One audit row per change; a value committed again changes nothing.
    ASSERT_TRUE(store.Commit({Edit(3, "Cam 3"), Edit(3, "Cam 3b", "web")},
                             std::pair<std::string, std::string>{"{\"bold\":false}", "{\"bold\":true}"},
                             {"style", "127.0.0.9", ""}, why));
    const std::vector<AuditEntry> audit = store.Audit({});
    ASSERT_EQ(audit.size(), 5u);
    EXPECT_EQ(audit[3].slot, 3);
    EXPECT_EQ(audit[3].beforeText, "Cam 3");
    EXPECT_EQ(audit[3].afterText, "Cam 3b");
    EXPECT_EQ(audit[3].origin, "web");
    EXPECT_FALSE(audit[4].slot);
    EXPECT_EQ(audit[4].origin, "style");
    EXPECT_EQ(audit[4].client, "127.0.0.9");
    AuditQuery query;
    query.origin = "device";
    EXPECT_EQ(store.Audit(query).size(), 1u);
    query = {};
    query.slot = 3;
    query.limit = 1;
    query.afterId = audit[0].id;
    ASSERT_EQ(store.Audit(query).size(), 1u);
    EXPECT_EQ(store.Audit(query)[0].id, audit[3].id);
    EXPECT_EQ(store.Prune(1), 0);
    EXPECT_GT(store.SizeBytes(), 0);
}

TEST(Store, ADatabaseOfANewerSchemaOrNoneAtAllIsRefusedAndLeftAsItIs)
{
    TempDir dir;
    std::string why;
    {
        ServerStore store;
        ASSERT_TRUE(store.Open(dir.File("newer.db"), StoreSync::Full, why)) << why;
    }
    SetVersion(dir.File("newer.db"), StoreSchemaVersion + 1);
    TempDir::WriteFile(dir.File("text.db"), "not a database, just some text that is long enough to have a header");
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"newer.db", "has schema version 2, newer than this program's 1"},
        {"text.db", "is not a database this program can read"},
        {"missing/panelmark.db", "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string before = TempDir::ReadFile(dir.File(c.file));
        ServerStore store;
        EXPECT_FALSE(store.Open(dir.File(c.file), StoreSync::Full, why));
        EXPECT_TRUE(Has(why, c.reason)) << why;
        EXPECT_EQ(TempDir::ReadFile(dir.File(c.file)), before);
        std::string restored;
        if (std::string(c.file) != "missing/panelmark.db") {
            EXPECT_FALSE(RestoreDatabase(dir.File(c.file), dir.File("restored.db"), restored));
            EXPECT_TRUE(Has(restored, c.reason)) << restored;
        }
    }
}

TEST(Store, ABackupTakenWhileItIsUsedRestoresEverything)
{
    TempDir dir;
    std::string why;
    ServerStore store;
    ASSERT_TRUE(store.Open(dir.File("panelmark.db"), StoreSync::Full, why)) << why;
    ASSERT_TRUE(store.Commit({Edit(1, "Kept")}, std::nullopt, NoStyle, why));
    Show show;
    show.name = "Morning";
    show.labels = {{0, "Cam", 0xFF}};
    bool conflict = false;
    const int64_t id = store.SaveShow(show, conflict, why);
    ASSERT_GT(id, 0) << why;
    EXPECT_EQ(store.SaveShow(show, conflict, why), 0);
    EXPECT_TRUE(conflict);
    WriteRecord write;
    write.timeMs = NowMs();
    write.mode = "changed";
    write.outcome = "done";
    write.slots = {{1, std::nullopt, 0xFFFFFFFF, "Kept", 0xFFFFFF}};
    write.labels = {{1, "Kept", 0xFFFFFF}};
    const int64_t written = store.RecordWrite(write);
    ASSERT_GT(written, 0);

    ASSERT_TRUE(store.Backup(dir.File("copy.db"), why)) << why;
    ASSERT_TRUE(store.Commit({Edit(1, "After the backup")}, std::nullopt, NoStyle, why));
    ASSERT_TRUE(RestoreDatabase(dir.File("copy.db"), dir.File("restored.db"), why)) << why;
    ServerStore restored;
    ASSERT_TRUE(restored.Open(dir.File("restored.db"), StoreSync::Full, why)) << why;
    EXPECT_EQ(restored.Labels()[1]->text, "Kept");
    ASSERT_TRUE(restored.FindShow(id));
    EXPECT_EQ(restored.FindShow(id)->labels[0].text, "Cam");
    const std::optional<WriteRecord> kept = restored.Write(written);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->slots.size(), 1u);
    EXPECT_FALSE(kept->slots[0].beforeText);
    EXPECT_EQ(kept->labels[0].text, "Kept");
    EXPECT_EQ(restored.Writes(0, 10).size(), 1u);
}

TEST(Store, TimesAreReadAsUtc)
{
    const struct {
        const char* text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"1970-01-01", 0},
        {"2026-12-16T20:31:02Z", 1797453062000},
        {"2026-12-16T20:31:02.250Z", 1797453062250},
        {"2026-12-16T20:31:02", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-12-16T20:31:02+01:00", std::nullopt},
        {"2028-02-29", 1835395200000},
        // Blanks and signs where digits belong, days and times that are not
        // on the clock or the calendar (these were taken, and moved on).
        {"2026- 1-16", std::nullopt},
        {"2026-+1-16", std::nullopt},
        {"2026-12-16T-1:00:00Z", std::nullopt},
        {"2026-02-31", std::nullopt},
        {"2027-02-29", std::nullopt},
        {"2026-12-16T20:31:60Z", std::nullopt},
        {"2026-12-16T20:31:02.-25Z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseIsoTime(c.text), c.ms) << c.text;
    EXPECT_EQ(IsoTimeMs(1797453062250), "2026-12-16T20:31:02.250Z");
}

} // namespace
