// The editor window's events: names, style, colours, "Default", "Write" and
// the preview.
#include "EditorFixture.h"

#include "labels/image/FlashImage.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace
{
// Colours here carry red in the low byte and green in the next: 0x000000FF is the red pick and
// 0x0000FF00 the green one in the tests below.
constexpr uint32_t White = 0x00FFFFFF;

// Returns a copy, so a test can keep the bytes from before a change and compare them after the
// slot's bitmap has been rendered again.
std::vector<uint8_t> BitmapBytes(const LabelBitmap& bitmap)
{
    return {bitmap.Bytes(), bitmap.Bytes() + LabelBitmap::ByteCount};
}

// Copies row by row because QImage pads each scan line to a multiple of four bytes. It counts
// eight pixels to a byte, so it suits only one-bit images whose width is a multiple of 8; a
// 256-pixel row gives 32 bytes.
std::vector<uint8_t> ImageBytes(const QImage& image)
{
    std::vector<uint8_t> out;
    for (int r = 0; r < image.height(); ++r)
        out.insert(out.end(), image.constScanLine(r), image.constScanLine(r) + image.width() / 8);
    return out;
}

// White ink in the preview.
bool PreviewPixel(const QImage& image, int x, int y)
{
    // The comparison includes alpha: qRgb() yields an opaque value, so a transparent white pixel
    // would not count as ink.
    return image.pixel(x, y) == qRgb(255, 255, 255);
}
} // namespace

TEST_F(Editor, TypingOrClickingIntoABoxRendersAllAndSelectsIt)
{
    constexpr int port = TestPorts::AppEditor.At(0);
    // The face has to be stored before Open(), so that the window finds it in its settings when it
    // starts.
    StoreFace("DejaVu Sans");
    StartDevice(port);
    Open(port);
    NameEdit* aux3 = NameBox(130);
    const std::vector<uint8_t> before = BitmapBytes(form->Store().Slots()[130].Bitmap);
    int passes = form->RenderPasses();

    // The box starts with "Name" and the keys append to it. Two keys are two changes of text,
    // hence two passes.
    QTest::keyClicks(aux3, "XY");
    EXPECT_EQ(aux3->text().toStdString(), "NameXY");
    EXPECT_EQ(form->RenderPasses(), passes + 2) << "one pass per change of text";
    EXPECT_EQ(form->SelectedSlot(), 130);
    EXPECT_NE(BitmapBytes(form->Store().Slots()[130].Bitmap), before);
    EXPECT_EQ(ImageBytes(form->SlotBitmap()), BitmapBytes(form->Store().Slots()[130].Bitmap)) << "the preview's source";

    // A click into a box selects it though its text stays; nothing changed,
    // so nothing renders again.
    passes = form->RenderPasses();
    // Another slot is selected on purpose: the calls from code below must then either leave 4
    // selected or visibly move the selection back to 130.
    QTest::mouseClick(NameBox(4), Qt::LeftButton);
    EXPECT_EQ(form->SelectedSlot(), 4);
    EXPECT_EQ(form->RenderPasses(), passes);

    // From code: an equal text fires nothing, another one fires like typing.
    passes = form->RenderPasses();
    aux3->setText("NameXY");
    EXPECT_EQ(form->RenderPasses(), passes);
    EXPECT_EQ(form->SelectedSlot(), 4);
    aux3->setText("Studio");
    EXPECT_EQ(form->RenderPasses(), passes + 1);
    EXPECT_EQ(form->SelectedSlot(), 130);
}

