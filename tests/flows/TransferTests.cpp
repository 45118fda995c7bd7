// The write and read-back flows against the device simulator over loopback,
// with plain controls.
#include "flash/DataFlashEngine.h"
#include "labels/flows/LabelStore.h"
#include "link/Protocol.h"
#include "link/UdpCommandLink.h"
#include "platform/Message.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "support/TestDevice.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// What the flows told their observer.
struct Recorder : FlowObserver {
    void Busy(bool busy) override { busyHistory.push_back(busy); }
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
    std::vector<int> Totals() const
    {
        std::vector<int> out;
        for (const auto& e : events)
            if ((e.phase == FlowPhase::Program || e.phase == FlowPhase::Verify || e.phase == FlowPhase::ReadBack) &&
                (out.empty() || e.done == 0))
                out.push_back(e.total);
        return out;
    }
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
    Window()
    {
        store.Labels().SetStyle(TestLabelStyle(), EditOrigin::Editor);
        store.Labels().Subscribe([this](const LabelEvent& e) {
            if (e.kind == LabelEvent::Kind::Text) {
                ++changes;
                selected = e.slot;
            }
        });
    }
    LabelSet& Labels() { return store.Labels(); }
    void SetText(int slot, const std::string& text) { Labels().SetText(slot, text, EditOrigin::Editor); }
    void SetColour(int slot, uint32_t colour) { Labels().SetColour(slot, colour, EditOrigin::Editor); }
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

class Flows : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        engine.reset();
        link.reset();
        if (device)
            device->Stop();
    }

    // The device's options on `port`, its flash in the test's directory.
    DeviceOptions Options(int port) const { return TestDeviceOptions(port, dir.File("flash.bin")); }
    void StartDevice(int port) { StartDevice(Options(port)); }
    void StartDevice(const DeviceOptions& options)
    {
        device = StartTestDevice(options);
        ASSERT_TRUE(device);
    }
    // The link and its engine, without identifying the chip.
    void Open(int port)
    {
        link = std::make_unique<UdpCommandLink>("127.0.0.2", port);
        engine = std::make_unique<DataFlashEngine>(*link);
    }
    void Connect(int port)
    {
        Open(port);
        ASSERT_EQ(engine->IdentifyChip(FlashChannel), 0x1F27);
    }
    // Restarts the device on the same image without its faults; the link
    // stays and selects the target again, as the restarted device has none.
    void RestartDevice(int port)
    {
        device->Stop();
        device.reset();
        StartDevice(port);
        if (link) {
            ASSERT_EQ(link->SelectTarget(), 1);
        }
    }
    DataFlashEngine& Engine() { return *engine; }
    std::vector<uint8_t> Flash(uint32_t address, size_t length) { return device->ReadFlash(address, length); }

    TempDir dir;
    MessageRecorder messageRecorder;
    const std::vector<std::string>& messages = messageRecorder.Messages();
    std::unique_ptr<DeviceSimulator> device;
    std::unique_ptr<UdpCommandLink> link;
    std::unique_ptr<DataFlashEngine> engine;
};

// Between the link and the device on 127.0.0.2: every request goes on to the
// device and its reply comes back, except the requests that `lose` takes as
// lost on the way (the device never sees them).
class LossyRelay
{
  public:
    static constexpr const char* Address = "127.0.0.3";
    using Rule = std::function<bool(const Bytes& request)>;

    LossyRelay(int port, int devicePort, Rule lose)
        : upstream_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), lose_(std::move(lose)),
          peer_(
              std::in_place, port, [this](const Bytes& request) { return Pass(request); }, Address)
    {
        device_.sin_family = AF_INET;
        device_.sin_port = htons(static_cast<uint16_t>(devicePort));
        device_.sin_addr.s_addr = ::inet_addr("127.0.0.2");
    }
    ~LossyRelay()
    {
        peer_.reset();
        ::close(upstream_);
    }

  private:
    // The device answers at once; a request it does not answer costs this.
    static constexpr int ReplyWaitMs = 200;

    std::vector<Bytes> Pass(const Bytes& request)
    {
        if (lose_(request))
            return {};
        ::sendto(upstream_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&device_),
                 sizeof device_);
        pollfd ready{upstream_, POLLIN, 0};
        if (::poll(&ready, 1, ReplyWaitMs) <= 0)
            return {};
        Bytes reply(PacketBufferSize);
        const ssize_t n = ::recv(upstream_, reply.data(), reply.size(), 0);
        if (n < 0)
            return {};
        reply.resize(size_t(n));
        return {reply};
    }

    int upstream_;
    sockaddr_in device_{};
    Rule lose_;
    std::optional<ScriptedPeer> peer_; // last: its thread ends before the rest goes
};

