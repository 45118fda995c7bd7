// The flash chip's limits kept by the writes: every page of a sector written
// in is rewritten before the sector's disturb limit, the wear ledger counts
// what the simulator counts, and a ledger that cannot be trusted is taken as
// the worst case.
#include "flash/DeviceSession.h"
#include "flash/FlashWear.h"
#include "labels/flows/LabelStore.h"
#include "platform/AtomicFile.h"
#include "platform/Message.h"
#include "platform/Profile.h"
#include "support/SimulatedDevice.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"
#include "support/WearChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

namespace
{
// Small enough to cross in a few hundred writes of one label.
constexpr uint32_t SmallLimit = 1000;

// A store and a session on the simulator, with the engine's limit `limit`.
struct Rig {
    SimulatedDevice device;
    DeviceSession session;
    LabelStore store;
    FlowObserver quiet;

    Rig(int port, int32_t limit, bool refresh) : Rig(TestDeviceOptions(port), limit, refresh, false) {}
    // The device of `options` with the chip's limit `limit`; `used`: its flash
    // filled with a pattern that no write leaves, so that a page a refresh
    // blanks shows.
    Rig(DeviceOptions options, int32_t limit, bool refresh, bool used) : device(WithLimit(std::move(options), limit))
    {
        if (used && device.Running())
            device.Simulator().FillFlash(FlashPattern);
        SessionOptions open = device.Session();
        open.wear.disturbLimit = limit;
        open.wear.refresh = refresh;
        EXPECT_EQ(session.Open(open), SessionResult::Connected);
        store.Labels().SetStyle(TestLabelStyle(), EditOrigin::File);
        EXPECT_TRUE(store.ReadBack(session.Engine(), quiet));
    }
    static DeviceOptions WithLimit(DeviceOptions options, int32_t limit)
    {
        options.chip.disturbLimit = uint32_t(limit);
        return options;
    }
    DeviceSimulator& Simulator() { return device.Simulator(); }
    // Whether the flash holds the image the store composed, region by region.
    bool FlashHoldsTheImage()
    {
        LabelFlashImage& image = store.Image();
        for (const auto& region : image.Regions())
            if (device.Flash(region.Start, size_t(region.Size)) != *region.Buffer)
                return false;
        return true;
    }

    // One label's text, changed and written (what changed only), without the read-back.
    WriteReport WriteText(int slot, const std::string& text, WriteMode mode = WriteMode::Changed)
    {
        store.Labels().SetText(slot, text, EditOrigin::Api);
        store.Prepare();
        return store.Transfer(session.Engine(), mode, quiet);
    }
};

// A file replaced as a program replaces it.
void Replace(const std::string& path, const std::string& text)
{
    std::string why;
    ASSERT_TRUE(WriteFileAtomically(path, text, why)) << why;
}

class Wear : public ::testing::Test
{
  protected:
    MessageRecorder recorder_;
};
} // namespace

TEST_F(Wear, OneLabelWrittenOverAndOverKeepsEveryPageWithinTheDisturbLimit)
{
    // Each write erases and programs the name page (sector 0b) and the
    // bitmap page (sector 2): 2 operations in each, so without refreshes
    // every other page of both sectors passes the limit after 500 writes.
    const struct Case {
        bool refresh;
        bool violations;
    } cases[] = {{true, false}, {false, true}};
    int port = TestPorts::Flows.At(160);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refresh ? "with refreshes" : "without refreshes");
        TempDir state;
        ScopedStateDirectory scoped(state.Path());
        Rig rig(port++, SmallLimit, c.refresh);
        ASSERT_TRUE(rig.device.Running());
        int most = 0, refreshes = 0;
        for (int n = 0; n < 520; ++n) {
            const WriteReport report = rig.WriteText(0, n % 2 ? "Camera 1" : "Camera 2");
            ASSERT_TRUE(report.ok) << n << ": " << report.message;
            ASSERT_EQ(report.pagesChanged, n == 0 ? 265 : 2) << "the first write finds an erased flash";
            most = std::max(most, report.refreshes);
            refreshes += report.refreshes;
            if (n == 0)
                EXPECT_EQ(report.notes.size(), 1u) << "the first write says the history is unknown";
            else
                EXPECT_TRUE(report.notes.empty()) << n;
        }
        const DeviceStats stats = rig.Simulator().Stats();
        if (!c.violations) {
            EXPECT_EQ(rig.Simulator().Violations(), 0u);
            EXPECT_LE(most, MaxRefreshesPerWrite);
            EXPECT_EQ(uint64_t(refreshes), stats.rewrites);
            // Over 1000 operations in each sector: every one of their pages was rewritten on the way.
            for (const auto& [first, end] : {std::pair<uint32_t, uint32_t>{8, 128}, {256, 384}})
                for (uint32_t p = first; p < end; ++p)
                    EXPECT_LT(stats.mostSinceRewriteByPage[p], SmallLimit) << "page " << p;
            ExpectLedgerCountsAsTheChip(rig.session.Wear()->Ledger(), stats);
        } else {
            EXPECT_EQ(refreshes, 0);
            EXPECT_GT(rig.Simulator().Violations(), 0u);
            const std::vector<std::string> log = rig.Simulator().ViolationLog();
            ASSERT_FALSE(log.empty());
            EXPECT_NE(log.front().find("not rewritten within 1000 operations of its sector"), std::string::npos)
                << log.front();
        }
    }
}

