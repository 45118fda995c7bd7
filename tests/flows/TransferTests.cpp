// The write and read-back flows against the device simulator over loopback,
// with plain controls: one scenario per test.
#include "flash/DataFlashEngine.h"
#include "labels/flows/LabelStore.h"
#include "platform/Message.h"
#include "support/SimulatedDevice.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace
{
// The regions of the label image in the flash, at their held sizes.
struct FlashRegion {
    uint32_t start;
    uint32_t size;
    // The end is exclusive: the address start + size already belongs to whatever follows the
    // region.
    bool Holds(uint32_t address) const { return address >= start && address < start + size; }
    // The division leaves no remainder as long as an erase block is a whole number of pages,
    // because the sizes below are rounded up to erase blocks.
    int Pages() const { return int(size) / LabelPage::Size; }
};
// An erase clears whole blocks, so the regions are measured in whole blocks too. Comparing just
// the sizes asked for would miss bytes that the erase of a block's remainder destroys.
const FlashRegion Names{NameRegionStart, uint32_t(RoundUpToEraseBlocks(LabelFlashImage::NameSizeAsked))};
const FlashRegion Colours{ColourRegionStart, uint32_t(RoundUpToEraseBlocks(LabelFlashImage::ColourSizeAsked))};
const FlashRegion Bitmaps{BitmapRegionStart, uint32_t(RoundUpToEraseBlocks(LabelFlashImage::BitmapSizeAsked))};
// The colour records of the 256 slots; the rest of the region is no record.
constexpr uint32_t ColourRecordsSize = LabelSlotTable::SlotCount * ColourRecord::Size;

// What the flows told their observer.
struct Recorder : FlowObserver {
    void Busy(bool busy) override { busyHistory.push_back(busy); }
    // Events of all phases go into one list in the order they arrive, so the order of the phases
    // can be checked as well as the steps within one.
    void Progress(FlowPhase phase, int done, int total) override { events.push_back({phase, done, total}); }
    // The positions and maxima of one phase.
    std::vector<int> Done(FlowPhase phase) const
    {
        std::vector<int> out;
        for (const auto& e : events)
            if (e.phase == phase)
                out.push_back(e.done);
        return out;
    }
    // Gives one maximum for each run of the program, verify and read-back phases. A run is
    // recognised by its position 0, so a phase run twice appears twice; the first event counted is
    // taken whatever its position. Other phases are left out.
    std::vector<int> Totals() const
    {
        std::vector<int> out;
        for (const auto& e : events)
            if ((e.phase == FlowPhase::Program || e.phase == FlowPhase::Verify || e.phase == FlowPhase::ReadBack) &&
                (out.empty() || e.done == 0))
                out.push_back(e.total);
        return out;
    }
    // The last call decides, and an observer that was never told anything counts as idle.
    bool IsBusy() const { return !busyHistory.empty() && busyHistory.back(); }

    struct Event {
        FlowPhase phase;
        int done, total;
    };
    std::vector<Event> events;
    std::vector<bool> busyHistory;
};

// The label store as the editor holds it: every change of a text counted,
// the selected slot following the last text changed.
struct Window {
    // The style is set before the subscription. The callback captures this, so a Window has to
    // stay where it was built while its store can raise events; the helpers take it by reference
    // for that reason.
    Window()
    {
        store.Labels().SetStyle(TestLabelStyle(), EditOrigin::Editor);
        store.Labels().Subscribe([this](const LabelEvent& e) {
            // Colour and style events pass by without counting, so `changes` staying at 0 says
            // that no text event was raised, not that nothing at all happened.
            if (e.kind == LabelEvent::Kind::Text) {
                ++changes;
                selected = e.slot;
            }
        });
    }
    LabelSet& Labels() { return store.Labels(); }
    void SetText(int slot, const std::string& text) { Labels().SetText(slot, text, EditOrigin::Editor); }
    void SetColour(int slot, uint32_t colour) { Labels().SetColour(slot, colour, EditOrigin::Editor); }
    // The texts follow the order of SlotBindings, so two calls can be compared element by element.
    // Unbound slots are not included.
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& b : SlotBindings)
            out.push_back(store.Labels().Text(b.Slot));
        return out;
    }
    // The flows return their failures; the window keeps them, as it would show them.
    bool Read(DataFlashEngine& engine)
    {
        const FlowResult read = store.ReadBack(engine, recorder);
        if (!read)
            failures.push_back(read.message);
        return read.Ok();
    }
    bool Write(DataFlashEngine& engine, WriteMode mode = WriteMode::Full)
    {
        const WriteReport report = store.Write(engine, mode, recorder);
        // The test is on the message and not on ok, so a write that succeeds but still has
        // something to say is recorded too. An empty `failures` therefore means that no message
        // came at all.
        if (!report.message.empty())
            failures.push_back(report.message);
        return report.ok;
    }

    LabelStore store;
    Recorder recorder;
    std::vector<std::string> failures;
    int changes = 0;
    int selected = 0;
};

