// The server's database on its own: the schema's version and the migration
// of a real version-1 file, commits and the audit, what is pending, the
// switchers' rows apart, shows, the history, retention on a clock that
// jumps, backup and restore.
#include "labels/model/SlotTable.h"
#include "server/store/DatabaseRestore.h"
#include "server/store/ServerStore.h"
#include "server/store/StoreSchema.h"
#include "support/Has.h"
#include "support/Succeeded.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>
#include <tuple>

#include <filesystem>

namespace
{
constexpr int64_t Day = int64_t(24) * 3600 * 1000;
constexpr int64_t Dec16Noon = 1797422400000; // 2026-12-16T12:00:00Z

// Runs `sql` on the database `file` as another program would.
void Execute(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << sql << ": " << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The first column of the first row of `sql` on the database `file`.
int64_t CountOf(const std::string& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

LabelValue Edit(int slot, const std::string& text, const std::string& origin = "api")
{
    return {slot, text, 0xFFFFFF, {origin, "127.0.0.1", ""}, false};
}

LabelValue FromDevice(int slot, const std::string& text)
{
    return {slot, text, 0xFFFFFF, {"device", "", ""}, true};
}

// Passed as the style's source by commits that change no style.
const ChangeSource NoStyle{};

// A store in a directory of its own, on a clock the test moves, with the
// part of the switcher "default".
struct OpenStore {
    OpenStore()
    {
        store.SetClock([this] { return now; });
        Reopen();
    }
    void Reopen()
    {
        store.Close();
        ASSERT_TRUE(Succeeded(store.Open(dir.File("panelmark.db"), StoreSync::Normal)));
        const Result<SwitcherStore*> found = store.Switcher(DefaultSwitcherName, BoundSlotLayout());
        ASSERT_TRUE(Succeeded(found));
        part = *found;
    }
    std::vector<AuditEntry> AllAudit(SwitcherStore* of = nullptr) const
    {
        AuditQuery query;
        query.limit = 100000;
        return (of ? of : part)->Audit(query);
    }
    int64_t RecordWrite(const std::string& outcome, SwitcherStore* of = nullptr)
    {
        WriteRecord write;
        write.timeMs = now;
        write.mode = "changed";
        write.outcome = outcome;
        write.slots = {{1, std::nullopt, 0xFFFFFFFF, "Kept", 0xFFFFFF}};
        write.labels = {{1, "Kept", 0xFFFFFF}};
        return (of ? of : part)->RecordWrite(write);
    }

    TempDir dir;
    int64_t now = Dec16Noon;
    ServerStore store;
    SwitcherStore* part = nullptr;
    std::string why;
};

TEST(Store, EditsArePendingUntilWrittenAndComeBackAtTheNextOpen)
{
    OpenStore s;
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(3, "Cam 3"), Edit(4, "Cam 4")}, std::nullopt, NoStyle)));
    // What the device holds of a label the store has no row of is learnt,
    // not an edit: no audit entry (a first write's placeholders, a flash met
    // for the first time).
    ASSERT_TRUE(Succeeded(s.part->Commit({{5, "Read", 0xFF0000, {"device", "", ""}, true}}, std::nullopt, NoStyle)));
    s.part->MarkWritten({{3, "Cam 3", 0xFFFFFF}, {4, "Other", 0xFFFFFF}}); // 4 holds another text
    s.Reopen();
    const auto labels = s.part->Labels();
    ASSERT_TRUE(labels[3] && labels[4] && labels[5]);
    EXPECT_FALSE(labels[3]->pending);
    EXPECT_TRUE(labels[4]->pending);
    EXPECT_FALSE(labels[5]->pending);
    EXPECT_EQ(labels[5]->colour, 0xFF0000u);
    EXPECT_FALSE(labels[6]);
    EXPECT_EQ(s.AllAudit().size(), 2u);

    // One audit row per change; a value committed again changes nothing;
    // what the device holds that differs from what the store knew is one.
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(3, "Cam 3"), Edit(3, "Cam 3b", "web"), FromDevice(5, "Elsewhere")},
                                         std::pair<std::string, std::string>{"{\"bold\":false}", "{\"bold\":true}"},
                                         {"style", "127.0.0.9", ""})));
    const std::vector<AuditEntry> audit = s.AllAudit();
    ASSERT_EQ(audit.size(), 5u);
    EXPECT_EQ(audit[2].slot, 3);
    EXPECT_EQ(audit[2].beforeText, "Cam 3");
    EXPECT_EQ(audit[2].afterText, "Cam 3b");
    EXPECT_EQ(audit[2].origin, "web");
    EXPECT_EQ(audit[3].beforeText, "Read");
    EXPECT_EQ(audit[3].afterText, "Elsewhere");
    EXPECT_FALSE(audit[4].slot);
    EXPECT_EQ(audit[4].origin, "style");
    EXPECT_EQ(audit[4].client, "127.0.0.9");
    AuditQuery query;
    query.origin = "device";
    EXPECT_EQ(s.part->Audit(query).size(), 1u);
    query = {};
    query.slot = 3;
    query.limit = 1;
    query.afterId = audit[0].id;
    ASSERT_EQ(s.part->Audit(query).size(), 1u);
    EXPECT_EQ(s.part->Audit(query)[0].id, audit[2].id);
    EXPECT_EQ(s.store.Prune(1), 0);
    EXPECT_GT(s.store.SizeBytes(), 0);
}