// The preview shows the source the operator is at: the box with the focus
// (by Tab as by a click), whatever changes elsewhere meanwhile.
TEST_F(Editor, ThePreviewShowsTheFocusedSourceNotTheLastOneChanged)
{
    constexpr int port = TestPorts::AppEditor.At(10);
    StoreFace("DejaVu Sans");
    StartDevice(port);
    Open(port);
    form->activateWindow();
    NameBox(4)->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(NameBox(4)->hasFocus()) << "no focus on the offscreen platform";
    EXPECT_EQ(form->SelectedSlot(), 4);

    // Changes from elsewhere, one label and a batch: the preview stays on 4,
    // drawing 4's label.
    LabelSet& labels = form->Store().Labels();
    labels.SetText(130, "From the server", EditOrigin::Api);
    {
        LabelSet::Batch batch(labels);
        labels.SetText(62, "Studio", EditOrigin::Tsl);
        labels.SetText(5, "Jib", EditOrigin::Tsl);
    }
    EXPECT_EQ(NameBox(130)->text(), "From the server");
    EXPECT_EQ(form->SelectedSlot(), 4);
    EXPECT_EQ(ImageBytes(form->SlotBitmap()), BitmapBytes(form->Store().Slots()[4].Bitmap));

    // Tab to the next box: the preview follows the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    NameEdit* next = qobject_cast<NameEdit*>(QApplication::focusWidget());
    ASSERT_NE(next, nullptr) << "Tab left the name boxes";
    ASSERT_NE(next, NameBox(4));
    EXPECT_NE(form->SelectedSlot(), 4);
    EXPECT_EQ(NameBox(form->SelectedSlot()), next);
    EXPECT_EQ(ImageBytes(form->SlotBitmap()), BitmapBytes(form->Store().Slots()[form->SelectedSlot()].Bitmap));
}

TEST_F(Editor, StyleChangesRenderAgainAndKeepTheSelection)
{
    constexpr int port = TestPorts::AppEditor.At(1);
    StoreFace("DejaVu Sans");
    StartDevice(port);
    Open(port);
    ASSERT_GE(Faces().size(), 2u) << "needs two installed faces";
    // The entries run in this order on one window and build on each other. Each must differ from
    // the value in force, or no pass would follow. The width has to come before "fixed width off",
    // because that disables the width box.
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"size", [this] { FontSize()->setValue(14); }},
        {"bold", [this] { FontBold()->setChecked(true); }},
        {"adjust", [this] { FontAdjust()->setValue(3); }},
        {"width", [this] { BkgdWidth()->setValue(120); }},
        {"fixed width off", [this] { FixedBkgdSize()->setChecked(false); }},
        {"operator's font", [this] { QTest::keyClick(FontName(), Qt::Key_Down); }},
    };
    QTest::mouseClick(NameBox(130), Qt::LeftButton);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // Taken afresh for each entry, so every change must alter the label compared with the one
        // before it, not just with the first.
        const std::vector<uint8_t> before = BitmapBytes(form->Store().Slots()[130].Bitmap);
        const int passes = form->RenderPasses();
        c.change();
        EXPECT_EQ(form->RenderPasses(), passes + 1);
        EXPECT_EQ(form->SelectedSlot(), 130);
        EXPECT_NE(BitmapBytes(form->Store().Slots()[130].Bitmap), before);
        EXPECT_EQ(ImageBytes(form->SlotBitmap()), BitmapBytes(form->Store().Slots()[130].Bitmap));
    }
    // The Down key moved the list on by one entry, so this relies on the condensed face following
    // "DejaVu Sans" directly.
    EXPECT_EQ(form->CurrentStyle().FontName, "DejaVu Sans Condensed");
    EXPECT_FALSE(BkgdWidth()->isEnabled());

    // Values assigned from code that change nothing, and a font index set by
    // the program, fire nothing.
    const int passes = form->RenderPasses();
    // 14 and true are what the loop left behind, and Qt's setters emit no change signal for an
    // equal value. The font index does change, but Qt emits a combo box's activated signal only
    // for a choice by the user; a pass here would mean that the window reacts to programmatic
    // changes too.
    FontSize()->setValue(14);
    FontBold()->setChecked(true);
    FontName()->setCurrentIndex(FontName()->currentIndex() + 1);
    EXPECT_EQ(form->RenderPasses(), passes);
}