// The simulator is built inside each test and not in SetUp, because the faults go into its options
// and have to be known before it starts. Each test takes a port offset of its own.
class Flows : public ::testing::Test
{
  protected:
    // The simulator on `port` with `faults` applied to its options.
    void StartDevice(int port, const std::function<void(DeviceOptions&)>& faults = {})
    {
        DeviceOptions options = TestDeviceOptions(port);
        // An empty function means a device without added faults; calling it unchecked would throw
        // std::bad_function_call.
        if (faults)
            faults(options);
        device.emplace(std::move(options));
        ASSERT_TRUE(device->Running());
    }
    // The simulator, its flash filled with a pattern no write leaves, and the
    // link with the chip identified.
    void StartUsedDevice(int port, const std::function<void(DeviceOptions&)>& faults = {})
    {
        StartDevice(port, faults);
        // The pattern goes in before the link is made, so whatever the store reads first already
        // comes from a used flash. Bytes a write must keep then differ from erased ones, and their
        // loss shows.
        device->Simulator().FillFlash(FlashPattern);
        ASSERT_TRUE(device->Connect());
    }
    // The device started again on its flash, without its faults.
    void RestartDevice() { ASSERT_TRUE(device->Restart(TestDeviceOptions(device->Port()))); }

    std::vector<uint8_t> Flash(const FlashRegion& region) { return device->Flash(region.start, region.size); }
    DataFlashEngine& Engine() { return device->Engine(); }
    uint64_t Violations() { return device->Simulator().Violations(); }

    // A write of a few labels over a used flash, read first as at start-up.
    void WriteAFewLabels(Window& w)
    {
        // The write needs the records already in the flash, so that those of unbound slots can be
        // put back after the erase.
        ASSERT_TRUE(w.Read(Engine()));
        w.SetText(0, "Camera 1");
        w.SetColour(0, 0x000000FF);
        w.SetText(235, "Last");
        ASSERT_TRUE(w.Write(Engine()));
    }

    // A write of slot 3 that fails: the program of bitmap page 10 never ends.
    void WriteOverAStuckBitmapProgram(int port, Window& w)
    {
        // No pattern is laid here, so the flash starts erased. A full write goes through the
        // bitmap pages in order and gets through pages 0 to 9 before it meets the stuck one,
        // although the text changed belongs to slot 3.
        StartDevice(port, [](DeviceOptions& o) { o.chip.stuckProgramPages = {Bitmaps.start + 10 * LabelPage::Size}; });
        ASSERT_TRUE(device->Connect());
        ASSERT_TRUE(w.Read(Engine()));
        w.SetText(3, "Lost");
        EXPECT_FALSE(w.Write(Engine()));
    }

    // The records of the slots no source is bound to are those of `names` and `colours`.
    void ExpectUnboundRecords(const std::vector<uint8_t>& names, const std::vector<uint8_t>& colours)
    {
        // The flash is read at the moment of the call, so `names` and `colours` have to be copies
        // taken before the write under test.
        const auto namesAfter = Flash(Names);
        const auto coloursAfter = Flash(Colours);
        // Compares n bytes at the same offset in both buffers; both must be at least at + n bytes
        // long, as nothing is checked here.
        auto same = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t at, size_t n) {
            return std::equal(a.begin() + long(at), a.begin() + long(at + n), b.begin() + long(at));
        };
        for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot) {
            // Records of bound slots are composed anew from the labels and may rightly differ, so
            // they are passed over.
            if (BindingOfSlot(slot))
                continue;
            ASSERT_TRUE(same(names, namesAfter, size_t(slot) * NameRecord::Size, NameRecord::Size)) << "slot " << slot;
            ASSERT_TRUE(same(colours, coloursAfter, size_t(slot) * ColourRecord::Size, ColourRecord::Size))
                << "slot " << slot;
        }
        // The tail after the 256 colour records shares erase blocks with them, so a write has to
        // carry it over although no slot owns it.
        EXPECT_TRUE(same(colours, coloursAfter, ColourRecordsSize, Colours.size - ColourRecordsSize))
            << "the colour region past the records";
    }

    MessageRecorder messageRecorder;
    // Bound to the recorder's own list, so messages that arrive later are seen through it. It has
    // to be declared after messageRecorder, because members are initialised in the order of their
    // declaration.
    const std::vector<std::string>& messages = messageRecorder.Messages();
    std::optional<SimulatedDevice> device;
};