// TSL's last texts go with the edit they make, in its transaction, or on
// their own; the last one of a display is the one kept.
TEST(Store, TslTextsAreKeptWithTheirEditOrOnTheirOwn)
{
    OpenStore s;
    StoreChange named;
    named.values = {Edit(7, "Cam 7", "tsl")};
    named.tslTexts = {{"router", 6, 7, "Cam 7"}, {"router", 9, 10, "Cam 10"}};
    StoreChange only; // a text its label held already
    only.tslTexts = {{"router", 9, 10, "Cam 10 again"}, {"desk", 1, 2, "Desk"}};
    ASSERT_TRUE(Succeeded(s.part->CommitAll({named, only})));
    ASSERT_TRUE(Succeeded(s.part->SaveTslTexts({{"desk", 1, 2, "Desk 2"}})));
    s.Reopen();
    std::vector<std::tuple<int, int, std::string>> router, desk;
    for (const TslKeptText& t : s.part->TslTexts("router"))
        router.emplace_back(t.display, t.slot, t.text);
    for (const TslKeptText& t : s.part->TslTexts("desk"))
        desk.emplace_back(t.display, t.slot, t.text);
    std::sort(router.begin(), router.end());
    EXPECT_EQ(router, (std::vector<std::tuple<int, int, std::string>>{{6, 7, "Cam 7"}, {9, 10, "Cam 10 again"}}));
    EXPECT_EQ(desk, (std::vector<std::tuple<int, int, std::string>>{{1, 2, "Desk 2"}}));
    ASSERT_TRUE(s.part->Labels()[7]);
    EXPECT_EQ(s.part->Labels()[7]->text, "Cam 7");
    EXPECT_EQ(s.AllAudit().size(), 1u);
}

TEST(Store, ADatabaseOfANewerSchemaOrNoneAtAllIsRefusedAndLeftAsItIs)
{
    TempDir dir;
    {
        ServerStore store;
        ASSERT_TRUE(Succeeded(store.Open(dir.File("newer.db"), StoreSync::Full)));
    }
    Execute(dir.File("newer.db"), "PRAGMA user_version = " + std::to_string(StoreSchemaVersion + 1));
    TempDir::WriteFile(dir.File("text.db"), "not a database, just some text that is long enough to have a header");
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"newer.db", "has schema version 3, newer than this program's 2"},
        {"text.db", "is not a database this program can read"},
        {"missing/panelmark.db", "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string before = TempDir::ReadFile(dir.File(c.file));
        ServerStore store;
        const Outcome opened = store.Open(dir.File(c.file), StoreSync::Full);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(Has(opened.Why().reason, c.reason)) << opened.Why().reason;
        EXPECT_EQ(TempDir::ReadFile(dir.File(c.file)), before);
        std::string restored;
        RestoreReport report;
        if (std::string(c.file) != "missing/panelmark.db") {
            EXPECT_FALSE(RestoreDatabase(dir.File(c.file), dir.File("restored.db"), nullptr, report, restored));
            EXPECT_TRUE(Has(restored, c.reason)) << restored;
            EXPECT_FALSE(std::filesystem::exists(dir.File("restored.db")));
        }
    }
}