TEST_F(Editor, AColourPickRendersAndKeepsTheSelection)
{
    constexpr int port = TestPorts::AppEditor.At(2);
    StartDevice(port);
    Open(port);
    // The selection is put on a slot other than the one to be coloured, so that a pick which moved
    // it to slot 4 would show.
    QTest::mouseClick(NameBox(130), Qt::LeftButton); // "Aux 3"
    ColourSwatch* in5 = Swatch(4);
    const int passes = form->RenderPasses();

    // One entry is used per dialog: the first pick is red, the second is cancelled.
    dialogs.colours = {0x000000FF, std::nullopt};
    QTest::mouseClick(in5, Qt::RightButton);
    EXPECT_EQ(in5->Colour(), 0x000000FFu);
    EXPECT_EQ(form->RenderPasses(), passes + 1);
    EXPECT_EQ(form->SelectedSlot(), 130);
    const LabelHeader header = LabelHeader::ReadFrom(form->Store().Slots()[4].Bitmap.Bytes());
    const ColourCode red = RgbToYCbCr(0x000000FF);
    // Only the upper four bits of each chroma part survive, Cr in the high half of the byte and Cb
    // in the low half. For example, Cr 0xF0 and Cb 0x5A would pack to 0xF5.
    EXPECT_EQ(header.Chroma, uint8_t((red.Cr & 0xF0) | (red.Cb >> 4)));
    EXPECT_EQ(header.Luma, red.Y);

    // Cancelled: nothing changes and nothing renders. The dialog opened on
    // the colour last chosen in it, black the first time.
    QTest::mouseClick(in5, Qt::MiddleButton);
    EXPECT_EQ(in5->Colour(), 0x000000FFu);
    // Still the count after the first pick.
    EXPECT_EQ(form->RenderPasses(), passes + 1);
    EXPECT_EQ(dialogs.colourDialogOpenedWith, (std::vector<uint32_t>{0x00000000, 0x000000FF}));
}

TEST_F(Editor, DefaultLoadsTheDefaultTextsAndWhite)
{
    constexpr int port = TestPorts::AppEditor.At(3);
    StartDevice(port);
    Open(port);
    for (const SlotBinding& b : SlotBindings)
        NameBox(b.Slot)->setText("x");
    form->Store().Labels().SetColour(206, 0x00123456, EditOrigin::Api);
    FontSize()->setValue(10);
    FixedBkgdSize()->setChecked(false);
    int passes = form->RenderPasses();

    dialogs.answers = {false};
    QTest::mouseClick(DefaultButton(), Qt::LeftButton);
    EXPECT_EQ(NameBox(0)->text().toStdString(), "x") << "No changes nothing";
    EXPECT_EQ(form->RenderPasses(), passes);

    dialogs.answers = {true};
    QTest::mouseClick(DefaultButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs.questions, (std::vector<std::string>(2, "Panelmark: Are you sure to load default values?")));
    const struct {
        int slot;
        const char* text;
    } expected[] = {{0, "In 1"}, {35, "In 36"},  {54, "Clip 1"},  {58, "PiP"},   {62, "ME1PGM"}, {66, "PGM"},
                    {71, "PVW"}, {128, "Aux 1"}, {143, "Aux 16"}, {200, "In 1"}, {206, "In 7"},  {235, "In 36"}};
    for (const auto& e : expected)
        EXPECT_EQ(NameBox(e.slot)->text().toStdString(), e.text) << e.slot;
    for (const SlotBinding& b : SlotBindings) {
        EXPECT_EQ(NameBox(b.Slot)->text().toStdString(), b.DefaultText);
        EXPECT_EQ(Swatch(b.Slot)->Colour(), White);
    }
    EXPECT_EQ(form->RenderPasses(), passes + 1) << "one pass when all are in";
    EXPECT_EQ(form->SelectedSlot(), SlotBindings.back().Slot) << "the last box typed into, not the last default";
    EXPECT_EQ(FontSize()->value(), 10);
    EXPECT_FALSE(FixedBkgdSize()->isChecked());

    // Everything at its default already: nothing renders, the selection stays.
    QTest::mouseClick(NameBox(4), Qt::LeftButton);
    passes = form->RenderPasses();
    dialogs.answers = {true};
    form->LoadDefaultLabels(DefaultButton());
    EXPECT_EQ(form->RenderPasses(), passes);
    EXPECT_EQ(form->SelectedSlot(), 4);
    EXPECT_TRUE(messages.empty());
}