std::vector<uint8_t> Erased(size_t n)
{
    // Erasing sets all bits of this flash, so an erased byte reads 0xFF.
    return std::vector<uint8_t>(n, 0xFF);
}
} // namespace

TEST_F(Flows, CompleteWriteStoresTheComposedBuffersAndNothingElse)
{
    StartUsedDevice(TestPorts::Flows.At(0));
    // Taken after the pattern is laid and before the write, as the reference for the bytes outside
    // the three regions.
    const std::vector<uint8_t> before = device->WholeFlash();
    Window w;
    WriteAFewLabels(w);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Flash(Bitmaps), w.store.Image().BitmapBuffer);
    EXPECT_EQ(Flash(Names), w.store.Image().NameBuffer);
    EXPECT_EQ(Flash(Colours), w.store.Image().ColourBuffer);
    const std::vector<uint8_t> after = device->WholeFlash();
    // Walks the whole flash byte by byte and stops at the first stray change, so that a misplaced
    // erase gives one line and not thousands.
    for (uint32_t a = 0; a < after.size(); ++a) {
        const bool inRegion = Names.Holds(a) || Colours.Holds(a) || Bitmaps.Holds(a);
        if (!inRegion && after[a] != before[a])
            FAIL() << "byte " << a << " outside the regions changed";
    }
    EXPECT_EQ(Violations(), 0u);
}

TEST_F(Flows, ASlotsPageIsItsBitmapWithTheHeaderAsItIsAndThePixelsBitReversed)
{
    StartUsedDevice(TestPorts::Flows.At(1));
    Window w;
    WriteAFewLabels(w);
    const LabelBitmap& bitmap = w.store.Slots()[0].Bitmap;
    const std::vector<uint8_t> page = device->Flash(Bitmaps.start, LabelPage::Size);
    // Header bytes are compared as they are, and each byte after them with its bits mirrored: a
    // pixel byte 0x01 in the bitmap is expected as 0x80 in the flash.
    for (int i = 0; i < LabelPage::Size; ++i)
        ASSERT_EQ(page[size_t(i)], i < LabelHeader::Size ? bitmap.Bytes()[i] : ReverseBits(bitmap.Bytes()[i])) << i;
}

TEST_F(Flows, CompleteWriteReportsItsProgressPageByPage)
{
    // Page by page through the bitmaps, then through the verification of
    // every page of the three regions; the last maximum is the name pages'
    // of the read-back.
    StartUsedDevice(TestPorts::Flows.At(2));
    Window w;
    WriteAFewLabels(w);
    std::vector<int> expectedPositions;
    // The end is included: position 0 is reported before the first page and then one position
    // after each page, which makes one entry more than there are pages.
    for (int k = 0; k <= Bitmaps.Pages(); ++k)
        expectedPositions.push_back(k);
    const int allPages = Bitmaps.Pages() + Names.Pages() + Colours.Pages();
    EXPECT_EQ(w.recorder.Done(FlowPhase::Program), expectedPositions);
    EXPECT_EQ(w.recorder.Done(FlowPhase::Verify).back(), allPages);
    // The recorder also heard the read that came before the write, yet the list begins with the
    // bitmap pages: that earlier read is expected to add no maximum here.
    EXPECT_EQ(w.recorder.Totals(), (std::vector<int>{Bitmaps.Pages(), allPages, Names.Pages()}));
    EXPECT_FALSE(w.recorder.IsBusy());
}