// A copy of the database today's server made before the switchers: labels 1
// "Camera 1" #FF0000 and 2 "Camera 2" by a write of what changed (its first
// write also wrote the placeholder to every other source), the shows
// "Morning news" with the style and "Evening" without, labels 3 "Replay" and
// 4 "Graphics" #00FF00 by PATCH, TSL 5.0's "Router 5" from display 5 into
// slot 5; three writes; the audit of all that.
TEST(Store, AVersion1DatabaseIsTheSwitcherDefaultsWithEveryRow)
{
    TempDir dir;
    const std::string file = dir.File("panelmark.db");
    std::filesystem::copy_file(PANELMARK_TEST_DATA "/panelmark-v1.db", file);
    std::string why;
    // Read the same way as a file of its own and as a file to restore.
    RestoreReport report;
    ASSERT_TRUE(RestoreDatabase(file, dir.File("restored.db"), nullptr, report, why)) << why;
    EXPECT_EQ(report.schema, 1);
    EXPECT_TRUE(report.leftOut.empty()) << testing::PrintToString(report.leftOut);
    EXPECT_EQ(report.switchers, std::vector<std::string>{DefaultSwitcherName});
    EXPECT_EQ((std::array{report.labels, report.shows, report.writes, report.audit}),
              (std::array<int64_t, 4>{5, 2, 3, 5}));
    for (const std::string& name : {file, dir.File("restored.db")}) {
        SCOPED_TRACE(name);
        ServerStore store;
        ASSERT_TRUE(Succeeded(store.Open(name, StoreSync::Full)));
        EXPECT_EQ(store.Switchers(), std::vector<std::string>{DefaultSwitcherName});
        const Result<SwitcherStore*> found = store.Switcher(DefaultSwitcherName, BoundSlotLayout());
        ASSERT_TRUE(Succeeded(found));
        SwitcherStore* part = *found;

        const auto labels = part->Labels();
        const struct {
            int slot;
            const char* text;
            uint32_t colour;
        } expected[] = {{1, "Camera 1", 0x0000FF},
                        {2, "Camera 2", 0xFFFFFFFF},
                        {3, "Replay", 0xFFFFFFFF},
                        {4, "Graphics", 0x00FF00},
                        {5, "Router 5", 0xFFFFFFFF}};
        for (const auto& e : expected) {
            ASSERT_TRUE(labels[size_t(e.slot)]) << e.slot;
            EXPECT_EQ(labels[size_t(e.slot)]->text, e.text);
            EXPECT_EQ(labels[size_t(e.slot)]->colour, e.colour);
            EXPECT_FALSE(labels[size_t(e.slot)]->pending);
        }
        EXPECT_EQ(std::count_if(labels.begin(), labels.end(), [](const auto& l) { return l.has_value(); }), 5);

        AuditQuery query;
        const std::vector<AuditEntry> audit = part->Audit(query);
        ASSERT_EQ(audit.size(), 5u);
        for (size_t i = 0; i < audit.size(); ++i) {
            EXPECT_EQ(audit[i].slot, int(i + 1));
            EXPECT_EQ(audit[i].afterText, expected[i].text);
            EXPECT_EQ(audit[i].origin, i == 4 ? "tsl" : "api");
            EXPECT_EQ(audit[i].token, i == 4 ? "tsl" : "admin");
            EXPECT_EQ(audit[i].client, "127.0.0.1");
        }
        EXPECT_EQ(audit[0].timeMs, 1799057225917);

        const std::vector<WriteRecord> writes = part->Writes(0, 10);
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes[2].slots.size(), 99u); // the first: every source, placeholders too
        EXPECT_EQ(writes[1].slots.size(), 2u);
        ASSERT_EQ(writes[0].slots.size(), 1u);
        EXPECT_EQ(writes[0].slots[0].afterText, "Router 5");
        const std::optional<WriteRecord> first = part->Write(writes[2].id);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->labels.size(), 99u);
        EXPECT_EQ(first->outcome, "done");

        const std::vector<Show> shows = part->Shows();
        ASSERT_EQ(shows.size(), 2u);
        EXPECT_EQ(shows[0].name, "Evening");
        EXPECT_FALSE(shows[0].style);
        EXPECT_EQ(shows[1].name, "Morning news");
        EXPECT_TRUE(shows[1].style);
        const std::optional<Show> morning = part->FindShow(shows[1].id);
        ASSERT_TRUE(morning);
        EXPECT_EQ(morning->labels.size(), 99u);
        EXPECT_TRUE(Has(*morning->style, "\"font\":\"DejaVu Sans\""));
        // The layout of version 1's shows is the one of every label then,
        // today's: they are recalled here as they were.
        EXPECT_EQ(morning->layout, Version1SlotLayout);
        EXPECT_EQ(morning->layout, BoundSlotLayout());

        // TSL's text is the one input's of version 1: --tsl-udp's or
        // --tsl-tcp's, the inputs "udp" and "tcp" now; another's it is not.
        for (const char* input : {"udp", "tcp"}) {
            const std::vector<TslKeptText> kept = part->TslTexts(input);
            ASSERT_EQ(kept.size(), 1u) << input;
            EXPECT_EQ((std::tuple{kept[0].display, kept[0].slot, kept[0].text}),
                      (std::tuple{5, 5, std::string("Router 5")}));
        }
        EXPECT_TRUE(part->TslTexts("studio-router").empty());
        EXPECT_EQ(store.Prune(DefaultAuditDays), 0);
    }
    // The original is left as it is: its copy was read.
    EXPECT_EQ(TempDir::ReadFile(PANELMARK_TEST_DATA "/panelmark-v1.db").size(), 69632u);
}

