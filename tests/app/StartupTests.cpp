// Start-up of the editor window against the device simulator, and the style
// settings it loads and saves.
#include "EditorFixture.h"

#include "labels/image/FlashImage.h"
#include "support/StartupSequence.h"

#include <array>
#include <cstdio>
#include <sys/stat.h>

namespace
{
// Tests the editor window from construction to its saved settings, each case against a simulated
// device on a port of its own. A test prepares the flash and Panelmark.ini first, because the
// window reads the settings and looks for the chip while it is being constructed; it then inspects
// the controls, the collected messages and the recorded packets. Closing the window writes the
// settings back, so tests of the saved file read it after Close(). Two tests construct the window
// by hand, to look at its state before the labels are read back.
constexpr const char* Caption = "Panelmark (ver2.0) - 127.0.0.2";

// Puts a name straight into the simulator's flash, without any exchange with the editor, so it has
// to run before the read-back that should find it. The record starts as 0xFF, the erased state of
// flash, so a byte that the encoding leaves alone looks erased. Records lie one after the other by
// slot: with 32 bytes each, slot 4 begins 128 bytes into the region.
void StoreName(DeviceSimulator& device, int slot, const std::string& name)
{
    std::array<uint8_t, NameRecord::Size> record;
    record.fill(0xFF);
    NameRecord::Encode(record, name);
    device.WriteFlash(NameRegionStart + NameRecord::Size * slot, {record.begin(), record.end()});
}

// The colour counterpart of StoreName, in a region of its own. The two are independent: a slot can
// have a stored name and an erased colour, as slot 130 has in the first test.
void StoreColour(DeviceSimulator& device, int slot, uint32_t colour)
{
    std::array<uint8_t, ColourRecord::Size> record;
    ColourRecord::Encode(record, colour);
    device.WriteFlash(ColourRegionStart + ColourRecord::Size * slot, {record.begin(), record.end()});
}
} // namespace

TEST_F(Editor, StartsInOrderThenReadsBackBeforeTheWindowShows)
{
    constexpr int port = TestPorts::AppStartup.At(0);
    StartRecordingDevice(port);
    StoreName(Simulator(), 4, "Cam 5");
    StoreColour(Simulator(), 4, 0x000080FF);
    StoreName(Simulator(), 130, "Aux Three");
    // Both numbers differ from the defaults (8 points, width 256), so finding them in the controls
    // proves that the file was loaded.
    TempDir::WriteFile(dir.File("Panelmark.ini"), "[PM]\nFontSize=12\nBkgdWidth=100\nFixedBkgdSize=1\n");

    // The window is built by hand so that the state between construction and read-back can be
    // checked.
    form = std::make_unique<EditorWindow>(nullptr, port);
    form->UseDialogs(&dialogs);
    // Construction: the settings were loaded and rendered, the chip found.
    EXPECT_EQ(form->windowTitle().toStdString(), std::string(Caption) + " - Connected");
    EXPECT_TRUE(WriteButton()->isEnabled());
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(FontSize()->value(), 12);
    EXPECT_EQ(Preview()->size(), QSize(100, 32));
    EXPECT_EQ(form->Store().Slots()[0].Bitmap.Bytes()[0], 50) << "rendered with the loaded width";
    EXPECT_EQ(Simulator().Stats().targetSelections, 2u) << "the link's own selection and one more";
    // ... but nothing was read back yet.
    EXPECT_EQ(Simulator().Stats().pageReads, 0u);
    // Slot 4 already has "Cam 5" in the flash, so the placeholder text shows that construction did
    // not fetch it.
    EXPECT_EQ(NameBox(4)->text().toStdString(), "Name");
    EXPECT_EQ(form->SelectedSlot(), 0);
    EXPECT_FALSE(form->isVisible());

    // Drops the packets of the start-up, so that the last packet examined below belongs to the
    // read-back.
    Simulator().ClearRecordedPackets();
    form->ReadBackLabels();
    EXPECT_EQ(NameBox(4)->text().toStdString(), "Cam 5");
    EXPECT_EQ(Swatch(4)->Colour(), 0x000080FFu);
    EXPECT_EQ(NameBox(130)->text().toStdString(), "Aux Three");
    EXPECT_EQ(NameBox(5)->text().toStdString(), "Name") << "an erased record changes nothing";
    EXPECT_EQ(form->SelectedSlot(), 0) << "the read-back moved the preview off the first source";
    const auto packets = Simulator().RecordedPackets();
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back()[0], CMD_MEM_WRITE);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(Simulator().Violations(), 0u);
}

// The editor's first exchanges, recorded at the device: those of its start
// before every flow began with a selection of its own (tests/data keeps the
// editor's recording of then), which are the start-up's sequence.
TEST_F(Editor, TheFirstExchangesAreTheStartUpsSequence)
{
    constexpr int port = TestPorts::AppStartup.At(10);
    StartRecordingDevice(port);
    Open(port);
    const auto recorded = Simulator().RecordedPackets();
    const auto before =
        StartupSequence::ReadRecording(std::string(PANELMARK_TEST_DATA) + "/first-exchanges-editor.hex");
    // An empty recording would leave nothing to compare with, so it ends the test. FirstDifference
    // gives an empty string when both sequences agree.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(StartupSequence::FirstDifference(recorded, before), "");
    EXPECT_EQ(StartupSequence::FirstDifference(recorded, StartupSequence::Datagrams()), "");
    EXPECT_EQ(Simulator().Violations(), 0u);
}