TEST_F(Flows, AWriteIsReadBackAfterARestartOfTheDevice)
{
    StartUsedDevice(TestPorts::Flows.At(3));
    Window w;
    WriteAFewLabels(w);
    RestartDevice();
    // A new store that has seen none of the edits, so the texts and colours below can come from
    // nowhere but the flash.
    Window again;
    ASSERT_TRUE(again.Read(Engine()));
    EXPECT_EQ(again.Labels().Text(0), "Camera 1");
    EXPECT_EQ(again.Labels().Colour(0), 0x000000FFu);
    EXPECT_EQ(again.Labels().Text(235), "Last");
}

TEST_F(Flows, ReadBackFromAnErasedChipGivesNoNamesAndAllOnesColours)
{
    StartDevice(TestPorts::Flows.At(4));
    ASSERT_TRUE(device->Connect());
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    // An erased name record leaves the text alone, so no text event is raised and the initial
    // "Name" stays. Colours have no such exception: four erased bytes are taken as the value
    // 0xFFFFFFFF.
    EXPECT_EQ(w.changes, 0);
    for (const SlotBinding& b : SlotBindings) {
        EXPECT_EQ(w.Labels().Text(b.Slot), "Name");
        EXPECT_EQ(w.Labels().Colour(b.Slot), 0xFFFFFFFFu);
    }
    EXPECT_EQ(w.selected, 0);
}

TEST_F(Flows, ReadBackGivesWhatAWriteStored)
{
    StartDevice(TestPorts::Flows.At(5));
    ASSERT_TRUE(device->Connect());
    // The two lengths on either side of the limit: 31 characters leave room for a terminator in
    // the 32-byte field, 32 fill it completely.
    const std::string name31(31, 'a'), name32(32, 'b');
    {
        Window w;
        ASSERT_TRUE(w.Read(Engine()));
        w.SetText(54, name31);
        w.SetText(55, name32);
        // The last letter takes two bytes in UTF-8, so this checks that bytes above 0x7F pass
        // through the flash unchanged.
        w.SetText(200, "caf\xC3\xA9");
        w.SetColour(69, 0x00123456);
        ASSERT_TRUE(w.Write(Engine()));
        EXPECT_EQ(w.Labels().Text(55), name32); // kept as typed after the write's read-back
        // The write's own read-back finds the texts already in place. Had it raised text events
        // for other slots, the selection would have moved off slot 200, the last one typed.
        EXPECT_EQ(w.selected, 200);
    }
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    EXPECT_EQ(w.Labels().Text(54), name31);
    EXPECT_EQ(w.Labels().Text(55), name32); // stored without terminator: taken as its 32 characters
    EXPECT_EQ(w.Labels().Text(200), "caf\xC3\xA9");
    EXPECT_EQ(w.Labels().Colour(69), 0x00123456u);
    EXPECT_EQ(w.selected, 200); // the last box whose text changed
    EXPECT_EQ(Violations(), 0u);
}

TEST_F(Flows, ReadBackOfZeroedNameRecordsGivesEmptyTexts)
{
    StartUsedDevice(TestPorts::Flows.At(6));
    // The zeros replace the pattern in the name region. A record that starts with a terminator is
    // a stored empty text and replaces "Name", unlike an erased record, which counts as no name.
    device->Simulator().WriteFlash(Names.start, std::vector<uint8_t>(Names.size, 0));
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    for (const auto& text : w.Texts())
        EXPECT_EQ(text, "");
}

TEST_F(Flows, UnboundRecordsSurviveWrites)
{
    StartUsedDevice(TestPorts::Flows.At(7));
    const auto names = Flash(Names);
    const auto colours = Flash(Colours);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    // The second round works from what the first one left, so a record that is damaged only when
    // written again is found too. Both are held against the flash as it was before either.
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(w.Write(Engine()));
    ExpectUnboundRecords(names, colours);
    EXPECT_EQ(Violations(), 0u);
}

// A colour page that never answers a read: the start-up read fails.
void UnreadableColours(DeviceOptions& options)
{
    // The third page of the region, so the read fails after earlier pages have answered, and the
    // tests can show that a partly finished read is not applied.
    options.silentReadPages = {Colours.start + 2 * LabelPage::Size};
}

