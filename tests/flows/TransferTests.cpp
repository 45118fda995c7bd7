// The write and read-back flows against the device simulator over loopback,
// with plain controls. Ports 31600-31799.
#include "device/DeviceSimulator.h"
#include "flash/KW_RBF.h"
#include "labels/PlainControls.h"
#include "labels/Renderer.h"
#include "labels/Transfer.h"
#include "link/ITF_KV.h"
#include "platform/Message.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
// A byte pattern that differs from every value the program writes.
uint8_t Pattern(uint32_t address) { return static_cast<uint8_t>((address * 37 + (address >> 9)) ^ 0x5C); }

// The window's side of the flows: 99 name boxes and shapes bound to the slot
// table, every change of text rendering all slots, as the editor does.
struct Window : PlainSourceControls {
    Window()
    {
        for (auto& box : boxes)
            box.onChange = [this](PlainNameBox& changed) {
                ++changes;
                renderer.RenderAllSlots(table, style);
                table.SelectedSlot = table.SlotOfNameBox(&changed);
            };
        BindTo(table);
        style.FontName = "DejaVu Sans";
        style.FontSize = 11;
        renderer.RenderAllSlots(table, style);
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& b : boxes)
            out.push_back(b.Text());
        return out;
    }

    LabelSlotTable table;
    LabelStyle style;
    LabelRenderer renderer;
    LabelFlashImage image;
    PlainProgressBar progress;
    PlainCursor cursor;
    LabelTransfer transfer{table, image, progress, cursor};
    int changes = 0;
};

class Flows : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = SetMessageHandler([this](const std::string& text) { messages.push_back(text); });
    }
    void TearDown() override
    {
        engine.reset();
        link.reset();
        if (device)
            device->Stop();
        SetMessageHandler(previous_);
    }

    void StartDevice(int port, DeviceOptions options = {})
    {
        options.port = port;
        options.eraseBusyMs = 0;
        options.programBusyMs = 0;
        if (options.imageFile.empty())
            options.imageFile = dir.File("flash.bin");
        device = std::make_unique<DeviceSimulator>(options);
        std::string error;
        ASSERT_TRUE(device->Start(&error)) << error;
    }
    void Connect(int port)
    {
        link = std::make_unique<ITF_KV>("127.0.0.2", port);
        engine = std::make_unique<KW_RBF>(*link);
        ASSERT_EQ(engine->IdentifyChip(15), 0x1F27);
    }
    // Restarts the device on the same image with other options; the link stays.
    void RestartDevice(int port, DeviceOptions options = {})
    {
        device->Stop();
        device.reset();
        StartDevice(port, options);
    }
    KW_RBF& Engine() { return *engine; }
    std::vector<uint8_t> Flash(uint32_t address, size_t length) { return device->ReadFlash(address, length); }

    TempDir dir;
    std::unique_ptr<DeviceSimulator> device;
    std::unique_ptr<ITF_KV> link;
    std::unique_ptr<KW_RBF> engine;
    std::vector<std::string> messages;
    MessageHandler previous_;
};

std::vector<uint8_t> Erased(size_t n) { return std::vector<uint8_t>(n, 0xFF); }
} // namespace

TEST_F(Flows, CompleteWriteStoresTheComposedBuffersAndNothingElse)
{
    StartDevice(31600);
    device->FillFlash(Pattern);
    const std::vector<uint8_t> before = Flash(0, device->Capacity());
    Connect(31600);
    Window w;
    ASSERT_TRUE(ReadLabelSet(w.transfer, Engine(), *link));
    w.Box(0).SetText("Camera 1");
    w.Shape(0).SetColour(0x000000FF);
    w.Box(235).SetText("Last");

    ASSERT_TRUE(WriteLabelSet(w.transfer, Engine(), *link));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Flash(0x20000, 0x20000), w.image.BitmapBuffer);
    EXPECT_EQ(Flash(0x4000, 0x2000), w.image.NameBuffer);
    EXPECT_EQ(Flash(0x8000, 0x1000), w.image.ColourBuffer);
    const std::vector<uint8_t> after = Flash(0, device->Capacity());
    for (uint32_t a = 0; a < after.size(); ++a) {
        const bool inRegion = (a >= 0x4000 && a < 0x6000) || (a >= 0x8000 && a < 0x9000) || (a >= 0x20000 && a < 0x40000);
        if (!inRegion && after[a] != before[a])
            FAIL() << "byte " << a << " outside the regions changed";
    }
    // The page of slot 0 is its bitmap, header as it is, pixels bit-reversed.
    const LabelBitmap& bitmap = w.table[0].Bitmap;
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(after[0x20000 + i], i < 4 ? bitmap.Bytes()[i] : ReverseBits(bitmap.Bytes()[i])) << i;

    std::vector<int> expectedPositions{0};
    for (int k = 1; k <= 256; ++k)
        expectedPositions.push_back(k);
    EXPECT_EQ(w.progress.positions, expectedPositions);
    EXPECT_EQ(w.progress.maxHistory, (std::vector<int>{256, 16}));
    EXPECT_EQ(w.progress.Max(), 16);
    EXPECT_EQ(w.cursor.current, CursorShape::Default);
    EXPECT_EQ(device->Violations(), 0u);

    // Survives a restart of the device, which then reads back what was written.
    RestartDevice(31600);
    Window again;
    ASSERT_TRUE(ReadLabelSet(again.transfer, Engine(), *link));
    EXPECT_EQ(again.Box(0).Text(), "Camera 1");
    EXPECT_EQ(again.Shape(0).Colour(), 0x000000FFu);
    EXPECT_EQ(again.Box(235).Text(), "Last");
}