TEST_F(Editor, EitherRecognisedChipConnects)
{
    const struct {
        ChipModel chip;
        int port;
    } cases[] = {{ChipModel::AT45DB321, TestPorts::AppStartup.At(1)},
                 {ChipModel::AT45DB161, TestPorts::AppStartup.At(2)}};
    for (const auto& c : cases) {
        // The flash file is named after the port, so the two chip models never share one image.
        DeviceOptions options = TestDeviceOptions(c.port, dir.File("flash" + std::to_string(c.port) + ".bin"));
        options.chip.model = c.chip;
        StartDevice(options);
        Open(c.port);
        EXPECT_EQ(form->windowTitle().toStdString(), std::string(Caption) + " - Connected");
        EXPECT_TRUE(WriteButton()->isEnabled());
        Close();
        device->Stop();
    }
    // The messages are not cleared between the rounds, so this one check covers both chips.
    EXPECT_TRUE(messages.empty());
}

TEST_F(Editor, UnknownChipOrSilentDeviceLeavesWriteDisabled)
{
    const struct {
        bool silent;
        int port;
    } cases[] = {{false, TestPorts::AppStartup.At(3)}, {true, TestPorts::AppStartup.At(4)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silent ? "silent device" : "unknown chip");
        messages.clear();
        // The first round's Close() leaves a settings file. Without removing it, the second round
        // could find FixedBkgdSize=1 there without having saved anything.
        std::remove(dir.File("Panelmark.ini").c_str());
        DeviceOptions options = TestDeviceOptions(c.port, dir.File("flash" + std::to_string(c.port) + ".bin"));
        options.chip.model = ChipModel::UnknownId;
        StartDevice(options);
        // Silence has to be set before the window exists, because its constructor already tries to
        // identify the chip.
        Simulator().SetSilent(c.silent);

        form = std::make_unique<EditorWindow>(nullptr, c.port);
        form->UseDialogs(&dialogs);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "ITF_KV: Chip does not identified.");
        EXPECT_EQ(messages[0].caption, Caption) << "the address is in the caption when the message shows";
        EXPECT_FALSE(messages[0].writeEnabled);
        EXPECT_EQ(form->windowTitle().toStdString(), Caption);
        EXPECT_FALSE(WriteButton()->isEnabled());

        // The read-back is tried all the same.
        const uint64_t readsBefore = Simulator().Stats().pageReads;
        form->ReadBackLabels();
        if (c.silent) {
            EXPECT_EQ(MessageTexts(),
                      (std::vector<std::string>{"ITF_KV: Chip does not identified.", "ITF_KV: Read page error."}));
        } else {
            EXPECT_GT(Simulator().Stats().pageReads, readsBefore);
            EXPECT_EQ(messages.size(), 1u);
        }
        // Showing the window must not enable the button that the failed identification left
        // disabled.
        form->show();
        EXPECT_FALSE(WriteButton()->isEnabled());
        // The settings are saved after a failed connection too.
        Close();
        EXPECT_NE(TempDir::ReadFile(dir.File("Panelmark.ini")).find("FixedBkgdSize=1"), std::string::npos);
        device->Stop();
    }
}

TEST_F(Editor, FirstStartTakesTheDefaultSettingsAndSavesThem)
{
    constexpr int port = TestPorts::AppStartup.At(5);
    StartDevice(port);
    Open(port);
    ASSERT_FALSE(Faces().empty());
    // The face fontconfig gives for "sans-serif", not the first of the list
    // (here a mathematical face whose cell puts the text below the label).
    const int face = FontName()->currentIndex();
    // An index of -1 means no selection and would become a huge number in the size_t cast below,
    // so the test stops here first.
    ASSERT_GE(face, 0);
    EXPECT_EQ(Faces()[size_t(face)], FontRasteriser::MatchedFamily("sans-serif"));
    EXPECT_EQ(FontSize()->value(), 8);
    EXPECT_FALSE(FontBold()->isChecked());
    EXPECT_EQ(FontAdjust()->value(), 0);
    EXPECT_EQ(BkgdWidth()->value(), 256);
    EXPECT_TRUE(FixedBkgdSize()->isChecked());
    EXPECT_TRUE(BkgdWidth()->isEnabled());
    const std::string faceName = Faces()[size_t(face)];
    EXPECT_EQ(form->CurrentStyle().FontName, faceName);
    Close();
    // The whole file is compared, which fixes the order of the keys as well as their values. The
    // face is stored twice, as list index and as name.
    EXPECT_EQ(TempDir::ReadFile(dir.File("Panelmark.ini")),
              "[PM]\nFontName=" + std::to_string(face) + "\nFontFace=" + faceName +
                  "\nFontSize=8\nFontBold=0\nFontAdjust=0\nBkgdWidth=256\nFixedBkgdSize=1\n");
}