TEST_F(Wear, ALedgerThatCannotBeTrustedIsTakenAsTheWorstCase)
{
    // A first write leaves a good ledger; then `spoil` happens, and the
    // second write must (or must not) take every page as unknown.
    const struct Case {
        const char* what;
        std::function<void(Rig&, const std::string& ledger)> spoil;
        const char* note; // in the second write's note; null: no note
    } cases[] = {
        {"nothing", [](Rig&, const std::string&) {}, nullptr},
        {"a lost file", [](Rig&, const std::string& path) { std::remove(path.c_str()); }, "no wear ledger for"},
        {"a corrupt file",
         [](Rig&, const std::string& path) {
             const std::string text = TempDir::ReadFile(path);
             Replace(path, text.substr(0, text.find('\n', text.size() / 2) + 1));
         },
         "is not to be trusted (the file ends early)"},
        {"another device's",
         [](Rig&, const std::string& path) {
             std::string text = TempDir::ReadFile(path);
             text.replace(text.find("127.0.0.2"), 9, "127.0.0.9");
             Replace(path, text);
         },
         "the ledger of another device, 127.0.0.9"},
        {"another program's write",
         [](Rig& rig, const std::string&) {
             rig.Simulator().WriteFlash(NameRegionStart, {'O', 't', 'h', 'e', 'r', 0});
             rig.store.ReadBack(rig.session.Engine(), rig.quiet);
         },
         "does not hold what its wear ledger says was last written there (page 32 (sector 0b))"},
    };
    int port = TestPorts::Flows.At(170);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        ScopedStateDirectory scoped(state.Path());
        const std::string device = "127.0.0.2:" + std::to_string(port);
        Rig rig(port++, SmallLimit, true);
        ASSERT_TRUE(rig.device.Running());
        // The first write on a new device: every page unknown.
        WriteReport first = rig.WriteText(4, "Camera 5", WriteMode::Full);
        ASSERT_TRUE(first.ok) << first.message;
        ASSERT_EQ(first.notes.size(), 1u);
        EXPECT_NE(first.notes[0].find("no wear ledger for " + device + " (chip 0x1F27) in " + state.Path() +
                                      ": the flash's history is taken as the worst case"),
                  std::string::npos)
            << first.notes[0];
        EXPECT_EQ(first.refreshes, MaxRefreshesPerWrite);
        const FlashWear& wear = *rig.session.Wear();
        const int32_t unknownAfterFirst = wear.Ledger().UnknownPages();
        EXPECT_EQ(unknownAfterFirst, 120 - 24 - MaxRefreshesPerWrite) << "the full write rewrote its own pages";

        c.spoil(rig, wear.Path());
        const WriteReport second = rig.WriteText(4, "Camera 6");
        ASSERT_TRUE(second.ok) << second.message;
        EXPECT_EQ(second.refreshes, MaxRefreshesPerWrite);
        if (!c.note) {
            EXPECT_TRUE(second.notes.empty());
            EXPECT_EQ(wear.Ledger().UnknownPages(), unknownAfterFirst - MaxRefreshesPerWrite);
        } else {
            ASSERT_EQ(second.notes.size(), 1u);
            EXPECT_NE(second.notes[0].find(c.note), std::string::npos) << second.notes[0];
            EXPECT_GT(wear.Ledger().UnknownPages(), unknownAfterFirst);
        }
        EXPECT_TRUE(second.warnings.empty());
        EXPECT_EQ(rig.Simulator().Violations(), 0u);
    }
}

