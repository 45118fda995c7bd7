// The one write flow against the device simulator over loopback, with a
// policy and observers of the test's own: what a policy that holds leaves
// untouched, the running count from the first erase, and what the flash
// holds of each label when a write stops early.
#include "flash/DataFlashEngine.h"
#include "labels/flows/LabelStore.h"
#include "support/SimulatedDevice.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace
{
// What the flow told its observer, in order.
struct Told : WriteObserver {
    void Starting(WriteMode mode, const ComposedLabels&, const FlashContents&) override
    {
        starts.push_back(mode);
        events.push_back("starting");
    }
    void Advanced(const WriteProgress& progress) override
    {
        progress_.push_back(progress);
        if (events.empty() || events.back() != "advanced")
            events.push_back("advanced");
    }
    void Ended(const WriteReport& report) override
    {
        ends.push_back(report);
        events.push_back("ended");
    }

    std::vector<WriteMode> starts;
    std::vector<WriteProgress> progress_;
    std::vector<WriteReport> ends;
    std::vector<std::string> events;
};

// A policy that holds every write until `until`, counting what it was asked.
struct Holding : WritePolicy {
    std::optional<TimePoint> HoldUntil(WriteMode, const std::optional<std::vector<int32_t>>& erases) override
    {
        asked.push_back(erases);
        return until;
    }
    std::optional<TimePoint> until;
    std::vector<std::optional<std::vector<int32_t>>> asked;
};

const uint32_t BitmapPage10 = BitmapRegionStart + 10 * LabelPage::Size;

class WriteFlows : public ::testing::Test
{
  protected:
    void Start(int port)
    {
        device.emplace(TestDeviceOptions(port));
        ASSERT_TRUE(device->Connect());
        store.Labels().SetStyle(TestLabelStyle(), EditOrigin::Editor);
    }
    // The flow on the test's store, on the engine as the editor runs it.
    WriteReport Write(WriteMode mode, WritePolicy* policy = nullptr)
    {
        DocumentOnThread document(store.Document());
        return WriteFlow(store.Flash(), document, policy)
            .Run(
                mode, [this](const WriteFlow::DeviceStep& step) { step(device->Engine()); }, told);
    }
    LabelInFlash InFlashOf(const WriteReport& report, int slot)
    {
        return report.inFlash[size_t(BindingIndexOfSlot(slot))];
    }

    std::optional<SimulatedDevice> device;
    LabelStore store;
    Told told;
};
} // namespace

TEST_F(WriteFlows, AWriteThePolicyHoldsErasesNothingAndKeepsItsLabelsPending)
{
    Start(TestPorts::Flows.At(50));
    ASSERT_TRUE(Write(WriteMode::Full).ok);
    FlowObserver quiet;
    ASSERT_TRUE(store.ReadFlash(device->Engine(), quiet)) << "every page known, as the server reads it at its start";
    const std::vector<uint8_t> before = device->WholeFlash();
    const DeviceStats stats = device->Simulator().Stats();
    store.Labels().SetText(0, "Held", EditOrigin::Editor);
    Holding policy;
    policy.until = std::chrono::steady_clock::now() + std::chrono::hours(1);
    told = {};

    const WriteReport held = Write(WriteMode::Changed, &policy);
    EXPECT_FALSE(held.ok);
    EXPECT_EQ(held.heldUntil, policy.until);
    EXPECT_EQ(held.message, "");
    EXPECT_EQ(held.InFlashSummary(), "") << "nothing was erased";
    EXPECT_EQ(device->WholeFlash(), before);
    EXPECT_EQ(device->Simulator().Stats().erases + device->Simulator().Stats().pageErases,
              stats.erases + stats.pageErases);
    // Asked once, with the chip pages the write would erase: slot 0's
    // picture and its name's page (its colour is as it was); told of the end only.
    ASSERT_EQ(policy.asked.size(), 1u);
    EXPECT_EQ(policy.asked[0], (std::vector<int32_t>{256, 32}));
    EXPECT_EQ(told.events, std::vector<std::string>{"ended"});
    EXPECT_EQ(store.StateOf(0), LabelState::Pending);

    // Let go: the same flow writes it, and asks once more.
    policy.until.reset();
    const WriteReport written = Write(WriteMode::Changed, &policy);
    EXPECT_TRUE(written.ok) << written.message;
    EXPECT_EQ(written.heldUntil, std::nullopt);
    EXPECT_EQ(policy.asked.size(), 2u);
    EXPECT_EQ(told.starts, std::vector<WriteMode>{WriteMode::Changed});
    EXPECT_EQ(written.labelsWritten, 1);
    EXPECT_EQ(store.StateOf(0), LabelState::Written);
    EXPECT_EQ(device->Simulator().Violations(), 0u);
}