TEST(Store, EverySwitcherKeepsItsOwnRows)
{
    OpenStore s;
    const Result<SwitcherStore*> foundB = s.store.Switcher("studio-b", BoundSlotLayout());
    const Result<SwitcherStore*> foundTruck = s.store.Switcher("truck", "0-7");
    ASSERT_TRUE(Succeeded(foundB));
    ASSERT_TRUE(Succeeded(foundTruck));
    SwitcherStore* b = *foundB;
    SwitcherStore* truck = *foundTruck;
    EXPECT_EQ(*s.store.Switcher("studio-b", BoundSlotLayout()), b);
    const Result<SwitcherStore*> truckAgain = s.store.Switcher("truck", BoundSlotLayout());
    ASSERT_FALSE(truckAgain) << "one switcher, one layout";
    EXPECT_EQ(truckAgain.Why().kind, FailureKind::Conflict);

    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, "A one")}, std::nullopt, NoStyle)));
    ASSERT_TRUE(Succeeded(b->Commit({Edit(1, "B one"), Edit(2, "B two")}, std::nullopt, NoStyle)));
    ASSERT_TRUE(Succeeded(s.part->SaveTslTexts({{"router", 5, 5, "Kept A"}})));
    ASSERT_TRUE(Succeeded(b->SaveTslTexts({{"router", 5, 5, "Kept B"}})));
    const int64_t writeB = s.RecordWrite("done", b);
    Show show;
    show.name = "Morning";
    show.labels = {{0, "Cam", 0xFF}};
    const Result<int64_t> savedA = s.part->SaveShow(show);
    const Result<int64_t> savedB = b->SaveShow(show); // the name is each switcher's own
    const Result<int64_t> savedTruck = truck->SaveShow(show);
    ASSERT_TRUE(savedA && savedB && savedTruck);
    const int64_t showB = *savedB, showTruck = *savedTruck;
    const Result<int64_t> again = b->SaveShow(show);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.Why().kind, FailureKind::Conflict);
    EXPECT_EQ(again.Why().reason, "a show named \"Morning\" exists already");

    s.Reopen();
    const Result<SwitcherStore*> reopenedB = s.store.Switcher("studio-b", BoundSlotLayout());
    const Result<SwitcherStore*> reopenedTruck = s.store.Switcher("truck", "0-7");
    ASSERT_TRUE(Succeeded(reopenedB));
    ASSERT_TRUE(Succeeded(reopenedTruck));
    b = *reopenedB;
    truck = *reopenedTruck;
    EXPECT_EQ(s.store.Switchers(), (std::vector<std::string>{"default", "studio-b", "truck"}));
    EXPECT_EQ(s.part->Labels()[1]->text, "A one");
    EXPECT_FALSE(s.part->Labels()[2]);
    EXPECT_EQ(b->Labels()[1]->text, "B one");
    EXPECT_EQ(s.AllAudit().size(), 1u);
    EXPECT_EQ(s.AllAudit(b).size(), 2u);
    EXPECT_EQ(s.part->TslTexts("router")[0].text, "Kept A");
    EXPECT_EQ(b->TslTexts("router")[0].text, "Kept B");
    EXPECT_TRUE(s.part->Writes(0, 10).empty());
    EXPECT_FALSE(s.part->Write(writeB));
    EXPECT_TRUE(b->Write(writeB));

    // A show is its switcher's; another of the same slot layout may recall
    // it, one of another layout may not.
    EXPECT_FALSE(s.part->FindShow(showB));
    const Result<Show> recalled = s.part->FindRecallable(showB);
    ASSERT_TRUE(recalled) << recalled.Why().reason;
    EXPECT_EQ(recalled->switcher, "studio-b");
    EXPECT_EQ(recalled->labels[0].text, "Cam");
    const Result<Show> otherLayout = s.part->FindRecallable(showTruck);
    ASSERT_FALSE(otherLayout);
    EXPECT_EQ(otherLayout.Why().kind, FailureKind::Conflict);
    EXPECT_TRUE(
        Has(otherLayout.Why().reason, "belongs to the switcher \"truck\", whose slot layout (0-7) is not this one's"))
        << otherLayout.Why().reason;
    const Result<Show> none = s.part->FindRecallable(showTruck + 100);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Why().kind, FailureKind::NotFound);
    EXPECT_TRUE(truck->FindRecallable(showTruck));
    std::vector<std::string> recallable;
    for (const Show& one : s.part->RecallableShows())
        recallable.push_back(one.switcher + "/" + one.name);
    EXPECT_EQ(recallable, (std::vector<std::string>{"default/Morning", "studio-b/Morning"}));
    EXPECT_FALSE(s.part->DeleteShow(showB)) << "only its own switcher deletes it";
    EXPECT_TRUE(b->DeleteShow(showB));
}

