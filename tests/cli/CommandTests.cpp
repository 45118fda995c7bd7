// The commands run in-process against the device simulator over loopback.
#include "cli/Address.h"
#include "cli/Identify.h"
#include "cli/Preview.h"
#include "cli/Read.h"
#include "cli/Snapshot.h"
#include "cli/Verify.h"
#include "cli/Write.h"
#include "labels/model/LabelDocument.h"
#include "labels/model/LabelSetFile.h"
#include "labels/render/Picture.h"
#include "platform/Profile.h"
#include "support/Has.h"
#include "support/LabelFiles.h"
#include "support/SimulatedDevice.h"
#include "support/TempDir.h"
#include "support/TestPorts.h"
#include "support/TestStyle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

namespace
{
// Runs each command inside the test process and captures its exit code, standard output and
// standard error in a Result. The fixture's Start() comes first: it launches the simulator and
// sets the port, profile directory and style that Link() and the command helpers build on. Tests
// then compare the captured texts, the files written and the simulator's flash and counters. The
// exit codes checked are 0 for success, 1 for a difference, a held lock or a device failure, and 2
// for input refused before the device is contacted. A preview or an address lookup needs no
// simulator.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// The options type is deduced from both arguments, so a command paired with another command's
// options does not compile. The streams are local to the call, so one run's output never mixes
// with that of the next.
template <class Options>
Result RunCommand(int (*command)(const Options&, std::ostream&, std::ostream&), const Options& options)
{
    std::ostringstream out, err;
    Result r;
    r.code = command(options, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

using Rows = std::vector<LabelRow>;

// Gives the first row of the slot, or null when the set has none. The search is needed because a
// row's position is not its slot number: slots without a source have no row. The pointer leads
// into `rows` and is good only while that vector lives unchanged.
const LabelRow* Find(const Rows& rows, int slot)
{
    for (const LabelRow& row : rows)
        if (row.slot == slot)
            return &row;
    return nullptr;
}

// A show's label set: every source, with texts that need quoting, a Latin-1
// name, an empty one and one of exactly 32 characters.
Rows ShowSet()
{
    Rows set;
    for (const SlotBinding& binding : SlotBindings) {
        const int slot = binding.Slot;
        std::string text = "Src " + std::to_string(slot);
        // Replaces the plain text for the slots that try a special case: a comma and quotes for
        // the file's quoting, two-byte UTF-8 characters that Latin-1 can hold, an empty name, and
        // a text as long as the whole 32-byte record.
        switch (slot) {
        case 0: text = "Camera 1, wide"; break;
        case 1: text = "Say \"hi\""; break;
        case 2: text = "Caf\xC3\xA9 \xC3\x9F"; break;
        case 3: text = ""; break;
        case 54: text = std::string(32, 'M'); break;
        case 66: text = "PROGRAM"; break;
        }
        // The multiplication spreads the colours so that neighbouring slots differ widely, and the
        // mask keeps 24 bits. Slot 1 gets 0x9E3779; slot 2 gives 0x13C6EF2, which is cut to
        // 0x3C6EF2. Slot 0 stays 0.
        set.push_back({slot, text, (static_cast<uint32_t>(slot) * 0x9E3779u) & 0xFFFFFF, 0});
    }
    // The rows follow the order of SlotBindings, so slot 66 has to be turned into its index there.
    // The preview test counts the pixels of this colour.
    set[static_cast<size_t>(BindingIndexOfSlot(66))].colour = 0x000000FF; // red
    return set;
}

class Cli : public ::testing::Test
{
  protected:
    // The simulator on 127.0.0.2, and a configuration directory whose
    // Panelmark.ini asks for a face of this machine.
    void Start(int port) { Start(TestDeviceOptions(port)); }
    // Can be called again within a test, as the failure cases do: emplace() destroys a simulator
    // still held before it makes the next. The profile directory has to be set before the style is
    // saved, or Panelmark.ini would not land in the test's own directory.
    void Start(const DeviceOptions& options)
    {
        port_ = options.port;
        device.emplace(options);
        ASSERT_TRUE(device->Running());

        SetProfileDirectory(dir.Path());
        std::string error;
        ASSERT_TRUE(SaveTestStyle(&error)) << error;
    }
    DeviceSimulator& Simulator() { return device->Simulator(); }

    // Builds a fresh copy at each call, so a test can change its link without touching later ones.
    // The lock name carries the port, which keeps tests on different ports from refusing each
    // other. Settings and state share the temporary directory, so the wear ledger is found there
    // too.
    LinkOptions Link() const
    {
        LinkOptions link;
        link.device = "127.0.0.2";
        link.port = port_;
        link.configDir = dir.Path();
        link.stateDir = dir.Path();
        link.lockName = "panelmark-cli-test-" + std::to_string(port_);
        return link;
    }
    // Returns the full path, ready for a command's options. Using a name again overwrites the
    // earlier file.
    std::string SaveSet(const Rows& set, const std::string& name)
    {
        TempDir::WriteFile(dir.File(name), LabelFileOf(set));
        return dir.File(name);
    }
    // Without overrides the style comes from the Panelmark.ini that Start() saved; a field set in
    // `style` takes its place for this run only.
    Result Write(const std::string& file, StyleOverrides style = {})
    {
        WriteOptions o;
        o.link = Link();
        o.file = file;
        o.style = style;
        return RunCommand(RunWrite, o);
    }
    Result Verify(const std::string& file, StyleOverrides style = {})
    {
        VerifyOptions o;
        o.link = Link();
        o.file = file;
        o.style = style;
        return RunCommand(RunVerify, o);
    }
    Result Read(const std::string& output)
    {
        ReadOptions o;
        o.link = Link();
        o.output = output;
        return RunCommand(RunRead, o);
    }
    // Takes the link as an argument, unlike the other helpers, because the tests of address and
    // lock pass altered ones.
    Result Identify(LinkOptions link)
    {
        IdentifyOptions o;
        o.link = std::move(link);
        return RunCommand(RunIdentify, o);
    }

    // Declared before the device so that it is destroyed after it: members go in reverse order,
    // and the simulator is gone before its directory is removed.
    TempDir dir;
    std::optional<SimulatedDevice> device;
    int port_ = 0;
};
} // namespace

TEST_F(Cli, WriteThenReadGivesTheSameFile)
{
    Start(TestPorts::CliCommands.At(0));
    const Rows show = ShowSet();
    const Result written = Write(SaveSet(show, "show.csv"));
    ASSERT_EQ(written.code, 0) << written.err;
    EXPECT_TRUE(Has(written.out, "read back: every name and colour as written")) << written.out;
    EXPECT_TRUE(Has(written.err, "warning: slot 54 (Clip 1) \"" + std::string(32, 'M') + "\": ")) << written.err;
    EXPECT_TRUE(Has(written.err, "32 characters or more: the name does not read back")) << written.err;

    ASSERT_EQ(Read(dir.File("back.csv")).code, 0);
    // The comparison is of the whole file, so quoting, row order and colours have to survive the
    // way through the flash as well as the names.
    EXPECT_EQ(TempDir::ReadFile(dir.File("back.csv")), LabelFileOf(show));

    // Writing what was read changes no name or colour record.
    const auto names = Simulator().ReadFlash(0x4000, 0x2000);
    const auto colours = Simulator().ReadFlash(0x8000, 0x1000);
    ASSERT_EQ(Write(dir.File("back.csv")).code, 0);
    EXPECT_EQ(Simulator().ReadFlash(0x4000, 0x2000), names);
    EXPECT_EQ(Simulator().ReadFlash(0x8000, 0x1000), colours);

    // A file of two rows changes those two sources and keeps the others.
    const Rows two = {{128, "Stream", 0x0000FF00, 0}, {5, "Jib", 0x00FF0000, 0}};
    ASSERT_EQ(Write(SaveSet(two, "two.csv")).code, 0);
    // Builds the expected content from the first set by exchanging just the rows that the small
    // file names.
    Rows expected = show;
    for (LabelRow& row : expected)
        if (const LabelRow* changed = Find(two, row.slot))
            row = *changed;
    ASSERT_EQ(Read(dir.File("after.csv")).code, 0);
    EXPECT_EQ(TempDir::ReadFile(dir.File("after.csv")), LabelFileOf(expected));
    EXPECT_EQ(Simulator().Violations(), 0u);
}

TEST_F(Cli, VerifyPassesAfterAWriteAndNamesEachAlteredSlot)
{
    Start(TestPorts::CliCommands.At(3));
    const std::string file = SaveSet(ShowSet(), "show.csv");
    ASSERT_EQ(Write(file).code, 0);
    const Result clean = Verify(file);
    EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
    EXPECT_TRUE(Has(clean.out, "256 label pages, 99 names and colours as expected")) << clean.out;

    // Each address is a region's start plus slot times record size plus a byte offset. Pictures
    // take 512 bytes a slot from 0x20000, so the first is 0x20000 + 0x800 + 0x100 + 0xA = 0x2090A.
    // Each flipped bit of a picture is one pixel: mask 0x10 gives 1, mask 0xFF gives 8. Byte 0 of
    // a page is reported as the background instead. In the name, 0x20 turns the "r" of "Src 62"
    // into "R".
    const struct {
        uint32_t address;
        uint8_t mask; // flipped bits
        std::string report;
    } alterations[] = {
        {0x20000 + 512 * 4 + 32 * 8 + 10, 0x10, "slot 4 (In 5): picture: 1 pixel differs"},
        {0x20000 + 512 * 128 + 0, 0x01, "slot 128 (Aux 1): picture: background"},
        {0x20000 + 512 * 40 + 32 * 3, 0xFF, "slot 40 (no source): picture: 8 pixels differ"},
        {0x4000 + 32 * 62 + 1, 0x20, "slot 62 (ME1 PGM): name"},
        {0x8000 + 4 * 235 + 2, 0x80, "slot 235 (Input board 9 channel 4): colour"},
    };
    for (const auto& a : alterations) {
        const auto original = Simulator().ReadFlash(a.address, 1);
        Simulator().WriteFlash(a.address, {static_cast<uint8_t>(original[0] ^ a.mask)});
        const Result r = Verify(file);
        EXPECT_EQ(r.code, 1) << a.report;
        EXPECT_TRUE(Has(r.out, a.report)) << r.out;
        EXPECT_TRUE(Has(r.out, "1 slot differs")) << r.out;
        // Puts the byte back, so that each round differs from the file in one slot only, as the
        // report's count demands.
        Simulator().WriteFlash(a.address, original);
    }
    // A name tail behind the terminator is not part of the name.
    const uint32_t tail = 0x4000 + 32 * 66 + 20; // "PROGRAM" ends at byte 7
    Simulator().WriteFlash(tail, {0x41});
    EXPECT_EQ(Verify(file).code, 0);
    EXPECT_EQ(Simulator().Violations(), 0u);
}

TEST_F(Cli, StyleOverridesAndBadInputStopBeforeTheDevice)
{
    Start(TestPorts::CliCommands.At(6));
    const std::string file = SaveSet(ShowSet(), "show.csv");
    ASSERT_EQ(Write(file, {.size = 9, .bold = true}).code, 0);
    EXPECT_EQ(Verify(file, {.size = 9, .bold = true}).code, 0);
    // The labels on the device were drawn at 9 points bold. This run fails because the overrides
    // of the earlier write were not kept in the settings file.
    const Result stored = Verify(file); // Panelmark.ini says 11 points, regular
    EXPECT_EQ(stored.code, 1);
    EXPECT_TRUE(Has(stored.out, "slot 66 (PGM): picture:")) << stored.out;

    // The count is taken after the valid commands, so the comparison at the end covers just the
    // three refused ones.
    const uint64_t datagrams = Simulator().Stats().datagrams;
    const Result font = Write(file, {.font = "No Such Face"});
    EXPECT_EQ(font.code, 2);
    EXPECT_TRUE(Has(font.err, "--font \"No Such Face\" is not an installed face")) << font.err;
    TempDir::WriteFile(dir.File("bad.csv"), "slot,source,text,colour\n0,In 1,A,#FFFFFF\n36,,B,#000000\n");
    const Result bad = Verify(dir.File("bad.csv"));
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(Has(bad.err, "bad.csv: line 3: slot 36 has no source")) << bad.err;
    EXPECT_EQ(Write(dir.File("missing.csv")).code, 2);
    EXPECT_EQ(Simulator().Stats().datagrams, datagrams);
}

TEST_F(Cli, PreviewAndSnapshotOfTheSameSetHaveTheSamePixels)
{
    Start(TestPorts::CliCommands.At(9));
    const std::string file = SaveSet(ShowSet(), "show.csv");
    ASSERT_EQ(Write(file).code, 0);
    SnapshotOptions snapshot;
    snapshot.link = Link();
    snapshot.output = dir.File("snapshot.png");
    ASSERT_EQ(RunCommand(RunSnapshot, snapshot).code, 0);
    // Only the configuration directory is set, with no device or port: a preview takes its style
    // from there and its labels from the file.
    PreviewOptions preview;
    preview.link.configDir = dir.Path();
    preview.file = file;
    preview.output = dir.File("preview.png");
    const uint64_t datagrams = Simulator().Stats().datagrams;
    ASSERT_EQ(RunCommand(RunPreview, preview).code, 0);
    EXPECT_EQ(Simulator().Stats().datagrams, datagrams); // no device for a preview

    RgbImage fromDevice, fromFile;
    std::string error;
    ASSERT_TRUE(ReadPng(snapshot.output, fromDevice, error)) << error;
    ASSERT_TRUE(ReadPng(preview.output, fromFile, error)) << error;
    EXPECT_GT(fromDevice.width, 6 * 512);
    // One picture was made from the pages in the flash and the other from the label file, so
    // equality shows that what was written is what the preview promises.
    EXPECT_TRUE(fromDevice == fromFile);
    // The red ink of "PROGRAM" is there, and only as whole 2 x 2 pixels.
    size_t red = 0;
    // Steps through the image three bytes a pixel, and the bound keeps i + 2 inside it. Each
    // comparison adds 0 or 1. The label colour 0x000000FF appears as FF 00 00, because its lowest
    // byte is the red part.
    for (size_t i = 0; i + 2 < fromFile.rgb.size(); i += 3)
        red += fromFile.rgb[i] == 0xFF && fromFile.rgb[i + 1] == 0 && fromFile.rgb[i + 2] == 0;
    EXPECT_GT(red, 100u);
    // A label pixel drawn as a 2 x 2 block adds four image pixels, so a remainder would mean a
    // block cut or blended at its edge.
    EXPECT_EQ(red % 4, 0u);

    // A file without some sources shows their captions over an empty label.
    const Rows one = {{66, "PROGRAM", 0x000000FF, 0}};
    preview.file = SaveSet(one, "one.csv");
    preview.output = dir.File("one.png");
    ASSERT_EQ(RunCommand(RunPreview, preview).code, 0);
    RgbImage partial;
    ASSERT_TRUE(ReadPng(preview.output, partial, error)) << error;
    // The layout does not depend on which sources the file names, so the size stays the same and
    // only the pixels differ.
    EXPECT_EQ(partial.width, fromFile.width);
    EXPECT_FALSE(partial == fromFile);
}

// Labels in Cyrillic, Japanese and Arabic: pictures drawn from the whole
// texts, names held as the record's form; what reads back says so.
TEST_F(Cli, LabelsInOtherScriptsAreWrittenVerifiedAndReadBack)
{
    Start(TestPorts::CliCommands.At(26));
    const std::string cyrillic = "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0 5"; // Камера 5
    const std::string japanese = "\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9 6";             // カメラ 6
    const std::string arabic = "\xD9\x83\xD8\xA7\xD9\x85\xD9\x8A\xD8\xB1\xD8\xA7 7";   // كاميرا 7
    Rows show = ShowSet();
    // The first rows of the set have their index equal to their slot, which the messages for slots
    // 4 to 7 below confirm.
    show[4].text = cyrillic;
    show[5].text = japanese;
    show[6].text = arabic;
    show[7].text = "Ready?"; // a '?' of its own
    const std::string file = SaveSet(show, "scripts.csv");
    const Result written = Write(file);
    ASSERT_EQ(written.code, 0) << written.err;
    // One warning for each of the three labels, naming what the record cannot hold.
    EXPECT_TRUE(Has(written.err, "warning: slot 4 (In 5) \"" + cyrillic + "\": ")) << written.err;
    // Each character is named once, in order of appearance: the six letters of the Cyrillic word
    // give five entries, as one of them occurs twice.
    EXPECT_TRUE(Has(written.err, "the name record holds '?' for \xD0\x9A, \xD0\xB0, \xD0\xBC, \xD0\xB5, \xD1\x80\n"))
        << written.err;
    for (const char* slot : {"slot 4 (In 5)", "slot 5 (In 6)", "slot 6 (In 7)"}) {
        const std::string line = std::string("warning: ") + slot;
        // The first and the last occurrence being the same means that the line appears at most
        // once. Both searches give npos when it is absent, so the next check is needed to show
        // that it is there.
        EXPECT_EQ(written.err.find(line), written.err.rfind(line)) << written.err;
        EXPECT_TRUE(Has(written.err, line)) << written.err;
    }
    EXPECT_FALSE(Has(written.err, "scripts.csv: line")) << written.err;
    EXPECT_TRUE(Has(written.err, "note: slot 6 (In 7): the name reads back only as its record's form, \"?????? 7\"; "
                                 "the picture shows \"" +
                                     arabic + "\" whole"))
        << written.err;
    // A question mark typed by the user fits into the record unchanged, so nothing was lost and no
    // note is due.
    EXPECT_FALSE(Has(written.err, "slot 7 (In 8): the name reads back")) << written.err;
    EXPECT_TRUE(Has(written.out, "read back: every name and colour as written")) << written.out;

    // The flash holds the pictures drawn from the whole texts, not from "?".
    LabelDocument whole, asStored;
    // Two documents with the same style are rendered: one from the whole texts, one from the texts
    // as the name record would hold them. Their pages are the two pictures the flash might
    // contain.
    whole.Labels().SetStyle(TestLabelStyle(), EditOrigin::File);
    asStored.Labels().SetStyle(TestLabelStyle(), EditOrigin::File);
    ApplyRows(show, whole.Labels(), EditOrigin::File);
    for (LabelRow& row : show)
        asStored.Labels().SetText(row.slot, NameRecord::Stored(row.text), EditOrigin::File);
    whole.Render();
    asStored.Render();
    for (int slot : {4, 5, 6}) {
        std::array<uint8_t, LabelPage::Size> page, questioned;
        EncodePage(whole.Slots()[slot].Bitmap, page);
        EncodePage(asStored.Slots()[slot].Bitmap, questioned);
        const std::vector<uint8_t> held = Simulator().ReadFlash(BitmapRegionStart + uint32_t(slot) * 512, 512);
        EXPECT_TRUE(std::equal(held.begin(), held.end(), page.begin())) << slot;
        // Without this the check above would prove little: it shows that the two renderings really
        // differ, so that a picture drawn from question marks would be noticed.
        EXPECT_FALSE(std::equal(held.begin(), held.end(), questioned.begin())) << slot;
    }

    // Verify compares those pictures, and takes the record's form as the name.
    const Result verified = Verify(file);
    EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
    EXPECT_TRUE(Has(verified.err, "note: slot 5 (In 6): the name is held only as its record's form, \"??? 6\"; the "
                                  "picture matches \"" +
                                      japanese + "\""))
        << verified.err;

    // The device gives back the record's form; read says which names may be no more.
    const Result read = Read(dir.File("back.csv"));
    ASSERT_EQ(read.code, 0) << read.err;
    std::vector<LabelRow> back;
    LabelFileProblem problem;
    std::vector<LabelFileProblem> warnings;
    ASSERT_TRUE(ParseLabelSetFile(TempDir::ReadFile(dir.File("back.csv")), back, problem, warnings));
    EXPECT_EQ(Find(back, 4)->text, "?????? 5");
    // The question mark of "Ready?" comes back as typed, and below it draws no warning, unlike the
    // runs of question marks in the other three names.
    EXPECT_EQ(Find(back, 7)->text, "Ready?");
    for (const char* slot : {"slot 4 (In 5)", "slot 5 (In 6)", "slot 6 (In 7)"})
        EXPECT_TRUE(Has(read.err, std::string("warning: ") + slot + ": the name \"")) << read.err;
    EXPECT_TRUE(Has(read.err, "may be only the record's form of its label")) << read.err;
    EXPECT_FALSE(Has(read.err, "slot 7 (In 8): the name")) << read.err;
    // That file's pictures are not those on the device.
    const Result asRead = Verify(dir.File("back.csv"));
    EXPECT_EQ(asRead.code, 1);
    EXPECT_TRUE(Has(asRead.out, "slot 5 (In 6): picture: ")) << asRead.out;
    EXPECT_TRUE(Has(asRead.out, "3 slots differ")) << asRead.out;

    // A write without their rows draws them from the names the device holds,
    // and says so first.
    const Result other = Write(SaveSet({{8, "Jib", 0x00FFFFFF, 0}}, "one.csv"));
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_TRUE(Has(other.err, "warning: slot 4 (In 5) has no row; the name it holds, \"?????? 5\", may be only the "
                               "record's form of its label"))
        << other.err;
    // Slot 7 has no row either, but its name is not taken for a reduced one.
    EXPECT_FALSE(Has(other.err, "slot 7 (In 8) has no row")) << other.err;
    EXPECT_EQ(Simulator().Violations(), 0u);
}

TEST_F(Cli, LockHeldElsewhereRefusesBeforeAnyDatagram)
{
    Start(TestPorts::CliCommands.At(12));
    // The lock is taken under the same name that the command will use. As the holder is this very
    // process, the refusal has to give its own pid.
    InstanceLock other(Link().lockName);
    ASSERT_TRUE(other.Acquire());
    const Result refused = Identify(Link());
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(Has(refused.err, "(pid " + std::to_string(::getpid()) + ") holds the lock")) << refused.err;
    EXPECT_EQ(Simulator().Stats().datagrams, 0u);

    other.Release();
    const Result identified = Identify(Link());
    EXPECT_EQ(identified.code, 0) << identified.err;
    EXPECT_TRUE(Has(identified.out, "chip 0x1F27, AT45DB321")) << identified.out;
    // A lock kept after the command's return would block each later command on this device.
    EXPECT_FALSE(InstanceLock::HeldElsewhere(Link().lockName)); // the command let it go
}

TEST_F(Cli, DeviceAddressIsDottedIPv4Only)
{
    Start(TestPorts::CliCommands.At(15));
    // The list holds forms that a more lenient parser would take: inet_aton() accepts "127.1" and
    // "0x7f000002", and a resolver accepts "localhost". The others have a part above 255, a
    // trailing space, IPv6 notation or no number at all.
    for (const char* address : {"abc", "127.0.0.256", "::1", "127.1", "localhost", "127.0.0.2 ", "0x7f000002"}) {
        LinkOptions link = Link();
        link.device = address;
        const Result r = Identify(link);
        EXPECT_EQ(r.code, 2) << address;
        EXPECT_TRUE(Has(r.err, "is not a dotted IPv4 address")) << r.err;
    }
    // Without --device the address file counts, checked the same way.
    LinkOptions fromFile = Link();
    // An empty device stands for a command line without --device, which makes the command turn to
    // itf_ip.ini.
    fromFile.device.clear();
    // Goes to the profile directory set by Start(), which is also the link's configDir, so the
    // command reads this very file.
    ASSERT_TRUE(WriteProfileString("itf_ip.ini", "IP Address", "Addr", "10..0.7"));
    const Result bad = Identify(fromFile);
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(Has(bad.err, "\"10..0.7\" is not a dotted IPv4 address")) << bad.err;
    EXPECT_TRUE(Has(bad.err, "Addr of " + dir.File("itf_ip.ini"))) << bad.err;
    // Covers all the refusals so far; the first accepted address comes after it, since that run
    // does contact the device.
    EXPECT_EQ(Simulator().Stats().datagrams, 0u);

    ASSERT_TRUE(WriteProfileString("itf_ip.ini", "IP Address", "Addr", "127.0.0.2"));
    EXPECT_EQ(Identify(fromFile).code, 0);
}

TEST_F(Cli, DeviceFailuresGiveTheSystemsMessages)
{
    DeviceOptions unknownChip = TestDeviceOptions(TestPorts::CliCommands.At(18));
    DeviceOptions silentPage = TestDeviceOptions(TestPorts::CliCommands.At(19));
    DeviceOptions stuckErase = TestDeviceOptions(TestPorts::CliCommands.At(20));
    unknownChip.chip.model = ChipModel::UnknownId;
    // The page at 0x4000 + 0x600 = 0x4600 lies in the name region and, with 16 records to a page,
    // holds the names of slots 48 to 63. A read of the labels has to pass it and gets no answer.
    silentPage.silentReadPages = {0x4000 + 512 * 3};
    stuckErase.chip.stuckEraseBlocks = {32};
    const struct {
        DeviceOptions device;
        int command; // 0 identify, 1 read, 2 write
        std::string message;
    } cases[] = {
        {unknownChip, 0, "ITF_KV: Chip does not identified."},
        {silentPage, 1, "ITF_KV: Read page error."},
        {stuckErase, 2, "ITF_KV: Erase error."},
    };
    for (const auto& c : cases) {
        // Each case needs its own simulator, as the fault is part of the options it starts with.
        // Start() also moves port_, so Link() follows to the new device.
        Start(c.device);
        Result r;
        if (c.command == 0)
            r = Identify(Link());
        else if (c.command == 1)
            r = Read(dir.File("out.csv"));
        else
            r = Write(SaveSet(ShowSet(), "show.csv"));
        EXPECT_EQ(r.code, 1) << c.message;
        // The line break is part of the comparison, so the message has to end its line with
        // nothing added.
        EXPECT_TRUE(Has(r.err, c.message + "\n")) << r.err;
        device->Stop();
        device.reset();
    }
}

TEST_F(Cli, TheToolNeverTalksToAnAddressNobodyGave)
{
    Start(TestPorts::CliCommands.At(21));
    LinkOptions link = Link();
    link.device.clear();
    // No itf_ip.ini in the configuration directory, or one without Addr, or no such directory.
    const std::string missingDir = dir.File("nowhere");
    // A directory without the file and a directory that does not exist have to give the same
    // message, each with its own path.
    for (const std::string& config : {dir.Path(), missingDir}) {
        link.configDir = config;
        const Result r = Identify(link);
        EXPECT_EQ(r.code, 2) << config;
        EXPECT_TRUE(Has(r.err, "there is no " + config + "/itf_ip.ini")) << r.err;
        EXPECT_TRUE(Has(r.err, "--device")) << r.err;
    }
    // A file that has the section but no Addr gets a message of its own, because the remedy is
    // another one than for an absent file.
    TempDir::WriteFile(dir.File("itf_ip.ini"), "[IP Address]\nPort=21248\n");
    link.configDir = dir.Path();
    const Result withoutAddr = Identify(link);
    EXPECT_EQ(withoutAddr.code, 2);
    EXPECT_TRUE(Has(withoutAddr.err, dir.File("itf_ip.ini") + " holds no Addr in [IP Address]")) << withoutAddr.err;
    EXPECT_EQ(Simulator().Stats().datagrams, 0u);

    // Every command says which address it uses and where it came from.
    TempDir::WriteFile(dir.File("itf_ip.ini"), "[IP Address]\nAddr=127.0.0.2\n");
    const Result fromFile = Identify(link);
    EXPECT_EQ(fromFile.code, 0) << fromFile.err;
    EXPECT_TRUE(Has(fromFile.err, "device 127.0.0.2 (Addr of " + dir.File("itf_ip.ini") + ")")) << fromFile.err;
    // The origin in brackets tells the two sources apart even when both give the same address, as
    // here.
    EXPECT_TRUE(Has(Identify(Link()).err, "device 127.0.0.2 (--device)"));
}

TEST_F(Cli, OutputsAreCheckedBeforeAnyDatagramAndAnErasedDeviceIsOneLine)
{
    Start(TestPorts::CliCommands.At(22));
    // Code 2 together with the datagram count below shows that the output path is tried before the
    // device is read, so a long read is not lost to a wrong path.
    const Result bad = Read(dir.File("no/such/dir/out.csv"));
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(Has(bad.err, "cannot write " + dir.File("no/such/dir/out.csv"))) << bad.err;
    SnapshotOptions snapshot;
    snapshot.link = Link();
    snapshot.output = dir.Path(); // a directory
    EXPECT_EQ(RunCommand(RunSnapshot, snapshot).code, 2);
    EXPECT_EQ(Simulator().Stats().datagrams, 0u);

    // Nothing was written to this simulator, so its name region is still erased. That counts as
    // success, with one line for the whole device instead of one for each slot.
    const Result erased = Read(dir.File("out.csv"));
    EXPECT_EQ(erased.code, 0) << erased.err;
    EXPECT_TRUE(Has(erased.err, "the device holds no names (its name region is erased)")) << erased.err;
    EXPECT_FALSE(Has(erased.err, "slot 0 (In 1)")) << erased.err;
}

TEST_F(Cli, AGarbledSettingsFileIsReadWithTheEditorsRules)
{
    Start(TestPorts::CliCommands.At(23));
    // What the editor's boxes would hold: 24 points, adjust -10, width 1.
    TempDir::WriteFile(dir.File("Panelmark.ini"),
                       "[PM]\nFontName=0\nFontSize=999\nFontBold=0\nFontAdjust=-500\nBkgdWidth=0\nFixedBkgdSize=1\n");
    const std::string file = SaveSet(ShowSet(), "show.csv");
    ASSERT_EQ(Write(file).code, 0);
    // The write used the file's values and this check uses the limits given explicitly. They agree
    // only if the write had brought 999 down to 24, -500 up to -10 and 0 up to 1. Face and weight
    // are not overridden and come from the file in both runs.
    const StyleOverrides clamped{.size = 24, .adjust = -10, .fixed = true, .width = 1};
    const Result same = Verify(file, clamped);
    EXPECT_EQ(same.code, 0) << same.out << same.err;
    EXPECT_TRUE(Has(same.out, "24 pt, adjust -10, background 1 px")) << same.out;
}

TEST_F(Cli, AFaceThatIsNotInstalledIsSaidOnStandardError)
{
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontName=0\nFontFace=Gone Face\nFontSize=11\n");
    // Start() is not called here: the preview contacts no device, and the settings file with the
    // missing face must not be replaced by the test style.
    PreviewOptions preview;
    preview.link.configDir = dir.Path();
    preview.file = SaveSet(ShowSet(), "show.csv");
    preview.output = dir.File("preview.png");
    const Result warned = RunCommand(RunPreview, preview);
    EXPECT_EQ(warned.code, 0) << warned.err;
    EXPECT_TRUE(Has(warned.err, "warning: Panelmark.ini names the face \"Gone Face\", which is not installed"))
        << warned.err;
    preview.style.font = "DejaVu Sans"; // a face given on the command line: nothing to say
    const Result chosen = RunCommand(RunPreview, preview);
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_FALSE(Has(chosen.err, "Gone Face")) << chosen.err;
}

TEST_F(Cli, WritesOnlyWhatChangedUnlessAskedForAll)
{
    Start(TestPorts::CliCommands.At(24));
    Rows show = ShowSet();
    const std::string file = SaveSet(show, "show.csv");
    ASSERT_EQ(Write(file).code, 0);

    // The flash already holds what this file would produce, so the comparison finds no page to
    // write.
    const Result again = Write(file);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(Has(again.out, "nothing written")) << again.out;

    show[5].text = "Renamed";
    const uint64_t erasesBefore = Simulator().Stats().erases;
    const Result one = Write(SaveSet(show, "one.csv"));
    EXPECT_EQ(one.code, 0) << one.err;
    // The new text of slot 5 alters its picture page and the page with its name record. The colour
    // is the same, so its page is left alone.
    EXPECT_TRUE(Has(one.out, "changed pages only: 2 pages written")) << one.out;
    EXPECT_EQ(Simulator().Stats().erases, erasesBefore); // page erases only
    EXPECT_EQ(Verify(dir.File("one.csv")).code, 0);

    WriteOptions full;
    full.link = Link();
    full.file = dir.File("one.csv");
    // Writes each page of the regions even though the flash already matches: 256 label pages, 16
    // of names (0x2000 / 512) and 8 of colours (0x1000 / 512) make 280.
    full.full = true;
    const Result all = RunCommand(RunWrite, full);
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_TRUE(Has(all.out, "full write: 280 pages written")) << all.out;
    EXPECT_EQ(Simulator().Violations(), 0u);
}

TEST_F(Cli, IdentifyShowsWhatTheWritesLeftInTheWearLedger)
{
    Start(TestPorts::CliCommands.At(25));
    const Result before = Identify(Link());
    ASSERT_EQ(before.code, 0) << before.err;
    // Ledgers are kept by address and port, with the chip's id added in the messages, so this is
    // the key under which both writes are counted.
    const std::string key = "127.0.0.2:" + std::to_string(TestPorts::CliCommands.At(25));
    EXPECT_TRUE(Has(before.out, "wear: nothing known: no wear ledger for " + key + " (chip 0x1F27) in " + dir.Path()))
        << before.out;

    // The first write says the flash's history is unknown; the next one says nothing of it.
    Rows show = ShowSet();
    const Result first = Write(SaveSet(show, "show.csv"));
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_TRUE(Has(first.err, "panelmark-cli: no wear ledger for " + key + " (chip 0x1F27) in " + dir.Path() +
                                   ": the flash's history is taken as the worst case"))
        << first.err;
    EXPECT_TRUE(Has(first.out, "4 pages refreshed")) << first.out;
    show[5].text = "Renamed";
    // A second write to the same device finds the ledger that the first one began, so the notice
    // about an unknown history is not repeated.
    const Result second = Write(SaveSet(show, "one.csv"));
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_FALSE(Has(second.err, "wear ledger")) << second.err;

    // A ledger of minutes: what it counted, and no life projected from it.
    const Result human = Identify(Link());
    // Page 32 is 0x4000 / 512, the first page of the name region. The first write erased it once,
    // and the renaming of slot 5, whose record lies in it, a second time.
    EXPECT_TRUE(Has(human.out,
                    "wear: busiest page 32 (sector 0b): 2 of 100000 erase cycles, 2 in the last hour "
                    "(2.0 an hour); the ledger has counted 0.0 of the 24 hours its life is projected from\n"))
        << human.out;
    EXPECT_FALSE(Has(human.out, "years")) << human.out;
    EXPECT_TRUE(Has(human.out, "wear: sector 0b (pages 8-127): ")) << human.out;

    IdentifyOptions asJson;
    asJson.link = Link();
    asJson.json = true;
    const Result json = RunCommand(RunIdentify, asJson);
    ASSERT_EQ(json.code, 0) << json.err;
    // Exactly one line break means that the object is on one line and nothing else is mixed in, so
    // a script can parse standard output as it is.
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << "one object on standard output";
    EXPECT_TRUE(Has(json.err, "device 127.0.0.2")) << "the lines for people stay on standard error";
    const nlohmann::json o = nlohmann::json::parse(json.out);
    EXPECT_EQ(o["address"], "127.0.0.2");
    EXPECT_EQ(o["chip"]["id"], "0x1F27");
    EXPECT_EQ(o["chip"]["blocks"], 1024);
    const nlohmann::json& wear = o["wear"];
    EXPECT_EQ(wear["ledger"], true);
    EXPECT_EQ(wear["note"], nullptr);
    // The first write reported 4 refreshed pages; the ledger adds up both writes.
    EXPECT_EQ(wear["refreshes"], 8);
    EXPECT_EQ(wear["busiestPage"]["erases"], 2) << wear.dump();
    EXPECT_EQ(wear["busiestPage"]["erasesPerHour"], 2.0) << wear.dump();
    // The life stays null rather than zero until 24 hours have been counted, so a reader has to
    // allow for null here.
    EXPECT_EQ(wear["busiestPage"]["lifeYears"], nullptr) << wear.dump();
    EXPECT_EQ(wear["countedHours"], 0.0) << wear.dump();
    EXPECT_EQ(wear["projectionHours"], 24);
    EXPECT_EQ(wear["sectors"].size(), 3u);

    // The same ledger begun two days ago: the projection, with its span.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        // Finding the prefix at position 0 is a test for "starts with"; it passes over the label
        // files and settings in the same directory.
        if (entry.path().filename().string().rfind("wear-", 0) != 0)
            continue;
        std::string ledger = TempDir::ReadFile(entry.path());
        // The 7 is the length of "\nbegan ", so `began` points at the first digit of the time and
        // `end` at the line break behind it.
        const size_t began = ledger.find("\nbegan ") + 7;
        const size_t end = ledger.find('\n', began);
        // Moves the start back by 2 * 86400 = 172800 seconds. The 48 hours are more than the 24 a
        // projection needs, while the erase counts stay as they were.
        ledger.replace(began, end - began, std::to_string(std::stoll(ledger.substr(began, end - began)) - 2 * 86400));
        TempDir::WriteFile(entry.path(), ledger);
    }
    const Result aged = Identify(Link());
    EXPECT_TRUE(Has(aged.out, "wear: busiest page 32 (sector 0b): 2 of 100000 erase cycles, 2 in the last "))
        << aged.out;
    EXPECT_TRUE(Has(aged.out, " years left at that rate\n")) << aged.out;
    EXPECT_EQ(Simulator().Violations(), 0u);
}

// `address` applies the commands' rules without a datagram: --device first,
// else Addr of the configuration directory's itf_ip.ini, whatever its line ends.
TEST(CliAddress, ResolvesAsTheCommandsDo)
{
    TempDir dir;
    // The cases cover Windows line ends, spaces around the equals sign and behind the value, a
    // --device that wins over the file, Addr under the wrong section, no file at all, and an
    // address of three parts.
    const struct {
        const char* file; // itf_ip.ini; nullptr: none
        const char* device;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {"[IP Address]\r\nAddr=127.0.0.2\r\nPort=21248\r\n", "", 0, "127.0.0.2\n", "(Addr of "},
        {"[IP Address]\nAddr = 127.0.0.3 \n", "", 0, "127.0.0.3\n", "(Addr of "},
        {"[IP Address]\r\nAddr=127.0.0.2\r\n", "127.0.0.4", 0, "127.0.0.4\n", "device 127.0.0.4 (--device)"},
        {"[Other]\r\nAddr=127.0.0.2\r\n", "", 2, "", "holds no Addr in [IP Address]"},
        {nullptr, "", 2, "", "no device address: there is no " + dir.File("itf_ip.ini")},
        {"[IP Address]\nAddr=127.0.0\n", "", 2, "", "\"127.0.0\" is not a dotted IPv4 address"},
    };
    for (const auto& c : cases) {
        // Clears what the round before left, so that the case without a file really has none.
        // Removing an absent file is not an error here.
        std::filesystem::remove(dir.File("itf_ip.ini"));
        if (c.file)
            TempDir::WriteFile(dir.File("itf_ip.ini"), c.file);
        AddressOptions o;
        o.link.configDir = dir.Path();
        o.link.device = c.device;
        const Result r = RunCommand(RunAddress, o);
        const std::string name = c.file ? c.file : "(no file)";
        EXPECT_EQ(r.code, c.code) << name;
        // Standard output has to be the bare address and a line break, or empty on failure; where
        // the address came from is told on standard error only.
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_TRUE(Has(r.err, c.err)) << name << ": " << r.err;
    }
}