TEST_F(Wear, ALedgerThatCannotBeSavedIsAWarningAndTheMemoryGoesOn)
{
    TempDir state;
    ScopedStateDirectory scoped(state.Path() + "/missing");
    constexpr int port = TestPorts::Flows.At(180);
    Rig rig(port, SmallLimit, true);
    ASSERT_TRUE(rig.device.Running());
    const WriteReport first = rig.WriteText(4, "Camera 5", WriteMode::Full);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.warnings.size(), 1u);
    EXPECT_NE(first.warnings[0].find("the wear ledger cannot be saved as " + state.Path() +
                                     "/missing/wear-127.0.0.2:" + std::to_string(port) +
                                     "-1F27.ledger (cannot create it: No such file or directory)"),
              std::string::npos)
        << first.warnings[0];
    // The next write goes on from the ledger in memory: no new note, and
    // the counts go on from the first write's.
    const uint64_t before = rig.session.Wear()->Ledger().SectorOperations(1);
    const WriteReport second = rig.WriteText(4, "Camera 6");
    EXPECT_TRUE(second.notes.empty());
    EXPECT_EQ(second.refreshes, MaxRefreshesPerWrite) << "still the unknown pages first";
    EXPECT_EQ(rig.session.Wear()->Ledger().SectorOperations(1), before + 2 + MaxRefreshesPerWrite);
    EXPECT_EQ(rig.session.Wear()->Ledger().SectorOperations(1), rig.Simulator().Stats().operationsBySector[1]);
}

namespace
{
// The chip pages of the label regions.
bool IsLabelPage(int32_t page)
{
    static LabelFlashImage image;
    for (const auto& region : image.Regions())
        if (page >= int32_t(region.Start) / LabelPage::Size &&
            page < int32_t(region.Start) / LabelPage::Size + region.Pages())
            return true;
    return false;
}
std::set<uint32_t> LabelPageAddresses()
{
    std::set<uint32_t> addresses;
    for (int32_t page = 0; page < int32_t(BitmapRegionStart) / LabelPage::Size + 256; ++page)
        if (IsLabelPage(page))
            addresses.insert(uint32_t(page) * LabelPage::Size);
    return addresses;
}
// The pages a write of slot 4's text erases and programs: its name page and its bitmap page.
const std::set<int32_t> Slot4Pages = {int32_t(NameRegionStart + 4 * NameRecord::Size) / LabelPage::Size,
                                      int32_t(BitmapRegionStart) / LabelPage::Size + 4};
} // namespace

TEST_F(Wear, AWriteReadsBackEveryPageItRefreshesAndNoOther)
{
    // A used flash and a new ledger: the refreshes take the pages of sector
    // 0b whose history is unknown in turn, those outside the label regions
    // (read before their rewrite and after it) and the colour pages past the
    // records, which the first write found as the image wants them (known:
    // read after it only). A one-label write verifies its two pages, a full
    // write every page; a page it then programs is not read for its refresh.
    TempDir state;
    ScopedStateDirectory scoped(state.Path());
    Rig rig(TestDeviceOptions(TestPorts::Flows.At(190)), SmallLimit, true, true);
    ASSERT_TRUE(rig.device.Running());
    ASSERT_TRUE(rig.WriteText(4, "Camera 0").ok) << "the first write finds most pages otherwise";
    constexpr int Writes = 16;
    int foreignSeen = 0, labelSeen = 0;
    for (int n = 1; n <= Writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        const bool full = n == Writes;
        const std::vector<uint32_t> before = rig.Simulator().Stats().erasesByPage;
        const WriteReport report =
            rig.WriteText(4, n % 2 ? "Camera 1" : "Camera 2", full ? WriteMode::Full : WriteMode::Changed);
        ASSERT_TRUE(report.ok) << report.message;
        const std::vector<uint32_t> after = rig.Simulator().Stats().erasesByPage;
        int foreign = 0, label = 0;
        for (int32_t p = 0; p < int32_t(after.size()); ++p)
            if (after[size_t(p)] != before[size_t(p)] && !(full ? IsLabelPage(p) : Slot4Pages.count(p) != 0))
                ++(IsLabelPage(p) ? label : foreign);
        EXPECT_EQ(foreign + label, report.refreshes);
        EXPECT_EQ(report.pageReads, (full ? 280 : 2) + 2 * foreign + label);
        foreignSeen += foreign;
        labelSeen += label;
    }
    EXPECT_GT(foreignSeen, 0);
    EXPECT_GT(labelSeen, 0);
    EXPECT_TRUE(rig.FlashHoldsTheImage());
    ExpectLedgerCountsAsTheChip(rig.session.Wear()->Ledger(), rig.Simulator().Stats(), false);
    EXPECT_EQ(rig.Simulator().Violations(), 0u);
}

