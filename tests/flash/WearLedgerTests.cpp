// The wear ledger without a device: how operations count, its file, the
// refreshes a write plans, the figures of the busiest page.
#include "flash/FlashWear.h"
#include "flash/WearLedger.h"
#include "platform/DeviceAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace
{
const ChipInfo& Chip32()
{
    return *FindChip(0x1F27);
}

constexpr int64_t Noon = 1'700'000'000; // a time, in seconds since the epoch

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}
} // namespace

TEST(WearLedger, SectorsFollowTheChipTable)
{
    const struct {
        uint16_t chip;
        int32_t page;
        const char* sector;
        int32_t first, size;
    } cases[] = {
        {0x1F27, 0, "0a", 0, 8},      {0x1F27, 32, "0b", 8, 120},   {0x1F27, 127, "0b", 8, 120},
        {0x1F27, 256, "2", 256, 128}, {0x1F27, 511, "3", 384, 128}, {0x1F27, 8191, "63", 8064, 128},
        {0x1F26, 64, "0b", 8, 248},   {0x1F26, 256, "1", 256, 256}, {0x1F26, 4095, "15", 3840, 256},
    };
    for (const auto& c : cases) {
        const ChipSectors sectors(*FindChip(c.chip));
        const int s = sectors.OfPage(c.page);
        EXPECT_EQ(ChipSectors::Name(s), c.sector) << c.page;
        EXPECT_EQ(sectors.First(s), c.first) << c.page;
        EXPECT_EQ(sectors.Size(s), c.size) << c.page;
        EXPECT_EQ(sectors.Find(c.sector), s);
    }
}

TEST(WearLedger, OperationsCountForTheirSectorAndARewriteResetsItsPage)
{
    WearLedger ledger(Chip32(), Noon);
    ledger.Count(WearOperation::Erase, 32, 8, true, Noon);    // a block erase: 8 operations
    ledger.Count(WearOperation::Program, 32, 1, true, Noon);  // page 32 rewritten
    ledger.Count(WearOperation::Program, 33, 1, false, Noon); // not finished: not rewritten
    ledger.Count(WearOperation::Erase, 40, 1, true, Noon);
    ledger.Count(WearOperation::Rewrite, 9, 1, true, Noon); // an erase cycle of its own, and a rewrite
    ledger.Count(WearOperation::Erase, 256, 1, true, Noon); // another sector

    EXPECT_EQ(ledger.SectorOperations(1), 12u); // sector 0b
    EXPECT_EQ(ledger.SectorOperations(3), 1u);  // sector 2
    const struct {
        int32_t page;
        uint32_t since, erases;
        bool known;
    } pages[] = {
        {8, 12, 0, false},  {9, 0, 1, true},     {32, 3, 1, true},   {33, 12, 1, false},
        {40, 12, 1, false}, {127, 12, 0, false}, {256, 1, 1, false}, {257, 1, 0, false},
    };
    for (const auto& p : pages) {
        EXPECT_EQ(ledger.Page(p.page).sinceRewrite, p.since) << p.page;
        EXPECT_EQ(ledger.Page(p.page).erases, p.erases) << p.page;
        EXPECT_EQ(ledger.Page(p.page).known, p.known) << p.page;
    }
    EXPECT_EQ(ledger.Refreshes(), 1u);
    EXPECT_EQ(ledger.Tracked(), (std::set<int>{1, 3}));
}