TEST_F(WriteFlows, AFullWriteCountsItsPagesFromTheFirstErase)
{
    Start(TestPorts::Flows.At(51));
    const WriteReport report = Write(WriteMode::Full);
    ASSERT_TRUE(report.ok) << report.message;

    // 35 blocks erased (280 pages), 256 pictures programmed, 280 pages verified.
    const std::vector<WriteProgress>& p = told.progress_;
    ASSERT_FALSE(p.empty());
    const auto firstMove = std::find_if(p.begin(), p.end(), [](const WriteProgress& w) { return w.done > 0; });
    ASSERT_NE(firstMove, p.end());
    EXPECT_EQ(firstMove->phase, FlowPhase::Erase);
    EXPECT_EQ(firstMove->done, 8) << "one block erased";
    EXPECT_EQ(firstMove->total, 280 + 256 + 280) << "the whole count from the first erase";
    const auto firstProgram =
        std::find_if(p.begin(), p.end(), [](const WriteProgress& w) { return w.phase == FlowPhase::Program; });
    ASSERT_NE(firstProgram, p.end());
    EXPECT_EQ(firstProgram->done, 280) << "every erase counted before the first program";
    for (size_t i = 1; i < p.size(); ++i) {
        ASSERT_GE(p[i].done, p[i - 1].done) << i;
        ASSERT_GE(p[i].total, p[i - 1].total) << i;
        ASSERT_LE(p[i].done, p[i].total) << i;
    }
    EXPECT_EQ(p.back().done, 280 + 256 + 280);
    EXPECT_EQ(p.back().total, p.back().done);
    EXPECT_EQ(told.events, (std::vector<std::string>{"advanced", "starting", "advanced", "ended"}));
    EXPECT_EQ(report.labelsWritten, BoundSlotCount) << "an erased flash held none of them";
    EXPECT_EQ(report.CountInFlash(LabelInFlash::Written), BoundSlotCount);
}

TEST_F(WriteFlows, AWriteThatStopsEarlySaysWhatTheFlashHoldsOfEachLabel)
{
    Start(TestPorts::Flows.At(52));
    ASSERT_TRUE(Write(WriteMode::Full).ok);

    // Slots 3 and 10 changed; the program of slot 10's picture never ends.
    DeviceOptions stuck = device->Options();
    stuck.chip.stuckProgramPages = {BitmapPage10};
    ASSERT_TRUE(device->Restart(stuck));
    store.Labels().SetText(3, "Three", EditOrigin::Editor);
    store.Labels().SetText(10, "Ten", EditOrigin::Editor);
    const WriteReport failed = Write(WriteMode::Changed);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "ITF_KV: Write page error.");
    EXPECT_EQ(failed.labelsWritten, 0);
    // Slot 3's picture rewritten, and the block of slot 10's erased again
    // for the program's redos: not read back, so not known.
    for (int slot = 8; slot < 16; ++slot)
        EXPECT_EQ(InFlashOf(failed, slot), LabelInFlash::Unknown) << slot;
    EXPECT_EQ(InFlashOf(failed, 3), LabelInFlash::Unknown);
    EXPECT_EQ(failed.CountInFlash(LabelInFlash::Written), BoundSlotCount - 9) << "untouched, as written before";
    EXPECT_EQ(failed.InFlashSummary(),
              "of the 99 labels, the flash holds 90 as written; 9 are not known (pages the write touched and did "
              "not read back)");

    // The device mended: the next write brings them to the flash.
    ASSERT_TRUE(device->Restart(TestDeviceOptions(device->Port())));
    const WriteReport mended = Write(WriteMode::Changed);
    ASSERT_TRUE(mended.ok) << mended.message;
    EXPECT_EQ(mended.labelsWritten, 9);
    EXPECT_EQ(mended.CountInFlash(LabelInFlash::Written), BoundSlotCount);
    EXPECT_EQ(mended.InFlashSummary(), "");
    EXPECT_EQ(device->Simulator().Violations(), 0u);
}