TEST_F(Wear, ALabelPageThatItsRefreshLeftOtherwiseIsWrittenAgain)
{
    // Every label page's auto rewrite programs nothing back. A refresh of
    // a label page the write would not program leaves it blank: the write
    // must program it as any page that differs, and verify it.
    TempDir state;
    ScopedStateDirectory scoped(state.Path());
    DeviceOptions options = TestDeviceOptions(TestPorts::Flows.At(191));
    options.chip.blankRewritePages = LabelPageAddresses();
    Rig rig(options, SmallLimit, true, true);
    ASSERT_TRUE(rig.device.Running());
    std::vector<std::string> mended;
    for (int n = 0; n < 16 && mended.empty(); ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        const WriteReport report = rig.WriteText(4, n % 2 ? "Camera 1" : "Camera 2");
        ASSERT_TRUE(report.ok) << report.message;
        ASSERT_TRUE(rig.FlashHoldsTheImage());
        for (const std::string& note : report.notes)
            if (note.find("otherwise than it was; the write programs it again") != std::string::npos)
                mended.push_back(note);
        if (!mended.empty())
            EXPECT_EQ(report.pagesChanged, 2 + int(mended.size())) << "its own two, and those the refreshes left blank";
    }
    ASSERT_FALSE(mended.empty()) << "no refresh reached a label page";
    EXPECT_EQ(mended.front(), "the refresh of chip page 33 left name page 1 otherwise than it was; the write "
                              "programs it again");
    ExpectLedgerCountsAsTheChip(rig.session.Wear()->Ledger(), rig.Simulator().Stats(), false);
    EXPECT_EQ(rig.Simulator().Violations(), 0u);
}

TEST_F(Wear, APageOutsideTheLabelsThatItsRefreshLeftOtherwiseFailsTheWrite)
{
    // Chip page 9 (sector 0b, in no label region) comes back blank from its
    // rewrite; a new ledger has the write refresh pages 8 to 11 first.
    // Panelmark cannot mend it: the write fails, names it, and writes nothing.
    int port = TestPorts::Flows.At(192);
    for (WriteMode mode : {WriteMode::Full, WriteMode::Changed}) {
        SCOPED_TRACE(mode == WriteMode::Full ? "full write" : "changed pages only");
        TempDir state;
        ScopedStateDirectory scoped(state.Path());
        DeviceOptions options = TestDeviceOptions(port++);
        options.chip.blankRewritePages = {9 * LabelPage::Size};
        Rig rig(options, SmallLimit, true, true);
        ASSERT_TRUE(rig.device.Running());
        const std::vector<uint8_t> before = rig.device.WholeFlash();
        const WriteReport report = rig.WriteText(4, "Camera 5", mode);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message, "ITF_KV: Verify error.");
        EXPECT_EQ(report.badPages, std::vector<std::string>{"chip page 9 (sector 0b, outside the label regions)"});
        EXPECT_EQ(report.refreshes, 2) << "the refreshes stop at the page";
        EXPECT_EQ(report.blockErases + report.pageErases + report.pagePrograms, 0);
        EXPECT_FALSE(rig.store.WriteIncomplete()) << "the flash still holds the labels it held";
        const std::vector<uint8_t> after = rig.device.WholeFlash();
        for (size_t a = 0; a < after.size(); ++a)
            if (a / LabelPage::Size != 9 && after[a] != before[a])
                FAIL() << "byte " << a << " changed";
        const DeviceStats stats = rig.Simulator().Stats();
        EXPECT_EQ(stats.erases + stats.pageErases + stats.programs, 0u);
        EXPECT_EQ(stats.rewrites, 2u);
        ExpectLedgerCountsAsTheChip(rig.session.Wear()->Ledger(), stats, false);
    }
}