TEST(WearLedger, ItsFileGivesBackWhatWasSavedAndRefusesAnythingElse)
{
    WearLedger saved(Chip32(), Noon);
    saved.Track(256, 256);
    saved.Count(WearOperation::Erase, 32, 1, true, Noon);
    saved.Count(WearOperation::Program, 32, 1, true, Noon + 4000);
    saved.fingerprints = {{32, 0x0123456789abcdefull}, {256, 42}};
    const std::string text = saved.Format("127.0.0.2");

    WearLedger read(Chip32(), 0);
    std::string why;
    ASSERT_TRUE(WearLedger::Parse(text, Chip32(), "127.0.0.2", read, why)) << why;
    EXPECT_EQ(read.Format("127.0.0.2"), text);
    EXPECT_EQ(read.Began(), Noon);
    EXPECT_EQ(read.Tracked(), (std::set<int>{1, 3, 4})); // sectors 0b, 2 and 3
    EXPECT_EQ(read.fingerprints, saved.fingerprints);

    const struct {
        std::string text;
        const char* why;
    } bad[] = {
        {"", "the file is empty"},
        {Replaced(text, "panelmark wear ledger 1", "panelmark wear ledger 2"), "line 1: not a wear ledger"},
        {Replaced(text, "device 127.0.0.2", "device 127.0.0.3"), "line 2: the ledger of another device, 127.0.0.3"},
        {Replaced(text, "chip 0x1F27", "chip 0x1F26"), "line 3: the ledger of another chip, 0x1F26"},
        {Replaced(text, "device 127.0.0.2\n", ""), "the device or the chip is not named"},
        {Replaced(text, "end\n", ""), "the file ends early"},
        {text + "page 8 0 0 known\n", "text after the end"},
        {Replaced(text, "page 8 ", "page 300 "), "a page outside the sector before it: 300"},
        {Replaced(text, "page 9 2 0 unknown", "page 9 2 0 perhaps"), "not a page's counts"},
        {Replaced(text, "page 9 2 0", "page 9 -2 0"), "not a page's counts"},
        {Replaced(text, "sector 2 0", "sector 0b 0"), "no such sector, or one given twice: 0b"},
        {Replaced(text, "sector 2 0", "sector 99 0"), "no such sector, or one given twice: 99"},
        {Replaced(text, "0123456789abcdef", "0123456789abcdeg"), "not a page's fingerprint"},
        {Replaced(text, "began ", "began x"), "not a time"},
        {Replaced(text, "end\n", "hour 1 32:x\nend\n"), "not a page's erases: 32:x"},
        {Replaced(text, "end\n", "something else\nend\n"), "not a line of a wear ledger"},
    };
    for (const auto& b : bad) {
        ASSERT_NE(b.text, text) << b.why;
        WearLedger ledger(Chip32(), 0);
        std::string reason;
        EXPECT_FALSE(WearLedger::Parse(b.text, Chip32(), "127.0.0.2", ledger, reason)) << b.why;
        EXPECT_NE(reason.find(b.why), std::string::npos) << reason;
    }
}

namespace
{
// A wear for the 32-Mbit chip whose ledger knows every page of the label
// sectors, as after refreshes of them all, at the given counts.
FlashWear KnownWear(int32_t limit, uint32_t since)
{
    WearSettings settings;
    settings.disturbLimit = limit;
    FlashWear wear("127.0.0.2", DefaultDevicePort, Chip32(), settings);
    wear.SetClock([] { return Noon; });
    wear.Track(32, 16);
    for (int32_t p = 8; p < 128; ++p)
        wear.Count(WearOperation::Rewrite, p, 1, true);
    // Then `since` operations: page 8, rewritten first, has 119 more than page 127.
    for (uint32_t n = 0; n < since; ++n)
        wear.Count(WearOperation::Program, 32, 1, true);
    return wear;
}
} // namespace

TEST(FlashWear, RefreshesComeEarlyFewAtATimeAndAlwaysBeforeTheLimit)
{
    // A young sector asks for none.
    EXPECT_TRUE(KnownWear(10000, 100).PlanRefreshes({32}, {32}).empty());

    // Pages old enough that the rest of the sector must start its round:
    // the oldest first, a few.
    FlashWear older = KnownWear(10000, 4000);
    const std::vector<int32_t> plan = older.PlanRefreshes({32}, {32});
    ASSERT_FALSE(plan.empty());
    EXPECT_LE(plan.size(), size_t(MaxRefreshesPerWrite));
    EXPECT_EQ(plan.front(), 8) << "the page rewritten longest ago";
    EXPECT_EQ(std::count(plan.begin(), plan.end(), 32), 0) << "the write rewrites its own page";

    // Pages a write would take to the limit are refreshed whatever the number.
    FlashWear due = KnownWear(1000, 850);
    const std::vector<int32_t> all = due.PlanRefreshes(std::vector<int32_t>(20, 32), {32});
    EXPECT_GT(all.size(), size_t(MaxRefreshesPerWrite));

    // The engine's last line: before an operation that would take a page
    // too near the limit.
    FlashWear near = KnownWear(1000, 870);
    const std::vector<int32_t> before = near.DueBefore(40, 1);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(std::count(before.begin(), before.end(), 40), 0) << "not the page the operation is on";

    WearSettings off;
    off.refresh = false;
    FlashWear unrefreshed("127.0.0.2", DefaultDevicePort, Chip32(), off);
    unrefreshed.Track(32, 16);
    EXPECT_TRUE(unrefreshed.PlanRefreshes({32}, {32}).empty());
}