// A register write whose descriptor starts `opcode` at `address`.
bool Starts(const Bytes& request, uint8_t opcode, uint32_t address)
{
    if (request.size() != WriteOverhead + RegisterPayloadSize || request[0] != CMD_TARGET_REGS)
        return false;
    const uint8_t* d = request.data() + WriteOverhead + DescriptorOffset;
    return d[D_START] == DESCRIPTOR_START && d[D_OPCODE] == opcode &&
           (uint32_t(d[D_ADDR_HI]) << 16 | uint32_t(d[D_ADDR_MID]) << 8 | d[D_ADDR_LO]) == address;
}

std::vector<uint8_t> Erased(size_t n)
{
    return std::vector<uint8_t>(n, 0xFF);
}
} // namespace

TEST_F(Flows, CompleteWriteStoresTheComposedBuffersAndNothingElse)
{
    constexpr int port = TestPorts::Flows.At(0);
    StartDevice(port);
    device->FillFlash(FlashPattern);
    const std::vector<uint8_t> before = Flash(0, device->Capacity());
    Connect(port);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    w.SetText(0, "Camera 1");
    w.SetColour(0, 0x000000FF);
    w.SetText(235, "Last");

    ASSERT_TRUE(w.Write(Engine()));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Flash(0x20000, 0x20000), w.store.Image().BitmapBuffer);
    EXPECT_EQ(Flash(0x4000, 0x2000), w.store.Image().NameBuffer);
    EXPECT_EQ(Flash(0x8000, 0x1000), w.store.Image().ColourBuffer);
    const std::vector<uint8_t> after = Flash(0, device->Capacity());
    for (uint32_t a = 0; a < after.size(); ++a) {
        const bool inRegion =
            (a >= 0x4000 && a < 0x6000) || (a >= 0x8000 && a < 0x9000) || (a >= 0x20000 && a < 0x40000);
        if (!inRegion && after[a] != before[a])
            FAIL() << "byte " << a << " outside the regions changed";
    }
    // The page of slot 0 is its bitmap, header as it is, pixels bit-reversed.
    const LabelBitmap& bitmap = w.store.Slots()[0].Bitmap;
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(after[0x20000 + i], i < 4 ? bitmap.Bytes()[i] : ReverseBits(bitmap.Bytes()[i])) << i;

    // Progress page by page through the bitmaps, then through the
    // verification of all 280 pages; the last maximum is the name pages'.
    std::vector<int> expectedPositions{0};
    for (int k = 1; k <= 256; ++k)
        expectedPositions.push_back(k);
    EXPECT_EQ(w.recorder.Done(FlowPhase::Program), expectedPositions);
    EXPECT_EQ(w.recorder.Done(FlowPhase::Verify).back(), 280);
    EXPECT_EQ(w.recorder.Totals(), (std::vector<int>{256, 280, 16}));
    EXPECT_FALSE(w.recorder.IsBusy());
    EXPECT_EQ(device->Violations(), 0u);

    // Survives a restart of the device, which then reads back what was written.
    RestartDevice(port);
    Window again;
    ASSERT_TRUE(again.Read(Engine()));
    EXPECT_EQ(again.Labels().Text(0), "Camera 1");
    EXPECT_EQ(again.Labels().Colour(0), 0x000000FFu);
    EXPECT_EQ(again.Labels().Text(235), "Last");
}