TEST_F(Flows, AFailedStartUpReadChangesNoControlAndReturnsItsError)
{
    StartUsedDevice(TestPorts::Flows.At(8), UnreadableColours);
    Window w;
    EXPECT_FALSE(w.Read(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(w.changes, 0);
    // Without held records the next write has to read them itself before it may erase; the two
    // tests that follow depend on this.
    EXPECT_FALSE(w.store.Transfer().HoldsRecords());
}

TEST_F(Flows, AWriteStoresNothingWhileTheRecordsCannotBeRead)
{
    StartUsedDevice(TestPorts::Flows.At(9), UnreadableColours);
    const auto names = Flash(Names);
    Window w;
    EXPECT_FALSE(w.Read(Engine()));
    // Drops the error of the start-up read, so the one expected below can come from the write
    // alone.
    w.failures.clear();
    EXPECT_FALSE(w.Write(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(Flash(Names), names);
    // The counters show more than the unchanged names do: the write gave up before its first
    // erase, so no region was touched for a moment either.
    EXPECT_EQ(device->Simulator().Stats().erases, 0u);
    EXPECT_EQ(device->Simulator().Stats().programs, 0u);
}

TEST_F(Flows, AWriteAfterAFailedStartUpReadReadsTheRecordsFirstAndKeepsThem)
{
    StartUsedDevice(TestPorts::Flows.At(10), UnreadableColours);
    const auto names = Flash(Names);
    const auto colours = Flash(Colours);
    Window w;
    EXPECT_FALSE(w.Read(Engine()));
    RestartDevice(); // the region can be read again
    w.failures.clear();
    // No read is asked for between the restart and this write, so the records it preserves must be
    // fetched by the write itself.
    ASSERT_TRUE(w.Write(Engine()));
    EXPECT_TRUE(w.failures.empty());
    ExpectUnboundRecords(names, colours);
    EXPECT_EQ(Violations(), 0u);
}

TEST_F(Flows, AnEraseThatNeverEndsFailsTheWriteBeforeAnyProgram)
{
    // Block 8 is the colour region's: the name region's blocks went before it.
    StartUsedDevice(TestPorts::Flows.At(11),
                    [](DeviceOptions& o) { o.chip.stuckEraseBlocks = {int(Colours.start / EraseBlockSize)}; });
    const auto bitmaps = Flash(Bitmaps);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    // Kept for comparison at the end: a failed write must leave the texts as the operator has
    // them, ready for another try.
    const auto texts = w.Texts();
    EXPECT_FALSE(w.Write(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Erase error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    // The flash shows how far the write came. The names are already erased, while the bitmaps
    // still hold the pattern because their erase was never reached.
    EXPECT_EQ(Flash(Names), Erased(Names.size));
    EXPECT_EQ(Flash(Bitmaps), bitmaps); // nothing programmed, nothing more erased
    EXPECT_EQ(device->Simulator().Stats().programs, 0u);
    EXPECT_EQ(w.Texts(), texts);
    EXPECT_FALSE(w.recorder.IsBusy());
}

TEST_F(Flows, APageProgramFailingInTheBitmapRegionEndsTheWriteThere)
{
    Window w;
    WriteOverAStuckBitmapProgram(TestPorts::Flows.At(12), w);
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Write page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    // Position 10 means that ten pages, 0 to 9, were done; the stuck page 10 is never counted as
    // finished.
    EXPECT_EQ(w.recorder.Done(FlowPhase::Program).back(), 10);
    // Names and colours are programmed after the bitmaps, so a write that breaks off here leaves
    // them erased. The next start then finds no names instead of names without their bitmaps.
    EXPECT_EQ(Flash(Names), Erased(Names.size));
    EXPECT_EQ(Flash(Colours), Erased(Colours.size));
    EXPECT_FALSE(w.recorder.IsBusy());
}

TEST_F(Flows, AfterAFailedBitmapProgramTheNextStartReadsNoNames)
{
    Window w;
    WriteOverAStuckBitmapProgram(TestPorts::Flows.At(13), w);
    RestartDevice();
    Window next;
    ASSERT_TRUE(next.Read(Engine()));
    // The text "Lost" never reached its name record, so the new store keeps its initial name, as
    // with an erased chip.
    EXPECT_EQ(next.Labels().Text(3), "Name");
    EXPECT_EQ(next.Labels().Colour(3), 0xFFFFFFFFu);
}

TEST_F(Flows, SilentDeviceAtStartGivesOneReadError)
{
    StartDevice(TestPorts::Flows.At(14));
    device->Simulator().SetSilent(true);
    // The link is merely opened, because Connect also identifies the chip, and a silent device
    // cannot answer that.
    device->OpenLink();
    Window w;
    EXPECT_FALSE(w.Read(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(w.changes, 0);
    // Busy is withdrawn on the failing path too; otherwise a window would stay locked after a
    // device that did not answer.
    EXPECT_EQ(w.recorder.busyHistory, (std::vector<bool>{true, false}));
}

TEST_F(Flows, ARedoAfterARedoThatFailedProgramsAgainThePagesItsBlockHeld)
{
    // The program of bitmap page 3 is lost on its way (both sendings), then
    // so is the first redo's block erase: the second redo must program
    // pages 0 to 2 again, as well as page 3, and leave the verification
    // nothing to mend.
    StartUsedDevice(TestPorts::Flows.At(15), [](DeviceOptions& o) {
        // The program of page 3 is lost from its first sending. The entry for the block erase lets
        // one pass, the write's own, and then loses the two sendings of the redo's erase. Two
        // sendings each make the four lost commands counted below.
        const uint32_t page3 = Bitmaps.start + 3 * LabelPage::Size;
        o.lostCommands = {{OP_BUFFER1_PROGRAM, page3, 0, 2}, {OP_BLOCK_ERASE, Bitmaps.start, 1, 2}};
    });
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    const WriteReport report = w.store.Write(Engine(), WriteMode::Full, w.recorder);
    ASSERT_TRUE(report.ok) << report.message;
    EXPECT_EQ(device->Simulator().Stats().lostCommands, 4u);
    // One redo that failed and one that succeeded. With `rewritten` at 0, the pages were already
    // right when the verification read them, so the repair was not left to that later step.
    EXPECT_EQ(report.redone, 2);
    EXPECT_EQ(report.rewritten, 0);
    EXPECT_EQ(Flash(Bitmaps), w.store.Image().BitmapBuffer);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Violations(), 0u);
}

TEST(WriteSummary, NamesEveryCountInTheOperatorsWords)
{
    struct Case {
        WriteReport report;
        const char* said;
    };
    // The counts are passed in the order changed, programs, reads, block erases, page erases.
    // Troubles such as redone pages are not set here, so the summaries made from it alone do not
    // mention them.
    auto report = [](WriteMode mode, int changed, int programs, int reads, int blocks, int pages) {
        WriteReport r;
        r.ok = true;
        r.mode = mode;
        r.pagesChanged = changed;
        r.pagePrograms = programs;
        r.pageReads = reads;
        r.blockErases = blocks;
        r.pageErases = pages;
        return r;
    };
    // With just the message set, the summary is that message and no counts are added.
    WriteReport failed;
    failed.message = "ITF_KV: Erase error.";
    WriteReport troubled = report(WriteMode::Changed, 2, 2, 2, 0, 2);
    troubled.redone = 1;
    troubled.rewritten = 2;
    troubled.refreshes = 1;
    // The rows cover the wording as well as the numbers: a count of 1 takes the singular, and a
    // count of 0 is left out, as the block erases are in "1 page program, 1 page read, 1 page
    // erase". A changed write with no pages gets a sentence of its own.
    const Case cases[] = {
        {report(WriteMode::Full, 99, 109, 109, 13, 5),
         "full write: 99 pages written and read back; 109 page programs (unchanged pages of an erased block are "
         "programmed again), 109 page reads, 13 block erases, 5 page erases"},
        {report(WriteMode::Changed, 1, 1, 1, 0, 1),
         "changed pages only: 1 page written and read back; 1 page program, 1 page read, 1 page erase"},
        {troubled, "changed pages only: 2 pages written and read back; 2 page programs, 2 page reads, 2 page erases, "
                   "1 failed erase or program redone, 2 blocks rewritten because a page did not verify, 1 page "
                   "refreshed to keep it within the chip's limits"},
        {report(WriteMode::Changed, 0, 0, 0, 0, 0), "the flash already held every label: nothing written"},
        {failed, "ITF_KV: Erase error."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.report.Summary(), c.said);
}