TEST(Store, ABackupTakenWhileItIsUsedRestoresEverySwitcher)
{
    OpenStore s;
    std::string& why = s.why;
    const Result<SwitcherStore*> found = s.store.Switcher("studio-b", BoundSlotLayout());
    ASSERT_TRUE(Succeeded(found));
    SwitcherStore* b = *found;
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, "Kept")}, std::nullopt, NoStyle)));
    ASSERT_TRUE(Succeeded(b->Commit({Edit(1, "Kept in B")}, std::nullopt, NoStyle)));
    Show show;
    show.name = "Morning";
    show.labels = {{0, "Cam", 0xFF}};
    const Result<int64_t> saved = s.part->SaveShow(show);
    ASSERT_TRUE(saved) << saved.Why().reason;
    const int64_t id = *saved;
    const int64_t written = s.RecordWrite("done");
    ASSERT_GT(written, 0);

    ASSERT_TRUE(Succeeded(s.store.Backup(s.dir.File("copy.db"))));
    EXPECT_EQ(GenerationOfFile(s.dir.File("copy.db")), s.store.Generation());
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, "After the backup")}, std::nullopt, NoStyle)));
    EXPECT_NE(GenerationOfFile(s.dir.File("copy.db")), s.store.Generation());
    RestoreReport report;
    ASSERT_TRUE(RestoreDatabase(s.dir.File("copy.db"), s.dir.File("restored.db"), nullptr, report, why)) << why;
    EXPECT_EQ(report.schema, StoreSchemaVersion);
    EXPECT_TRUE(report.leftOut.empty()) << testing::PrintToString(report.leftOut);
    EXPECT_EQ(report.switchers, (std::vector<std::string>{"default", "studio-b"}));
    EXPECT_EQ(report.labels, 2);

    // Into the open store: every switcher's part reads its rows again.
    ASSERT_TRUE(Succeeded(s.store.Replace(s.dir.File("restored.db"))));
    EXPECT_EQ(s.part->Labels()[1]->text, "Kept");
    EXPECT_EQ(b->Labels()[1]->text, "Kept in B");
    ASSERT_TRUE(s.part->FindShow(id));
    EXPECT_EQ(s.part->FindShow(id)->labels[0].text, "Cam");
    const std::optional<WriteRecord> kept = s.part->Write(written);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->slots.size(), 1u);
    EXPECT_FALSE(kept->slots[0].beforeText);
    EXPECT_EQ(kept->labels[0].text, "Kept");
    EXPECT_EQ(s.part->Writes(0, 10).size(), 1u);
    EXPECT_NE(GenerationOfFile(s.dir.File("copy.db")), s.store.Generation()) << "a restore is a change";
}

