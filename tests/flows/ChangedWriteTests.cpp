// Writes of what changed only: the flash ends byte for byte as a full write
// of the same set leaves it, and every page written is verified.
#include "labels/flows/LabelStore.h"
#include "platform/Message.h"
#include "support/SimulatedDevice.h"
#include "support/TestPorts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
LabelStyle BaseStyle()
{
    LabelStyle style;
    style.FontName = "DejaVu Sans";
    style.FontSize = 11;
    style.FontAdjust = -2;
    style.FixedBkgdSize = false;
    style.BkgdWidth = 256;
    return style;
}

// A show: every source named, a few colours.
void BaseSet(LabelSet& labels)
{
    LabelSet::Batch batch(labels);
    labels.SetStyle(BaseStyle(), EditOrigin::File);
    for (const SlotBinding& b : SlotBindings)
        labels.SetText(b.Slot, "Src " + std::to_string(b.Slot), EditOrigin::File);
    labels.SetColour(66, 0x000000FF, EditOrigin::File);
}

using Change = std::function<void(LabelSet&)>;

// One device's story: a full write of the show over a used flash, then the
// change written in `mode`. The device's whole flash at the end, and the
// report of the last write.
struct Outcome {
    std::vector<uint8_t> flash;
    WriteReport report;
    uint64_t violations = 0;
};

// `later`, when given, is the device the change meets: the same flash, other
// faults.
Outcome WriteStory(int port, const Change& change, WriteMode mode, DeviceOptions options, bool coldStore,
                   const DeviceOptions* later = nullptr)
{
    options.port = port;
    SimulatedDevice device(options);
    if (!device.Running())
        return {};
    device.Simulator().FillFlash(FlashPattern);
    if (!device.Connect())
        return {};
    FlowObserver quiet;

    auto store = std::make_unique<LabelStore>();
    EXPECT_TRUE(store->ReadBack(device.Engine(), quiet));
    BaseSet(store->Labels());
    EXPECT_TRUE(store->Write(device.Engine(), WriteMode::Full, quiet).ok);
    if (coldStore) { // a new program: it knows only what the start-up read-back tells it
        store = std::make_unique<LabelStore>();
        EXPECT_TRUE(store->ReadBack(device.Engine(), quiet));
        BaseSet(store->Labels());
    }
    if (later && !device.Restart(*later))
        return {};
    change(store->Labels());
    Outcome out;
    out.report = store->Write(device.Engine(), mode, quiet);
    out.flash = device.WholeFlash();
    out.violations = device.Simulator().Violations();
    return out;
}

class ChangedWrite : public ::testing::Test
{
  protected:
    MessageRecorder recorder_;
};
} // namespace

TEST_F(ChangedWrite, EndsAsAFullWriteOfTheSameSet)
{
    const struct Case {
        const char* what;
        Change change;
        bool cold;
        int pages; // pages the changed write rewrites (a style: every bound slot's bitmap)
    } cases[] = {
        {"nothing changed", [](LabelSet&) {}, false, 0},
        {"one label's text", [](LabelSet& l) { l.SetText(4, "Camera 5", EditOrigin::Api); }, false, 2},
        {"one colour", [](LabelSet& l) { l.SetColour(130, 0x0000FF00, EditOrigin::Api); }, false, 2},
        {"a slot sharing its bitmap block with unbound ones",
         [](LabelSet& l) { l.SetText(35, "Last input", EditOrigin::Api); }, false, 2},
        {"the style, which changes every bitmap",
         [](LabelSet& l) {
             LabelStyle bold = BaseStyle();
             bold.FontBold = true;
             l.SetStyle(bold, EditOrigin::Api);
         },
         false, 99},
        {"one label, by a store that must first read the bitmap region",
         [](LabelSet& l) { l.SetText(200, "Board cam", EditOrigin::Api); }, true, 2},
    };
    int port = TestPorts::Flows.At(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome changed = WriteStory(port++, c.change, WriteMode::Changed, TestDeviceOptions(0), c.cold);
        const Outcome full = WriteStory(port++, c.change, WriteMode::Full, TestDeviceOptions(0), c.cold);
        ASSERT_TRUE(changed.report.ok) << changed.report.message;
        ASSERT_TRUE(full.report.ok) << full.report.message;
        EXPECT_TRUE(changed.flash == full.flash);
        EXPECT_EQ(changed.report.pagesChanged, c.pages);
        EXPECT_EQ(changed.report.blockErases + changed.report.pageErases == 0, c.pages == 0);
        EXPECT_EQ(changed.violations, 0u);
    }
}