TEST_F(Flows, ReadBackFromErasedWrittenAndZeroedFlash)
{
    constexpr int port = TestPorts::Flows.At(3);
    StartDevice(port);
    Connect(port);
    {
        Window w; // erased chip: no names, every colour all ones
        ASSERT_TRUE(w.Read(Engine()));
        EXPECT_EQ(w.changes, 0);
        for (const SlotBinding& b : SlotBindings) {
            EXPECT_EQ(w.Labels().Text(b.Slot), "Name");
            EXPECT_EQ(w.Labels().Colour(b.Slot), 0xFFFFFFFFu);
        }
        EXPECT_EQ(w.selected, 0);
    }
    const std::string name31(31, 'a'), name32(32, 'b');
    {
        Window w;
        ASSERT_TRUE(w.Read(Engine()));
        w.SetText(54, name31);
        w.SetText(55, name32);
        w.SetText(200, "caf\xC3\xA9");
        w.SetColour(69, 0x00123456);
        ASSERT_TRUE(w.Write(Engine()));
        EXPECT_EQ(w.Labels().Text(55), name32); // kept as typed after the write's read-back
        EXPECT_EQ(w.selected, 200);
    }
    {
        Window w;
        ASSERT_TRUE(w.Read(Engine()));
        EXPECT_EQ(w.Labels().Text(54), name31);
        EXPECT_EQ(w.Labels().Text(55), name32); // stored without terminator: taken as its 32 characters
        EXPECT_EQ(w.Labels().Text(200), "caf\xC3\xA9");
        EXPECT_EQ(w.Labels().Colour(69), 0x00123456u);
        EXPECT_EQ(w.selected, 200); // the last box whose text changed
    }
    device->WriteFlash(0x4000, std::vector<uint8_t>(0x2000, 0));
    {
        Window w;
        ASSERT_TRUE(w.Read(Engine()));
        for (const auto& text : w.Texts())
            EXPECT_EQ(text, "");
    }
    EXPECT_EQ(device->Violations(), 0u);
}