// The retention clock against a wall clock that jumps: nothing the jump
// made look old is removed, and the retention goes on once the clock is
// right again.
TEST(Store, RetentionRemovesNothingAClockJumpMadeLookOld)
{
    OpenStore s;
    std::vector<std::string> logged;
    s.store.SetLog([&](const std::string& line) { logged.push_back(line); });
    const auto edit = [&](const std::string& text) {
        ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, text)}, std::nullopt, NoStyle)));
        s.RecordWrite("done");
    };
    const auto kept = [&] { return s.AllAudit().size() + s.part->Writes(0, 1000).size(); };
    const int64_t real = s.now;
    edit("Before");
    edit("Before too");
    s.now = real + 450 * Day; // a wrong time step, at the start of a day
    EXPECT_EQ(s.store.Prune(400), 0);
    edit("While ahead");
    EXPECT_EQ(s.store.Prune(400), 0);
    EXPECT_TRUE(s.store.Warnings().empty());
    s.now = real + 1000; // and back: the clock is earlier than the newest entry
    EXPECT_EQ(s.store.Prune(1), 0);
    ASSERT_EQ(s.store.Warnings().size(), 1u);
    EXPECT_TRUE(Has(s.store.Warnings()[0], "earlier than the newest entry of the audit and history (2028-03-10T"))
        << s.store.Warnings()[0];
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(Has(logged[0], "warning: the clock reads 2026-12-16T12:00:01.000Z")) << logged[0];
    edit("Back");
    EXPECT_EQ(s.store.Prune(1), 0);
    EXPECT_EQ(logged.size(), 1u) << "said once while it lasts";
    EXPECT_EQ(kept(), 8u);

    // Once the clock has passed the newest entry, the retention runs by the
    // entries' own clock: the jump counted as MaxCountedGapMs, the step back
    // as nothing.
    s.now = real + 451 * Day;
    edit("Later");
    s.Reopen();
    EXPECT_EQ(s.store.Prune(400), 0);
    EXPECT_TRUE(s.store.Warnings().empty());
    // Before the jump, while ahead and back, later: 0, 3, 3 and 6 days by
    // the retention clock (each jump ahead counts 3 days, the step back none).
    EXPECT_EQ(s.store.Prune(4), 4) << "those before the jump";
    EXPECT_EQ(kept(), 6u);
    EXPECT_EQ(s.store.Prune(1), 4) << "those made while ahead and just after the step back";
    EXPECT_EQ(kept(), 2u);
    EXPECT_EQ(s.AllAudit()[0].afterText, "Later");
}

TEST(Store, RetentionCountsTheDaysOfTheHistoryAPauseAtMostAsALongWeekend)
{
    OpenStore s;
    // An entry a day for ten days, a month without any (a pause, or a clock
    // set ahead: the history cannot tell), then ten days more.
    for (int day : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49}) {
        s.now = Dec16Noon + day * Day;
        ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, "Day " + std::to_string(day))}, std::nullopt, NoStyle)));
    }
    EXPECT_EQ(s.store.Prune(30), 0);
    // 15 days of the history: the last ten entries' 9, the pause's 3, and 3 before it.
    EXPECT_EQ(s.store.Prune(15), 6);
    const std::vector<AuditEntry> audit = s.AllAudit();
    ASSERT_EQ(audit.size(), 14u);
    EXPECT_EQ(audit.front().afterText, "Day 6");
}