TEST_F(ChangedWrite, FewPagesGoByPageEraseManyByBlockErase)
{
    int port = TestPorts::Flows.At(120);
    const Outcome one = WriteStory(
        port++, [](LabelSet& l) { l.SetText(4, "Camera 5", EditOrigin::Api); }, WriteMode::Changed,
        TestDeviceOptions(0), false);
    EXPECT_EQ(one.report.pageErases, 2);
    EXPECT_EQ(one.report.blockErases, 0);
    EXPECT_EQ(one.report.pagePrograms, 2);
    EXPECT_EQ(one.report.pageReads, 2);

    // Every bitmap of a block of slots 0..7 and one more: the block is cheaper.
    const Outcome block = WriteStory(
        port++,
        [](LabelSet& l) {
            for (int slot = 0; slot < 8; ++slot)
                l.SetText(slot, "Block " + std::to_string(slot), EditOrigin::Api);
        },
        WriteMode::Changed, TestDeviceOptions(0), false);
    EXPECT_EQ(block.report.blockErases, 1);
    EXPECT_EQ(block.report.pageErases, 1); // the name page of those eight
    EXPECT_EQ(block.report.pagePrograms, 9);
}

TEST_F(ChangedWrite, AChipThatIgnoresThePageEraseIsStillWrittenRight)
{
    DeviceOptions deaf = TestDeviceOptions(0);
    deaf.chip.ignorePageErase = true;
    int port = TestPorts::Flows.At(130);
    const Change change = [](LabelSet& l) { l.SetText(4, "Camera 5", EditOrigin::Api); };
    const Outcome changed = WriteStory(port++, change, WriteMode::Changed, deaf, false);
    const Outcome full = WriteStory(port++, change, WriteMode::Full, TestDeviceOptions(0), false);
    ASSERT_TRUE(changed.report.ok) << changed.report.message;
    EXPECT_TRUE(changed.flash == full.flash);
    EXPECT_EQ(changed.report.rewritten, 2); // both pages through their block erase
}

TEST_F(ChangedWrite, ABitmapRegionThatCannotBeReadGetsTheFullWrite)
{
    DeviceOptions unreadable = TestDeviceOptions(0);
    unreadable.silentReadPages = {BitmapRegionStart + LabelPage::Size * 5};
    int port = TestPorts::Flows.At(140);
    const Change change = [](LabelSet& l) { l.SetText(4, "Camera 5", EditOrigin::Api); };
    const Outcome changed = WriteStory(port++, change, WriteMode::Changed, TestDeviceOptions(0), true, &unreadable);
    const Outcome full = WriteStory(port++, change, WriteMode::Full, TestDeviceOptions(0), true, &unreadable);
    EXPECT_TRUE(changed.report.fellBackToFull);
    // The page that cannot be read cannot be verified either: both say so.
    EXPECT_EQ(changed.report.message, "ITF_KV: Verify error.");
    EXPECT_EQ(full.report.message, "ITF_KV: Verify error.");
    EXPECT_TRUE(changed.flash == full.flash);
}

TEST_F(ChangedWrite, APageThatDoesNotTakeItsDataFailsTheWriteByName)
{
    DeviceOptions options = TestDeviceOptions(TestPorts::Flows.At(150));
    options.chip.deafPages = {BitmapRegionStart + LabelPage::Size * 9};
    SimulatedDevice device(options);
    ASSERT_TRUE(device.Connect());
    DataFlashEngine& engine = device.Engine();
    FlowObserver quiet;
    LabelStore store;
    ASSERT_TRUE(store.ReadBack(engine, quiet));
    store.Labels().SetText(9, "Never there", EditOrigin::Api);
    const WriteReport report = store.Write(engine, WriteMode::Full, quiet);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.message, "ITF_KV: Verify error.");
    EXPECT_EQ(report.badPages, std::vector<std::string>{"bitmap page 9 (slot 9, In 10)"});
    EXPECT_EQ(report.rewritten, 2); // its block, twice
    EXPECT_TRUE(recorder_.Messages().empty()) << "returned in the report, not shown";
    EXPECT_TRUE(store.WriteIncomplete());
}