TEST_F(Flows, UnboundRecordsSurviveWrites)
{
    constexpr int port = TestPorts::Flows.At(6);
    StartDevice(port);
    device->FillFlash(FlashPattern);
    const auto names = Flash(0x4000, 0x2000);
    const auto colours = Flash(0x8000, 0x1000);
    Connect(port);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(w.Write(Engine()));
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
    constexpr int port = TestPorts::Flows.At(9);
    DeviceOptions faulty = Options(port);
    faulty.silentReadPages = {0x8000 + 512 * 2};
    StartDevice(faulty);
    device->FillFlash(FlashPattern);
    const auto names = Flash(0x4000, 0x2000);
    const auto colours = Flash(0x8000, 0x1000);
    Connect(port);
    Window w;
    EXPECT_FALSE(w.Read(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(w.changes, 0); // no control changed
    EXPECT_FALSE(w.store.Transfer().HoldsRecords());

    // While the region still cannot be read, the write stores nothing.
    w.failures.clear();
    EXPECT_FALSE(w.Write(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(Flash(0x4000, 0x2000), names);
    EXPECT_EQ(device->Stats().erases, 0u);
    EXPECT_EQ(device->Stats().programs, 0u);

    // Once it can, the write reads the records first and carries them.
    RestartDevice(port);
    w.failures.clear();
    ASSERT_TRUE(w.Write(Engine()));
    EXPECT_TRUE(w.failures.empty());
    const auto namesAfter = Flash(0x4000, 0x2000);
    const auto coloursAfter = Flash(0x8000, 0x1000);
    for (int slot = 0; slot < 256; ++slot) {
        if (BindingOfSlot(slot))
            continue;
        ASSERT_TRUE(
            std::equal(names.begin() + 32 * slot, names.begin() + 32 * slot + 32, namesAfter.begin() + 32 * slot));
        ASSERT_TRUE(
            std::equal(colours.begin() + 4 * slot, colours.begin() + 4 * slot + 4, coloursAfter.begin() + 4 * slot));
    }
    EXPECT_EQ(device->Violations(), 0u);
}

TEST_F(Flows, EraseThatNeverEndsOnBlock8)
{
    constexpr int port = TestPorts::Flows.At(12);
    DeviceOptions options = Options(port);
    options.chip.stuckEraseBlocks = {8};
    StartDevice(options);
    device->FillFlash(FlashPattern);
    const auto bitmaps = Flash(0x20000, 0x20000);
    Connect(port);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    const auto texts = w.Texts();
    EXPECT_FALSE(w.Write(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Erase error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(Flash(0x4000, 0x2000), Erased(0x2000)); // blocks 4 and 5 went
    EXPECT_EQ(Flash(0x20000, 0x20000), bitmaps);      // nothing programmed, nothing more erased
    EXPECT_EQ(device->Stats().programs, 0u);
    EXPECT_EQ(w.Texts(), texts);
    EXPECT_FALSE(w.recorder.IsBusy());
}

TEST_F(Flows, PageProgramFailingInTheBitmapRegion)
{
    constexpr int port = TestPorts::Flows.At(15);
    DeviceOptions options = Options(port);
    options.chip.stuckProgramPages = {0x20000 + 512 * 10};
    StartDevice(options);
    Connect(port);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));
    w.SetText(3, "Lost");
    EXPECT_FALSE(w.Write(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Write page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(w.recorder.Done(FlowPhase::Program).back(), 10);
    EXPECT_EQ(Flash(0x4000, 0x2000), Erased(0x2000));
    EXPECT_EQ(Flash(0x8000, 0x1000), Erased(0x1000));
    EXPECT_FALSE(w.recorder.IsBusy());

    // The next start reads back no names and all-ones colours.
    RestartDevice(port);
    Window next;
    ASSERT_TRUE(next.Read(Engine()));
    EXPECT_EQ(next.Labels().Text(3), "Name");
    EXPECT_EQ(next.Labels().Colour(3), 0xFFFFFFFFu);
}

TEST_F(Flows, SilentDeviceAtStartGivesOneReadError)
{
    constexpr int port = TestPorts::Flows.At(18);
    StartDevice(port);
    device->SetSilent(true);
    Open(port);
    Window w;
    EXPECT_FALSE(w.Read(Engine()));
    EXPECT_EQ(w.failures, std::vector<std::string>{"ITF_KV: Read page error."});
    EXPECT_TRUE(messages.empty()) << "returned, not shown";
    EXPECT_EQ(w.changes, 0);
    EXPECT_EQ(w.recorder.busyHistory, (std::vector<bool>{true, false}));
}

TEST_F(Flows, ARedoneBlockGetsBackThePagesItHeldWhenItsFirstRedoFails)
{
    // The link goes dark from the program of bitmap page 3 to the second
    // erase of its block: the program fails, so does the first redo's erase;
    // the second redo must program pages 0 to 2 again, as well as page 3.
    constexpr int port = TestPorts::Flows.At(21);
    constexpr int devicePort = TestPorts::Flows.At(22);
    constexpr uint32_t block = BitmapRegionStart;
    constexpr uint32_t page3 = BitmapRegionStart + 3 * LabelPage::Size;
    StartDevice(devicePort);
    device->FillFlash(FlashPattern);
    enum Stage { Before, Dark, After };
    std::atomic<Stage> stage = Before; // the relay's thread moves it on
    Bytes firstErase;
    LossyRelay relay(port, devicePort, [&](const Bytes& request) {
        if (stage == Before && Starts(request, OP_BUFFER1_PROGRAM, page3))
            stage = Dark;
        if (stage == Dark && Starts(request, OP_BLOCK_ERASE, block)) {
            if (firstErase.empty())
                firstErase = request;
            else if (request != firstErase)
                stage = After;
        }
        return stage == Dark;
    });
    link = std::make_unique<UdpCommandLink>(LossyRelay::Address, port);
    engine = std::make_unique<DataFlashEngine>(*link);
    ASSERT_EQ(engine->IdentifyChip(FlashChannel), 0x1F27);
    Window w;
    ASSERT_TRUE(w.Read(Engine()));

    const WriteReport report = w.store.Write(Engine(), WriteMode::Full, w.recorder);
    ASSERT_TRUE(report.ok) << report.message;
    EXPECT_EQ(stage, After);
    EXPECT_EQ(report.redone, 2);
    EXPECT_EQ(report.rewritten, 0); // nothing left for the verification to mend
    EXPECT_EQ(Flash(0x20000, 0x20000), w.store.Image().BitmapBuffer);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(device->Violations(), 0u);
}