// A write asked to stop at a given point: what it still sends, what it reads
// back and what it says of each label.
TEST_F(WriteFlows, AWriteAskedToStopEndsAfterItsStepAndSaysWhatTheFlashHolds)
{
    // Asks to stop (`requests` times) when the flow reaches `phase` with `done`.
    struct StopAt : Told {
        StopAt(WriteInterrupt& interrupt, FlowPhase phase, int done, int requests)
            : interrupt_(interrupt), phase_(phase), done_(done), requests_(requests)
        {
        }
        void Progress(FlowPhase phase, int done, int) override
        {
            if (phase == phase_ && done == done_)
                for (; requests_ > 0; --requests_)
                    interrupt_.Request();
        }
        WriteInterrupt& interrupt_;
        FlowPhase phase_;
        int done_;
        int requests_;
    };
    int bound128 = 0; // the bound slots whose name is on name pages 0 to 7
    for (const SlotBinding& binding : SlotBindings)
        bound128 += binding.Slot < 128 ? 1 : 0;
    const struct {
        const char* name;
        WriteMode mode;
        FlowPhase phase;
        int done;
        int requests;
        int written, old, erased, unknown; // what it says the flash holds
        std::vector<std::string> inDoubt;
    } cases[] = {
        // Asked as the erases begin: nothing erased, all as before.
        {"before the first erase", WriteMode::Full, FlowPhase::Erase, 0, 1, BoundSlotCount - 2, 2, 0, 0, {}},
        // A write of what changed by page erases: slot 3's picture is new,
        // its name not yet; slot 10 is untouched.
        {"after a page rewritten", WriteMode::Changed, FlowPhase::Program, 1, 1, BoundSlotCount - 2, 2, 0, 0, {}},
        // A full write, its first block of names erased: read back, erased.
        {"after an erase", WriteMode::Full, FlowPhase::Erase, 8, 1, BoundSlotCount - bound128, 0, bound128, 0, {}},
        // ... and asked twice: not read back, not known.
        {"at once after an erase",
         WriteMode::Full,
         FlowPhase::Erase,
         8,
         2,
         BoundSlotCount - bound128,
         0,
         0,
         bound128,
         {"name pages 0 to 7"}},
    };
    Start(TestPorts::Flows.At(53));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Write(WriteMode::Full).ok);
        FlowObserver quiet;
        ASSERT_TRUE(store.ReadFlash(device->Engine(), quiet));
        store.Labels().SetText(3, std::string("Three ") + c.name, EditOrigin::Editor);
        store.Labels().SetText(10, std::string("Ten ") + c.name, EditOrigin::Editor);
        const DeviceStats before = device->Simulator().Stats();
        WriteInterrupt interrupt;
        StopAt stopAt(interrupt, c.phase, c.done, c.requests);
        DocumentOnThread document(store.Document());
        const WriteReport report =
            WriteFlow(store.Flash(), document)
                .Run(
                    c.mode, [this](const WriteFlow::DeviceStep& step) { step(device->Engine()); }, stopAt, &interrupt);
        EXPECT_FALSE(report.ok);
        EXPECT_TRUE(report.interrupted);
        EXPECT_EQ(report.message, "");
        EXPECT_FALSE(report.readBack);
        EXPECT_EQ(report.CountInFlash(LabelInFlash::Written), c.written);
        EXPECT_EQ(report.CountInFlash(LabelInFlash::Old), c.old);
        EXPECT_EQ(report.CountInFlash(LabelInFlash::Erased), c.erased);
        EXPECT_EQ(report.CountInFlash(LabelInFlash::Unknown), c.unknown);
        EXPECT_EQ(report.pagesInDoubt, c.inDoubt);
        // The step under way finished, nothing after it: one block erase, or one page erase and its program.
        const DeviceStats after = device->Simulator().Stats();
        const uint64_t erases = after.erases - before.erases, pageErases = after.pageErases - before.pageErases;
        EXPECT_LE(erases + pageErases, 1u);
        EXPECT_EQ(report.blockErases + report.pageErases, int(erases + pageErases));
        // The next write finishes the job.
        const WriteReport finished = Write(WriteMode::Changed);
        ASSERT_TRUE(finished.ok) << finished.message;
        EXPECT_EQ(finished.CountInFlash(LabelInFlash::Written), BoundSlotCount);
    }
    EXPECT_EQ(device->Simulator().Violations(), 0u);
}

// The sources of one state as a person reads them: runs of neighbours as
// one range, a pair as two names, one alone by its name.
TEST(WriteReportText, SourcesOfAStateAsRanges)
{
    WriteReport report;
    report.inFlash.fill(LabelInFlash::Written);
    for (size_t i : {0, 1, 2, 3, 5, 6, 9})
        report.inFlash[i] = LabelInFlash::Erased;
    report.inFlash.back() = LabelInFlash::Erased;
    auto name = [](size_t i) { return SourceCaption(SlotBindings[i].Slot); };
    EXPECT_EQ(report.SourcesHolding(LabelInFlash::Erased), name(0) + " to " + name(3) + ", " + name(5) + ", " +
                                                               name(6) + ", " + name(9) + ", " +
                                                               name(BoundSlotCount - 1));
    EXPECT_EQ(report.SourcesHolding(LabelInFlash::Old), "");
    EXPECT_EQ(name(0), "In 1");
    report.inFlash.fill(LabelInFlash::Unknown);
    EXPECT_EQ(report.SourcesHolding(LabelInFlash::Unknown), name(0) + " to " + name(BoundSlotCount - 1));
}