TEST_F(Flows, ReadBackFromErasedWrittenAndZeroedFlash)
{
    StartDevice(31603);
    Connect(31603);
    {
        Window w; // erased chip: no names, every colour all ones
        ASSERT_TRUE(ReadLabelSet(w.transfer, Engine(), *link));
        EXPECT_EQ(w.changes, 0);
        for (int i = 0; i < BoundSlotCount; ++i) {
            EXPECT_EQ(w.boxes[i].Text(), "Name");
            EXPECT_EQ(w.shapes[i].Colour(), 0xFFFFFFFFu);
        }
        EXPECT_EQ(w.table.SelectedSlot, 0);
    }
    const std::string name31(31, 'a'), name32(32, 'b');
    {
        Window w;
        ASSERT_TRUE(ReadLabelSet(w.transfer, Engine(), *link));
        w.Box(54).SetText(name31);
        w.Box(55).SetText(name32);
        w.Box(200).SetText("caf\xC3\xA9");
        w.Shape(69).SetColour(0x00123456);
        ASSERT_TRUE(WriteLabelSet(w.transfer, Engine(), *link));
        EXPECT_EQ(w.Box(55).Text(), name32); // kept as typed after the write's read-back
        EXPECT_EQ(w.table.SelectedSlot, 200);
    }
    {
        Window w;
        ASSERT_TRUE(ReadLabelSet(w.transfer, Engine(), *link));
        EXPECT_EQ(w.Box(54).Text(), name31);
        EXPECT_EQ(w.Box(55).Text(), "Name"); // a 32-character name does not come back
        EXPECT_EQ(w.Box(200).Text(), "caf\xC3\xA9");
        EXPECT_EQ(w.Shape(69).Colour(), 0x00123456u);
        EXPECT_EQ(w.table.SelectedSlot, 200); // the last box whose text changed
    }
    device->WriteFlash(0x4000, std::vector<uint8_t>(0x2000, 0));
    {
        Window w;
        ASSERT_TRUE(ReadLabelSet(w.transfer, Engine(), *link));
        for (const auto& text : w.Texts())
            EXPECT_EQ(text, "");
    }
    EXPECT_EQ(device->Violations(), 0u);
}

TEST_F(Flows, UnboundRecordsSurviveWrites)
{
    StartDevice(31606);
    device->FillFlash(Pattern);
    const auto names = Flash(0x4000, 0x2000);
    const auto colours = Flash(0x8000, 0x1000);
    Connect(31606);
    Window w;
    ASSERT_TRUE(ReadLabelSet(w.transfer, Engine(), *link));
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(WriteLabelSet(w.transfer, Engine(), *link));
    const auto namesAfter = Flash(0x4000, 0x2000);
    const auto coloursAfter = Flash(0x8000, 0x1000);
    for (int slot = 0; slot < 256; ++slot) {
        if (BindingOfSlot(slot))
            continue;
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(namesAfter[32 * slot + i], names[32 * slot + i]) << "slot " << slot;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(coloursAfter[4 * slot + i], colours[4 * slot + i]) << "slot " << slot;
    }
    EXPECT_TRUE(std::equal(colours.begin() + 1024, colours.end(), coloursAfter.begin() + 1024));
    EXPECT_EQ(device->Violations(), 0u);
}