TEST_F(Editor, WritePutsNameColourAndPageIntoTheDevice)
{
    constexpr int port = TestPorts::AppEditor.At(4);
    StartRecordingDevice(port);
    Open(port);
    ASSERT_TRUE(WriteButton()->isEnabled());

    NameEdit* in1 = NameBox(0);
    in1->selectAll();
    QTest::keyClicks(in1, "Cam A");
    dialogs.colours = {0x0000FF00};
    QTest::mouseClick(Swatch(0), Qt::LeftButton);

    std::vector<int> positions;
    bool hourglass = false;
    QObject::connect(ProgressBar(), &QProgressBar::valueChanged, [&](int value) {
        positions.push_back(value);
        hourglass =
            hourglass || (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
    });
    const int passes = form->RenderPasses();
    Simulator().ClearRecordedPackets();
    QTest::mouseClick(WriteButton(), Qt::LeftButton);

    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(form->RenderPasses(), passes) << "every label was rendered as it was typed";
    EXPECT_EQ(form->SelectedSlot(), 235);
    std::vector<uint8_t> name(NameRecord::Size, 0);
    std::copy_n("Cam A", 6, name.begin());
    EXPECT_EQ(std::vector<uint8_t>(Flash(NameRegionStart, 6)), std::vector<uint8_t>(name.begin(), name.begin() + 6));
    EXPECT_EQ(Flash(ColourRegionStart, 4), (std::vector<uint8_t>{0x00, 0xFF, 0x00, 0x00}));
    const LabelBitmap& bitmap = form->Store().Slots()[0].Bitmap;
    const std::vector<uint8_t> page = Flash(BitmapRegionStart, LabelPage::Size);
    for (int i = 0; i < LabelPage::Size; ++i)
        ASSERT_EQ(page[i], i < 4 ? bitmap.Bytes()[i] : ReverseBits(bitmap.Bytes()[i])) << i;

    // The bar moved page by page under the hourglass, through the bitmap
    // pages and then through the verification of every page, and ends full.
    ASSERT_GE(positions.size(), 256u + 280u);
    EXPECT_EQ(std::count(positions.begin(), positions.end(), 200), 2);
    EXPECT_TRUE(hourglass);
    EXPECT_EQ(ProgressBar()->Max(), 16);
    EXPECT_EQ(ProgressBar()->Position(), 16);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    const auto packets = Simulator().RecordedPackets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back()[0], CMD_MEM_WRITE);
    EXPECT_EQ(Simulator().Violations(), 0u);

    // The next start reads the name and the colour back.
    Close();
    Open(port);
    EXPECT_EQ(NameBox(0)->text().toStdString(), "Cam A");
    EXPECT_EQ(Swatch(0)->Colour(), 0x0000FF00u);
    EXPECT_EQ(NameBox(1)->text().toStdString(), "Name");
}

TEST_F(Editor, PreviewShowsTheLabelWidthAndTwiceItsHeight)
{
    constexpr int port = TestPorts::AppEditor.At(5);
    StoreFace("DejaVu Sans");
    StartDevice(port);
    Open(port);
    BkgdWidth()->setValue(100);
    QTest::mouseClick(NameBox(4), Qt::LeftButton);
    EXPECT_EQ(Preview()->size(), QSize(100, 32));

    // Row 0 black; rows 1..31 are the label's rows 1..15 stretched, white ink
    // on black.
    const QImage preview = PreviewPicture();
    const LabelBitmap& label = form->Store().Slots()[4].Bitmap;
    bool ink = false;
    for (int x = 0; x < 100; ++x) {
        // The label's first row begins with the header bytes, which must not appear as ink.
        EXPECT_FALSE(PreviewPixel(preview, x, 0));
        for (int y = 1; y < 32; ++y) {
            const int row = 1 + (y - 1) * 15 / 31;
            ASSERT_EQ(PreviewPixel(preview, x, y), label.Pixel(x, row)) << x << "," << y;
            ink = ink || label.Pixel(x, row);
        }
    }
    // An empty label would pass every comparison above, so at least one pixel must be set.
    EXPECT_TRUE(ink);

    // Without the fixed width the preview follows the text.
    FixedBkgdSize()->setChecked(false);
    EXPECT_NE(Preview()->width(), 100);
    EXPECT_EQ(Preview()->height(), 32);
}