TEST_F(Editor, SettingsComeBackAtTheNextStart)
{
    constexpr int port = TestPorts::AppStartup.At(6);
    StartDevice(port);
    Open(port);
    // Each setting is moved off its default, so that a value lost between the two starts would
    // show up as the default.
    FontName()->setCurrentIndex(-1);
    FontSize()->setValue(13);
    FontBold()->setChecked(true);
    FontAdjust()->setValue(-3);
    FixedBkgdSize()->setChecked(false);
    EXPECT_FALSE(BkgdWidth()->isEnabled());
    // Disabling the box blocks the user, not setValue(), and the width set here has to be saved
    // and loaded like the others.
    BkgdWidth()->setValue(100); // while disabled
    EXPECT_EQ(form->CurrentStyle().FontName, "") << "no face selected";
    Close();
    EXPECT_EQ(TempDir::ReadFile(dir.File("Panelmark.ini")),
              "[PM]\nFontName=-1\nFontFace=\nFontSize=13\nFontBold=1\nFontAdjust=-3\nBkgdWidth=100\nFixedBkgdSize=0\n");

    // The device keeps running; only the window is new, so what it shows comes from the file just
    // checked.
    Open(port);
    EXPECT_EQ(FontName()->currentIndex(), -1);
    EXPECT_EQ(FontSize()->value(), 13);
    EXPECT_TRUE(FontBold()->isChecked());
    EXPECT_EQ(FontAdjust()->value(), -3);
    EXPECT_EQ(BkgdWidth()->value(), 100);
    EXPECT_FALSE(BkgdWidth()->isEnabled());
    EXPECT_FALSE(FixedBkgdSize()->isChecked());
}

TEST_F(Editor, StoredValuesTheControlsCannotHold)
{
    constexpr int port = TestPorts::AppStartup.At(7);
    // A font index beyond the list selects nothing; the spin boxes clamp a
    // number into their range and take the key's default for anything else.
    TempDir::WriteFile(dir.File("Panelmark.ini"),
                       "[PM]\nFontName=100000\nFontSize=abc\nFontAdjust=-50\nBkgdWidth=0\nFixedBkgdSize=7\n");
    StartDevice(port);
    Open(port);
    EXPECT_EQ(FontName()->currentIndex(), -1);
    EXPECT_EQ(FontSize()->value(), 8);
    // The stored -50 is below the range and becomes its lower end, -10; likewise the width 0
    // becomes 1. The size "abc" is no number and gives the default 8. For the check box the 7
    // counts as set.
    EXPECT_EQ(FontAdjust()->value(), -10);
    EXPECT_EQ(BkgdWidth()->value(), 1);
    EXPECT_TRUE(FixedBkgdSize()->isChecked());
    FontSize()->setValue(99);
    EXPECT_EQ(FontSize()->value(), 24);
}

TEST_F(Editor, TheFaceIsTakenByNameAndAMissingOneIsSaidOnce)
{
    constexpr int port = TestPorts::AppStartup.At(9);
    StartDevice(port);
    // The first case shows that a face name wins over the index beside it, the second that
    // FontName itself may hold a name. In the third the name is not found and the first face of
    // the list takes its place, with a warning.
    struct Case {
        const char* ini;
        const char* face; // the face selected
        bool warned;
    } cases[] = {
        {"FontName=0\nFontFace=DejaVu Sans Mono\n", "DejaVu Sans Mono", false},
        {"FontName=DejaVu Sans Mono\n", "DejaVu Sans Mono", false},
        {"FontName=0\nFontFace=Gone Face\n", nullptr, true}, // the first face of the list
    };
    for (const Case& c : cases) {
        // Written anew in each round, since Close() replaces the file with the window's own
        // settings.
        TempDir::WriteFile(dir.File("Panelmark.ini"), std::string("[PM]\n") + c.ini);
        messages.clear();
        Open(port);
        ASSERT_FALSE(Faces().empty());
        EXPECT_EQ(FontName()->currentText().toStdString(), c.face ? c.face : Faces()[0]) << c.ini;
        const std::vector<std::string> shown = MessageTexts();
        if (c.warned) {
            ASSERT_EQ(shown.size(), 1u) << c.ini; // once, not once a label
            EXPECT_NE(shown[0].find("\"Gone Face\", which is not installed"), std::string::npos) << shown[0];
            EXPECT_NE(shown[0].find("\"" + Faces()[0] + "\" instead"), std::string::npos) << shown[0];
        } else {
            EXPECT_TRUE(shown.empty()) << c.ini;
        }
        Close();
    }
}

TEST_F(Editor, SettingsThatCannotBeSavedAreReported)
{
    constexpr int port = TestPorts::AppStartup.At(8);
    StartDevice(port);
    Open(port);
    // A directory in the file's place makes the save fail whatever the user's permissions are. It
    // is made after Open(), so loading the settings is not affected.
    ASSERT_EQ(::mkdir(dir.File("Panelmark.ini").c_str(), 0755), 0);
    Close();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find("Panelmark.ini"), std::string::npos) << messages[0].text;
}