TEST_F(Flows, WriteAfterAFailedStartUpReadKeepsTheDeviceRecords)
{
    DeviceOptions faulty;
    faulty.silentReadPages = {0x8000 + 512 * 2};
    StartDevice(31609, faulty);
    device->FillFlash(Pattern);
    const auto names = Flash(0x4000, 0x2000);
    const auto colours = Flash(0x8000, 0x1000);
    Connect(31609);
    Window w;
    EXPECT_FALSE(ReadLabelSet(w.transfer, Engine(), *link));
    EXPECT_EQ(messages, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_EQ(w.changes, 0); // no control changed
    EXPECT_FALSE(w.transfer.HoldsReadBack());

    // While the region still cannot be read, the write stores nothing.
    messages.clear();
    EXPECT_FALSE(WriteLabelSet(w.transfer, Engine(), *link));
    EXPECT_EQ(messages, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_EQ(Flash(0x4000, 0x2000), names);
    EXPECT_EQ(device->Stats().erases, 0u);
    EXPECT_EQ(device->Stats().programs, 0u);

    // Once it can, the write reads the records first and carries them.
    RestartDevice(31609);
    messages.clear();
    ASSERT_TRUE(WriteLabelSet(w.transfer, Engine(), *link));
    EXPECT_TRUE(messages.empty());
    const auto namesAfter = Flash(0x4000, 0x2000);
    const auto coloursAfter = Flash(0x8000, 0x1000);
    for (int slot = 0; slot < 256; ++slot) {
        if (BindingOfSlot(slot))
            continue;
        ASSERT_TRUE(std::equal(names.begin() + 32 * slot, names.begin() + 32 * slot + 32, namesAfter.begin() + 32 * slot));
        ASSERT_TRUE(std::equal(colours.begin() + 4 * slot, colours.begin() + 4 * slot + 4, coloursAfter.begin() + 4 * slot));
    }
    EXPECT_EQ(device->Violations(), 0u);
}

TEST_F(Flows, EraseThatNeverEndsOnBlock8)
{
    DeviceOptions options;
    options.stuckEraseBlocks = {8};
    StartDevice(31612, options);
    device->FillFlash(Pattern);
    const auto bitmaps = Flash(0x20000, 0x20000);
    Connect(31612);
    Window w;
    ASSERT_TRUE(w.transfer.ReadBackFromFlash(Engine()));
    const auto texts = w.Texts();
    EXPECT_FALSE(WriteLabelSet(w.transfer, Engine(), *link));
    EXPECT_EQ(messages, std::vector<std::string>{"ITF_KV: Erase error."});
    EXPECT_EQ(Flash(0x4000, 0x2000), Erased(0x2000)); // blocks 4 and 5 went
    EXPECT_EQ(Flash(0x20000, 0x20000), bitmaps);      // nothing programmed, nothing more erased
    EXPECT_EQ(device->Stats().programs, 0u);
    EXPECT_EQ(w.Texts(), texts);
    EXPECT_EQ(w.cursor.current, CursorShape::Default);
}

TEST_F(Flows, PageProgramFailingInTheBitmapRegion)
{
    DeviceOptions options;
    options.stuckProgramPages = {0x20000 + 512 * 10};
    StartDevice(31615, options);
    Connect(31615);
    Window w;
    ASSERT_TRUE(w.transfer.ReadBackFromFlash(Engine()));
    w.Box(3).SetText("Lost");
    EXPECT_FALSE(WriteLabelSet(w.transfer, Engine(), *link));
    EXPECT_EQ(messages, std::vector<std::string>{"ITF_KV: Write page error."});
    EXPECT_EQ(w.progress.Position(), 10);
    EXPECT_EQ(Flash(0x4000, 0x2000), Erased(0x2000));
    EXPECT_EQ(Flash(0x8000, 0x1000), Erased(0x1000));
    EXPECT_EQ(w.cursor.current, CursorShape::Default);

    // The next start reads back no names and all-ones colours.
    RestartDevice(31615);
    messages.clear();
    Window next;
    ASSERT_TRUE(ReadLabelSet(next.transfer, Engine(), *link));
    EXPECT_EQ(next.Box(3).Text(), "Name");
    EXPECT_EQ(next.Shape(3).Colour(), 0xFFFFFFFFu);
}

TEST_F(Flows, SilentDeviceAtStartGivesOneReadError)
{
    StartDevice(31618);
    device->SetSilent(true);
    link = std::make_unique<ITF_KV>("127.0.0.2", 31618);
    engine = std::make_unique<KW_RBF>(*link);
    Window w;
    EXPECT_FALSE(ReadLabelSet(w.transfer, Engine(), *link));
    EXPECT_EQ(messages, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_EQ(w.changes, 0);
    EXPECT_EQ(w.cursor.history, (std::vector<CursorShape>{CursorShape::HourGlass, CursorShape::Default}));
}