TEST(FlashWear, TheBusiestPageAndTheLifeItHasLeftAtTheLastDaysRate)
{
    int64_t now = Noon;
    FlashWear wear("127.0.0.2", DefaultDevicePort, Chip32(), {});
    wear.SetClock([&] { return now; });
    WearFigures figures = wear.Figures();
    EXPECT_EQ(figures.busiestPage, -1);
    EXPECT_EQ(figures.Summary(), "no page erased yet");

    // A ledger younger than a day projects no life from its part of a day:
    // it says what it counted, the rate, and when the projection comes.
    const struct {
        int64_t age; // seconds since the ledger began, at the last erase
        int erases;  // of page 32, spread evenly over that time
        std::string summary;
        bool projected;
    } young[] = {
        {180, 3,
         "busiest page 32 (sector 0b): 3 of 100000 erase cycles, 3 in the last hour (3.0 an hour); the ledger has "
         "counted 0.0 of the 24 hours its life is projected from",
         false},
        {3 * 3600, 600,
         "busiest page 32 (sector 0b): 600 of 100000 erase cycles, 600 in the last 3 hours (200 an hour); the ledger "
         "has counted 3.0 of the 24 hours its life is projected from",
         false},
        // Whole hours of erases: the part of the hour a day ago is left out.
        {24 * 3600 - 60, 2400,
         "busiest page 32 (sector 0b): 2400 of 100000 erase cycles, 2323 in the last 23 hours (100 an hour); the "
         "ledger has counted 23.9 of the 24 hours its life is projected from",
         false},
        // A day: the projection, with the span it rests on.
        {24 * 3600, 2400,
         "busiest page 32 (sector 0b): 2400 of 100000 erase cycles, 2323 in the last 23 hours (100 an hour): 0.1 "
         "years left at that rate",
         true},
    };
    for (const auto& c : young) {
        now = Noon;
        FlashWear wearOf("127.0.0.2", DefaultDevicePort, Chip32(), {});
        wearOf.SetClock([&] { return now; });
        wearOf.LoadLedger(); // no file: a new ledger, begun now
        for (int n = 0; n < c.erases; ++n) {
            now = Noon + c.age * (n + 1) / c.erases;
            wearOf.Count(WearOperation::Erase, 32, 1, true);
        }
        const WearFigures f = wearOf.Figures();
        EXPECT_EQ(f.Summary(), c.summary) << c.age;
        EXPECT_EQ(f.lifeYears.has_value(), c.projected) << c.age;
        EXPECT_NEAR(f.countedHours, c.age / 3600.0, 1e-9);
    }

    // Two days: the first day page 40 is erased 2400 times, the second day
    // page 32 4800 times; the rate is the last 24 hours', page 32's.
    now = Noon - 2 * 86400;
    FlashWear days("127.0.0.2", DefaultDevicePort, Chip32(), {});
    days.SetClock([&] { return now; });
    days.LoadLedger(); // no file: a new ledger, begun now
    for (int n = 0; n < 2400; ++n, now += 36)
        days.Count(WearOperation::Erase, 40, 1, true);
    for (int n = 0; n < 4800; ++n, now += 18)
        days.Count(WearOperation::Erase, 32, 1, true);
    figures = days.Figures();
    EXPECT_EQ(figures.busiestPage, 32);
    EXPECT_EQ(figures.busiestSector, "0b");
    EXPECT_EQ(figures.busiestErases, 4800u);
    // Whole hours: the part of the hour 24 hours ago is left out, with its time.
    EXPECT_GT(figures.recentHours, 23);
    EXPECT_LE(figures.recentHours, 24);
    EXPECT_NEAR(double(figures.recentErases) / figures.recentHours, 200, 200 * 0.01);
    ASSERT_TRUE(figures.lifeYears);
    EXPECT_NEAR(*figures.lifeYears, (100000.0 - 4800) / (double(figures.recentErases) / figures.recentHours) / 8766,
                1e-9);
    EXPECT_EQ(figures.warningPercent, 0);
    EXPECT_EQ(figures.Warning(), "");
    EXPECT_EQ(figures.Summary().rfind("busiest page 32 (sector 0b): 4800 of 100000 erase cycles, ", 0), 0u)
        << figures.Summary();

    // 80% and more: a warning, once, when it is passed.
    for (int n = 0; n < 75200; ++n)
        days.Count(WearOperation::Erase, 32, 1, true);
    const std::vector<std::string> warnings = days.TakeWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "page 32 (sector 0b) of 127.0.0.2 has had 50000 of the 100000 erase cycles it takes (50%)");
    EXPECT_EQ(days.Figures().warningPercent, 80);
    EXPECT_EQ(days.Figures().Warning(),
              "page 32 (sector 0b) has had 80000 of the 100000 erase cycles it takes (over 80%)");
}