// A backup file as an administrator's tool may leave it: the program's
// tables with more beside them. Only the program's tables and columns come
// over; nothing of the file runs.
TEST(Store, ARestoreTakesTheProgramsTablesAndColumnsAndNothingElse)
{
    OpenStore s;
    std::string& why = s.why;
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, "Kept")}, std::nullopt, NoStyle)));
    Show show;
    show.name = "Morning";
    show.labels = {{0, "Cam", 0xFF}};
    const Result<int64_t> saved = s.part->SaveShow(show);
    ASSERT_TRUE(saved) << saved.Why().reason;
    const std::string file = s.dir.File("brought.db");
    ASSERT_TRUE(Succeeded(s.store.Backup(file)));
    Execute(file, "CREATE TRIGGER wipe_shows AFTER INSERT ON audit BEGIN DELETE FROM shows; END;"
                  "CREATE VIEW every_label AS SELECT * FROM labels;"
                  "CREATE TABLE extra(x); INSERT INTO extra VALUES(zeroblob(100000));"
                  "CREATE INDEX by_text ON labels(text);"
                  "ALTER TABLE labels ADD COLUMN note TEXT;");
    RestoreReport report;
    ASSERT_TRUE(RestoreDatabase(file, s.dir.File("restored.db"), nullptr, report, why)) << why;
    EXPECT_EQ(report.leftOut,
              (std::vector<std::string>{"trigger wipe_shows (on audit)", "view every_label", "table extra",
                                        "index by_text (on labels)", "column labels.note"}));
    ASSERT_TRUE(Succeeded(s.store.Replace(s.dir.File("restored.db"))));
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(2, "An edit after")}, std::nullopt, NoStyle)));
    EXPECT_EQ(s.part->Shows().size(), 1u) << "the trigger did not come over";
    EXPECT_EQ(CountOf(s.dir.File("panelmark.db"), "SELECT count(*) FROM sqlite_schema WHERE name IN "
                                                  "('wipe_shows', 'every_label', 'extra', 'by_text')"),
              0);
    EXPECT_EQ(CountOf(s.dir.File("panelmark.db"), "SELECT count(*) FROM pragma_table_info('labels') "
                                                  "WHERE name = 'note'"),
              0);
}

TEST(Store, ARestoreRefusesWhatIsNotTheProgramsSchema)
{
    OpenStore s;
    std::string& why = s.why;
    ASSERT_TRUE(Succeeded(s.part->Commit({Edit(1, "Kept")}, std::nullopt, NoStyle)));
    ASSERT_TRUE(Succeeded(s.store.Backup(s.dir.File("good.db"))));
    const std::string good = TempDir::ReadFile(s.dir.File("good.db"));
    const LabelTextCheck noTab = [](const std::string& text, std::string& reason) {
        reason = "a tab is no character of a label";
        return text.find('\t') == std::string::npos;
    };
    const struct {
        const char* name;
        std::string sql;
        const char* says;
    } cases[] = {
        {"no table", "DROP TABLE shows", "has no table \"shows\" of schema version 2"},
        {"no column", "ALTER TABLE audit DROP COLUMN token", "its table \"audit\" has no column \"token\""},
        {"a view for a table", "DROP TABLE shows; CREATE VIEW shows AS SELECT 1", "has no table \"shows\""},
        {"text for a number", "UPDATE labels SET colour = 'red'",
         "the table \"labels\", row 1: \"colour\" holds text where this program keeps a whole number"},
        {"a blob for text", "UPDATE labels SET text = x'00ff'", "\"text\" holds a blob where this program keeps text"},
        {"a value too long", "UPDATE labels SET text = printf('%.*c', 2000000, 'x')", "string or blob too big"},
        {"a row of no switcher", "UPDATE labels SET switcher = 9", "FOREIGN KEY constraint failed"},
        {"a label's text refused", "UPDATE labels SET text = 'Cam' || char(9) || '1'",
         "the label of slot 1: a tab is no character of a label"},
        {"no schema version", "PRAGMA user_version = 0", "is not a Panelmark database (it has no schema version)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = s.dir.File("bad.db");
        TempDir::WriteFile(file, good);
        Execute(file, c.sql);
        RestoreReport report;
        EXPECT_FALSE(RestoreDatabase(file, s.dir.File("restored.db"), noTab, report, why));
        EXPECT_TRUE(Has(why, c.says)) << why;
        EXPECT_TRUE(Has(why, "nothing is restored")) << why;
        EXPECT_FALSE(std::filesystem::exists(s.dir.File("restored.db")));
    }
    // A file larger than a restore takes is refused unread (a sparse file).
    std::filesystem::resize_file(s.dir.File("good.db"), uintmax_t(MaxDatabaseBytes) + 1);
    RestoreReport report;
    EXPECT_FALSE(RestoreDatabase(s.dir.File("good.db"), s.dir.File("restored.db"), nullptr, report, why));
    EXPECT_TRUE(Has(why, "holds 67108865 bytes, more than a restore takes (64 MiB)")) << why;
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