TEST_F(Editor, BoxesAndSwatchesMirrorTheLabelSetWithoutEcho)
{
    constexpr int port = TestPorts::AppEditor.At(6);
    StoreFace("DejaVu Sans");
    StartDevice(port);
    Open(port);
    LabelSet& labels = form->Store().Labels();
    std::vector<LabelEvent> heard;
    labels.Subscribe([&](const LabelEvent& e) { heard.push_back(e); });

    // Typed: the set takes it, once, as the editor's.
    QTest::keyClicks(NameBox(62), "1");
    EXPECT_EQ(labels.Text(62), "Name1");
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].origin, EditOrigin::Editor);

    // From elsewhere: the box and the swatch follow, and nothing comes back.
    heard.clear();
    {
        LabelSet::Batch batch(labels);
        labels.SetText(62, "Studio", EditOrigin::Tsl);
        labels.SetColour(62, 0x000000FF, EditOrigin::Tsl);
        labels.SetText(5, "Jib", EditOrigin::Tsl);
    }
    EXPECT_EQ(NameBox(62)->text(), "Studio");
    EXPECT_EQ(Swatch(62)->Colour(), 0x000000FFu);
    EXPECT_EQ(form->SelectedSlot(), 62) << "the preview stays where the operator typed";
    for (const LabelEvent& e : heard)
        EXPECT_NE(e.origin, EditOrigin::Editor);
    EXPECT_EQ(heard.size(), 4u); // three changes, one settling

    // A style gives every box the labels' face and weight; its size stays.
    const int size = NameBox(0)->font().pixelSize();
    FontBold()->setChecked(true);
    EXPECT_TRUE(NameBox(0)->font().bold());
    EXPECT_EQ(NameBox(0)->font().family(), "DejaVu Sans");
    EXPECT_EQ(NameBox(0)->font().pixelSize(), size);
}

TEST_F(Editor, ACutLabelIsMarkedAndShownInRedBesideThePreview)
{
    constexpr int port = TestPorts::AppEditor.At(7);
    StoreFace("DejaVu Sans");
    StartDevice(port);
    Open(port);
    FontAdjust()->setValue(-2);
    NameEdit* box = NameBox(4);
    // A text that fits comes first, to show that the mark is absent before the long text and not
    // merely set from the start.
    box->setText("Cam 5");
    EXPECT_FALSE(box->CutShown());
    EXPECT_EQ(PreviewPicture().width(), Preview()->width());

    box->setText(std::string(30, 'W').c_str());
    EXPECT_TRUE(box->CutShown());
    EXPECT_NE(box->toolTip().toStdString().find("px cut at the right"), std::string::npos)
        << box->toolTip().toStdString();
    // The preview is the label's 256 pixels and, beside them, the cut part in red.
    const QImage& picture = PreviewPicture();
    EXPECT_GT(picture.width(), 256);
    int red = 0;
    // Counts pixels of exactly the marking colour, and only from x = 256 on, so ink inside the
    // label cannot satisfy the check.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 256; x < picture.width(); ++x)
            red += picture.pixel(x, y) == QColor(0xE0, 0x20, 0x20).rgb();
    EXPECT_GT(red, 20);

    box->setText("Cam 5");
    EXPECT_FALSE(box->CutShown());
    EXPECT_TRUE(box->toolTip().isEmpty());
}

TEST_F(Editor, ClosingAfterAnIncompleteWriteAsksFirst)
{
    constexpr int port = TestPorts::AppEditor.At(8);
    DeviceOptions options = Options(port);
    // Pages are 512 bytes, so this is the fourth page from 0x20000, at 0x20600. It cannot be
    // programmed, which makes the write fail partway.
    options.chip.stuckProgramPages = {0x20000 + 512 * 3};
    StartDevice(options);
    Open(port);
    QTest::mouseClick(WriteButton(), Qt::LeftButton);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{"ITF_KV: Write page error."});

    dialogs.answers = {false};
    // The No must veto the close and keep the window alive, since the same object is closed again
    // below.
    form->close();
    EXPECT_EQ(dialogs.questions, std::vector<std::string>{"Panelmark: The last write did not complete. The device "
                                                          "holds no labels until it does. Close anyway?"});
    EXPECT_FALSE(form->IsShutDown());
    dialogs.answers = {true};
    form->close();
    EXPECT_TRUE(form->IsShutDown());
}

// Closing the window during a write asks whether to stop it; stopped, the
// write ends after the step it is on, says what the device holds, and the
// window closes without asking again. No, and the write goes on. A stop
// signal asks nothing, and shows no message that would wait for a click.
TEST_F(Editor, ClosingDuringAWriteAsksThenStopsItAndSaysWhatTheDeviceHolds)
{
    const std::string question = "Panelmark: A write is under way. Stop it once the page it is on is written, say "
                                 "what the device holds, and close?";
    const struct {
        const char* name;
        bool bySignal;
        bool answer;
        std::vector<std::string> questions;
        std::vector<std::string> messages;
        bool closed;
    } cases[] = {
        {"declined", false, false, {question}, {}, false},
        {"stopped",
         false,
         true,
         {question},
         {"The write was stopped before its end: of the 99 labels, the flash holds 99 erased. Write again to "
          "finish it."},
         true},
        {"by a signal", true, false, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int port = TestPorts::AppEditor.At(11);
        DeviceOptions options = Options(port);
        // The close comes in while the write erases: posted from the device's
        // thread at its second block erase, taken at the window's next event.
        options.verbose = true;
        int erases = 0;
        options.log = [this, &erases, &c](const std::string& line) {
            if (line.rfind("chip: 0x50 block erase", 0) != 0 || ++erases != 2)
                return;
            EditorWindow* window = form.get();
            if (c.bySignal)
                QMetaObject::invokeMethod(
                    window, [window] { window->CloseForSignal(); }, Qt::QueuedConnection);
            else
                QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
        };
        StartDevice(options);
        Open(port);
        dialogs.questions.clear();
        dialogs.answers = {c.answer};
        messages.clear();
        QTest::mouseClick(WriteButton(), Qt::LeftButton);
        EXPECT_EQ(dialogs.questions, c.questions);
        EXPECT_EQ(MessageTexts(), c.messages);
        EXPECT_EQ(form->Store().WriteIncomplete(), c.closed) << "the write went on to its end, or stopped";
        QTest::qWait(0); // the close that waited for the write
        QCoreApplication::processEvents();
        EXPECT_EQ(form->IsShutDown(), c.closed);
        EXPECT_EQ(dialogs.questions, c.questions) << "asked again after the stop";
        form.reset();
        device.reset();
    }
}

TEST_F(Editor, AnExceptionInDeviceWorkLeavesTheWindowAbleToClose)
{
    constexpr int port = TestPorts::AppEditor.At(9);
    StartDevice(port);
    // A silent device answers nothing, which makes the read-back run into its page error.
    Simulator().SetSilent(true);
    // Built by hand instead of with Open(), which would run the read-back before the throwing
    // handler is in place.
    form = std::make_unique<EditorWindow>(nullptr, port);
    form->UseDialogs(&dialogs);
    // Throws for this one message and swallows all others. The previous handler, the fixture's
    // recorder, is kept so that it can be put back.
    const MessageHandler recording = SetMessageHandler([](const std::string& text) {
        if (text == "ITF_KV: Read page error.")
            throw std::runtime_error("a message box that failed");
    });
    EXPECT_THROW(form->ReadBackLabels(), std::runtime_error);
    SetMessageHandler(recording);
    // The wait cursor must be undone while the exception unwinds, not only on the normal way out.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    form->close();
    EXPECT_TRUE(form->IsShutDown());
}
