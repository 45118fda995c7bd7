#include "app/Unit1.h"

#include "app/About.h"
#include "app/EditorMessages.h"
#include "app/Ipaddrform.h"
#include "app/Pictures.h"
#include "app/WindowLayout.h"
#include "labels/Cuts.h"
#include "labels/FontRasteriser.h"
#include "link/ITF_KV.h"
#include "platform/CodePage.h"
#include "platform/Message.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace
{
const QColor SkyBlue(166, 202, 240);
constexpr const char* FontFace = "Tahoma";
constexpr int WindowFontPixels = 11;
constexpr int StyleFontPixels = 13;
constexpr int ButtonFontPixels = 16;
constexpr uint32_t CutInk = 0xFFE02020; // the preview's colour for what the multiviewer does not show

QFont Tahoma(int pixels, bool bold = false)
{
    QFont font(FontFace);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QLabel* AddLabel(QWidget* parent, const char* text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// A spin box with the range and the design value of its setting.
QSpinBox* AddSpin(QWidget* parent, const StyleSetting& setting, int x, int y, int width)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(setting.Key);
    spin->setGeometry(x, y, width, 22);
    spin->setRange(setting.Min, setting.Max);
    spin->setValue(setting.Default);
    return spin;
}

QPushButton* AddBitButton(QWidget* parent, const char* name, const char* text, const QPixmap& picture, int x, int y)
{
    auto* button = new QPushButton(QIcon(picture), text, parent);
    button->setObjectName(name);
    button->setGeometry(x, y, 123, 40);
    button->setIconSize(QSize(36, 36));
    button->setFont(Tahoma(ButtonFontPixels, true));
    return button;
}
} // namespace

TForm1::TForm1(QWidget* owner, int port) : QMainWindow(owner), port_(port)
{
    qtDialogs_ = std::make_unique<QtDialogs>(this);
    dialogs_ = qtDialogs_.get();

    // The form as designed.
    BuildForm();
    // The label store: the flash image's buffers (zero-filled), the renderer
    // with its measuring bitmap, the slot table with its 256 bitmaps.
    store_ = std::make_unique<LabelStore>();
    // The installed faces, sorted by name; none selected yet.
    faces_ = FontRasteriser::ListFaces();
    for (const std::string& face : faces_)
        FontName->addItem(QString::fromStdString(face));
    FontName->setCurrentIndex(-1);
    // Image6: the bitmap through which the preview reads a slot.
    image6_ = QImage(LabelBitmap::Width, LabelBitmap::Height, QImage::Format_Mono);
    image6_.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    image6_.fill(0);
    // Image1: the preview, black.
    image1_ = QImage(LabelBitmap::Width, 2 * LabelBitmap::Height, QImage::Format_Mono);
    image1_.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    image1_.fill(0);
    Image1->setPixmap(QPixmap::fromImage(image1_));
    // The boxes and swatches become views of the set.
    listener_ = store_->Labels().Subscribe([this](const LabelEvent& event) { OnLabelEvent(event); });
    // The style settings; the labels render once they are all in.
    LoadSettings();
    // The width box follows the tick; the preview shows the selected slot.
    FixedBkgdSizeClick(this);
    // The device address in the caption, as it is written.
    const std::string address = ReadDeviceAddress();
    setWindowTitle(windowTitle() + QString::fromStdString(FromAnsi(address)));
    // The link (which selects board 0, then once more) and the chip, which
    // decides whether the window is connected. The entry point holds the lock.
    session_ = std::make_unique<DeviceSession>();
    SessionOptions options;
    options.address = address;
    options.strictAddress = false;
    options.port = port_;
    options.timing = LinkTiming::Calibrated;
    options.takeLock = false;
    session_->Open(options);
    if (session_->Connected()) {
        setWindowTitle(windowTitle() + ConnectedSuffix);
        BitBtn1->setEnabled(true);
    }
}

TForm1::~TForm1()
{
    FormDestroy();
}

void TForm1::BuildForm()
{
    setObjectName("Form1");
    setWindowTitle(DesignCaption);
    setWindowIcon(ApplicationIcon());
    setFont(Tahoma(WindowFontPixels));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, SkyBlue);
    setPalette(palette);
    setAutoFillBackground(true);

    File1 = menuBar()->addMenu("File");
    File1->setObjectName("File1");
    IPaddress1 = File1->addAction("IP address ...");
    IPaddress1->setObjectName("IPaddress1");
    QAction* about = File1->addAction(QString(AboutCaption) + " ...");
    about->setObjectName("About1");
    connect(about, &QAction::triggered, this, [this] { ShowAboutBox(this); });
    Exit1 = File1->addAction("Exit");
    Exit1->setObjectName("Exit1");

    auto* client = new QWidget(this);
    client->setObjectName("ClientArea");
    client->setFixedSize(ClientWidth, ClientHeight);
    setCentralWidget(client);

    BuildLabelGroups(client);
    for (int y : SeparatorY) {
        auto* line = new QFrame(client);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        line->setGeometry(0, y - 1, ClientWidth, 3);
    }
    BuildStyleGroup(client);

    BitBtn1 = AddBitButton(client, "BitBtn1", "Write", WritePicture(), 387, 598);
    BitBtn1->setEnabled(false);
    BitBtn2 = AddBitButton(client, "BitBtn2", "Default", DefaultPicture(), 950, 598);

    ProgressBar1 = new LabelProgressBar(client);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(0, ClientHeight - 17, ClientWidth, 17);

    Image6 = new QLabel(client);
    Image6->setObjectName("Image6");
    Image6->setGeometry(0, 0, 256, 32);
    Image6->hide();

    ConnectEvents();
    if (QScreen* screen = this->screen()) {
        adjustSize();
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
}

void TForm1::BuildLabelGroups(QWidget* client)
{
    QGroupBox* group = nullptr;
    for (int row = 0; row < BoundSlotCount; ++row) {
        const SlotBinding& binding = SlotBindings[size_t(row)];
        const SourcePlace place = PlaceOf(row);
        // The four channels of an input board share their board's group.
        if (!group || row == 0 || binding.Caption != SlotBindings[size_t(row - 1)].Caption) {
            group = new QGroupBox(QString::fromUtf8(binding.Caption.data(), qsizetype(binding.Caption.size())), client);
            group->setGeometry(place.Group);
        }
        Groups[size_t(row)] = group;

        auto* box = new NameEdit(group);
        box->setObjectName(QString::fromUtf8(binding.NameBoxName.data(), qsizetype(binding.NameBoxName.size())));
        box->setGeometry(place.NameBox);
        box->setText(LabelSet::DesignText);
        NameBoxes[size_t(row)] = box;

        auto* shape = new ColourSwatch(group);
        shape->setObjectName(QString::fromUtf8(binding.ShapeName.data(), qsizetype(binding.ShapeName.size())));
        shape->setGeometry(place.Shape);
        shape->SetColour(LabelSet::DesignColour);
        Shapes[size_t(row)] = shape;
    }
}

void TForm1::BuildStyleGroup(QWidget* client)
{
    using namespace StyleSettings;
    StyleGroup = new QGroupBox(client);
    StyleGroup->setObjectName("StyleGroup");
    StyleGroup->setGeometry(8, 534, 373, 105);
    StyleGroup->setFont(Tahoma(StyleFontPixels));

    AddLabel(StyleGroup, "Font -", 8, 12);
    this->FontName = new QComboBox(StyleGroup);
    this->FontName->setObjectName("FontName");
    this->FontName->setEditable(false);
    this->FontName->setGeometry(52, 8, 190, 24);

    AddLabel(StyleGroup, "Size -", 256, 12);
    this->FontSize = AddSpin(StyleGroup, StyleSettings::FontSize, 300, 9, 62);

    this->FontBold = new QCheckBox("Bold", StyleGroup);
    this->FontBold->setObjectName("FontBold");
    this->FontBold->setGeometry(8, 40, 60, 22);

    AddLabel(StyleGroup, "Bkgd width -", 64, 43);
    this->BkgdWidth = AddSpin(StyleGroup, StyleSettings::BkgdWidth, 152, 40, 62);

    this->FixedBkgdSize = new QCheckBox("Fixed bkgd size", StyleGroup);
    this->FixedBkgdSize->setObjectName("FixedBkgdSize");
    this->FixedBkgdSize->setGeometry(230, 40, 136, 22);
    this->FixedBkgdSize->setChecked(StyleSettings::FixedBkgdSize.Default != 0);

    Image1 = new QLabel(StyleGroup);
    Image1->setObjectName("Image1");
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setGeometry(8, 71, 256, 32);

    AddLabel(StyleGroup, "Adjust -", 266, 77);
    this->FontAdjust = AddSpin(StyleGroup, StyleSettings::FontAdjust, 318, 73, 48);
}

void TForm1::ConnectEvents()
{
    for (NameEdit* box : NameBoxes) {
        connect(box, &QLineEdit::textChanged, this, [this, box] { BoxEdited(box); });
        connect(box, &NameEdit::clicked, this, [this, box] { edit1Click(box); });
    }
    for (ColourSwatch* shape : Shapes)
        connect(shape, &ColourSwatch::pressed, this, [this, shape] { FontColorMouseDown(shape); });
    connect(FontName, &QComboBox::activated, this, [this] { StyleEdited(); });
    for (QSpinBox* spin : {FontSize, FontAdjust, BkgdWidth})
        connect(spin, &QSpinBox::textChanged, this, [this] { StyleEdited(); });
    connect(FontBold, &QCheckBox::toggled, this, [this] { StyleEdited(); });
    connect(FixedBkgdSize, &QCheckBox::toggled, this, [this] { FixedBkgdSizeClick(FixedBkgdSize); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(BitBtn1); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(BitBtn2); });
    connect(IPaddress1, &QAction::triggered, this, [this] { IPaddress1Click(IPaddress1); });
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(Exit1); });
}

NameEdit* TForm1::NameBoxOfSlot(int slot) const
{
    const int row = BindingIndexOfSlot(slot);
    return row < 0 ? nullptr : NameBoxes[size_t(row)];
}

ColourSwatch* TForm1::ShapeOfSlot(int slot) const
{
    const int row = BindingIndexOfSlot(slot);
    return row < 0 ? nullptr : Shapes[size_t(row)];
}

int TForm1::SlotOfNameBox(const QObject* box) const
{
    for (size_t row = 0; row < NameBoxes.size(); ++row)
        if (NameBoxes[row] == box)
            return SlotBindings[row].Slot;
    return NoSlot;
}

int TForm1::SlotOfShape(const QObject* shape) const
{
    for (size_t row = 0; row < Shapes.size(); ++row)
        if (Shapes[row] == shape)
            return SlotBindings[row].Slot;
    return NoSlot;
}

ITF_KV* TForm1::Link()
{
    return session_ && session_->HasLink() ? &session_->Link() : nullptr;
}

StoredSettings TForm1::ControlSettings() const
{
    StoredSettings s;
    s.FontName = FontName->currentIndex();
    s.FontNameStored = true;
    s.FontSize = std::to_string(FontSize->value());
    s.FontBold = FontBold->isChecked();
    s.FontAdjust = std::to_string(FontAdjust->value());
    s.BkgdWidth = std::to_string(BkgdWidth->value());
    s.FixedBkgdSize = FixedBkgdSize->isChecked();
    return s;
}

LabelStyle TForm1::CurrentStyle() const
{
    return StyleOf(ControlSettings(), faces_);
}

void TForm1::LoadSettings()
{
    using namespace StyleSettings;
    const StoredSettings s = LoadStoredSettings();
    // One rendering when all six are in.
    LabelSet::Batch batch(store_->Labels());
    // The index selects without firing anything; one outside the list selects nothing.
    this->FontName->setCurrentIndex(FaceIndexOf(s, faces_));
    // Each of these fires its control's handler when it changes the value.
    this->FontSize->setValue(StoredNumber(s.FontSize, StyleSettings::FontSize));
    this->FontBold->setChecked(s.FontBold);
    this->FontAdjust->setValue(StoredNumber(s.FontAdjust, StyleSettings::FontAdjust));
    this->BkgdWidth->setValue(StoredNumber(s.BkgdWidth, StyleSettings::BkgdWidth));
    this->FixedBkgdSize->setChecked(s.FixedBkgdSize);
    store_->Labels().SetStyle(CurrentStyle(), EditOrigin::Editor);
}

void TForm1::SaveSettings()
{
    std::string error;
    if (!SaveStoredSettings(ControlSettings(), &error))
        ShowMessage(error);
}

void TForm1::FormCreate()
{
    DeviceWork([this] {
        store_->ReadBack(session_->Engine(), *this);
        session_->SendMemWrite();
    });
}

void TForm1::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    if (store_)
        store_->Labels().Unsubscribe(listener_);
    store_.reset();
    session_.reset();
    SaveSettings();
}

void TForm1::CloseForSignal()
{
    closingForSignal_ = true;
    close();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (busy_) {
        // The device work ends first; the window closes right after it.
        closeWhenIdle_ = true;
        event->ignore();
        return;
    }
    if (store_ && store_->WriteIncomplete() && !closingForSignal_ &&
        !dialogs_->AskYesNo(IncompleteWriteQuestion, ApplicationTitle)) {
        event->ignore();
        return;
    }
    // Closing the main window ends the program: its destroy event runs now,
    // while message boxes still work.
    FormDestroy();
    event->accept();
}

template <typename Work> void TForm1::DeviceWork(Work work)
{
    if (!session_ || !session_->HasLink() || !store_)
        return;
    struct BusyFlag {
        TForm1& form;
        explicit BusyFlag(TForm1& f) : form(f) { form.busy_ = true; }
        ~BusyFlag()
        {
            form.busy_ = false;
            form.cursor_.Set(false);
            if (form.closeWhenIdle_) {
                form.closeWhenIdle_ = false;
                QTimer::singleShot(0, &form, &QWidget::close);
            }
        }
    } flag(*this);
    work();
}

void TForm1::Busy(bool busy)
{
    cursor_.Set(busy);
}

void TForm1::Progress(FlowPhase phase, int done, int total)
{
    switch (phase) {
    case FlowPhase::Program:
    case FlowPhase::Verify:
        if (done == 0) {
            ProgressBar1->SetMax(total);
            ProgressBar1->SetPosition(0);
        } else {
            ProgressBar1->SetPosition(done);
        }
        break;
    case FlowPhase::ReadBack: ProgressBar1->SetMax(total); break;
    default: break;
    }
}

void TForm1::OnLabelEvent(const LabelEvent& event)
{
    switch (event.kind) {
    case LabelEvent::Kind::Text: {
        // A text from elsewhere goes into its box without coming back as an
        // edit; the preview moves to it as it does for a typed text.
        NameEdit* box = NameBoxOfSlot(event.slot);
        const QString text = QString::fromStdString(store_->Labels().Text(event.slot));
        if (box->text() != text) {
            updatingBoxes_ = true;
            box->setText(text);
            updatingBoxes_ = false;
        }
        selectedSlot_ = event.slot;
        break;
    }
    case LabelEvent::Kind::Colour: ShapeOfSlot(event.slot)->SetColour(store_->Labels().Colour(event.slot)); break;
    case LabelEvent::Kind::Style: {
        // The boxes show their text in the labels' face and weight; their size stays.
        const LabelStyle& style = store_->Labels().Style();
        for (NameEdit* box : NameBoxes) {
            QFont font = box->font();
            font.setFamily(QString::fromStdString(style.FontName));
            font.setBold(style.FontBold);
            box->setFont(font);
        }
        break;
    }
    case LabelEvent::Kind::Settled: edit1Click(this); break;
    }
}

void TForm1::BoxEdited(NameEdit* box)
{
    if (updatingBoxes_ || !store_)
        return;
    const int slot = SlotOfNameBox(box);
    store_->Labels().SetText(slot, box->text().toStdString(), EditOrigin::Editor);
}

void TForm1::StyleEdited()
{
    if (store_)
        store_->Labels().SetStyle(CurrentStyle(), EditOrigin::Editor);
}

void TForm1::edit1Click(QObject* sender)
{
    if (!store_)
        return;
    if (store_->Render() > 0) {
        ++renderPasses_;
        RefreshCuts();
    }
    const int slot = SlotOfNameBox(sender);
    if (slot != NoSlot)
        selectedSlot_ = slot;
    RefreshPreview();
}

void TForm1::RefreshCuts()
{
    LabelSet& labels = store_->Labels();
    for (size_t row = 0; row < SlotBindings.size(); ++row) {
        const int slot = SlotBindings[row].Slot;
        NameBoxes[row]->ShowCut(FindCuts(store_->Renderer(), labels.Text(slot), labels.Style()).Text());
    }
}

void TForm1::RefreshPreview()
{
    // The selected slot's bitmap into Image6.
    const LabelBitmap& bitmap = store_->Slots()[selectedSlot_].Bitmap;
    for (int r = 0; r < LabelBitmap::Height; ++r)
        std::memcpy(image6_.scanLine(r), bitmap.Row(r), LabelBitmap::RowBytes);
    // Its header gives the label's size.
    const LabelHeader header = LabelHeader::ReadFrom(image6_.constScanLine(0));
    const int w = 2 * header.HalfBkgdWidth;
    const int h = header.LastRow + 1;

    // Black, then rows 1..h-1 stretched onto rows 1..2h-1.
    const int width = std::min(w, image1_.width());
    const int rows = std::min(2 * h, image1_.height());
    const int sourceRows = std::min(h, image6_.height()) - 1;
    for (int y = 0; y < rows; ++y) {
        uchar* out = image1_.scanLine(y);
        for (int x = 0; x < width; ++x)
            out[x / 8] &= uchar(~(0x80 >> (x % 8)));
    }
    const int destRows = rows - 1;
    for (int y = 1; sourceRows > 0 && y < rows; ++y) {
        const uchar* in = image6_.constScanLine(1 + (y - 1) * sourceRows / destRows);
        uchar* out = image1_.scanLine(y);
        for (int x = 0; x < width; ++x)
            if (in[x / 8] & (0x80 >> (x % 8)))
                out[x / 8] |= uchar(0x80 >> (x % 8));
    }

    // Beside the label, in red, the ink that its box does not show.
    int left = 0, right = 0;
    UnclippedInk ink;
    if (BindingOfSlot(selectedSlot_)) {
        const LabelSet& labels = store_->Labels();
        const LabelCuts cuts = FindCuts(store_->Renderer(), labels.Text(selectedSlot_), labels.Style());
        if (cuts.left || cuts.right) {
            ink = DrawUnclipped(store_->Renderer(), labels.Text(selectedSlot_), labels.Style());
            left = cuts.left;
            right = cuts.right;
        }
    }
    picture_ = QImage(left + w + right, 2 * h, QImage::Format_RGB32);
    picture_.fill(Qt::black);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x)
            if (image1_.pixelIndex(x, y))
                picture_.setPixel(left + x, y, qRgb(255, 255, 255));
    for (int y = 0; (left || right) && y < 2 * h; ++y) {
        const int labelY = y / 2;
        for (int x = -left; x < 0; ++x)
            if (ink.At(x, labelY))
                picture_.setPixel(left + x, y, CutInk);
        for (int x = w; x < w + right; ++x)
            if (ink.At(x, labelY))
                picture_.setPixel(left + x, y, CutInk);
    }
    Image1->resize(picture_.width(), picture_.height());
    Image1->setPixmap(QPixmap::fromImage(picture_));
}

void TForm1::FixedBkgdSizeClick(QObject* sender)
{
    BkgdWidth->setEnabled(FixedBkgdSize->isChecked());
    StyleEdited();
    edit1Click(sender);
}

void TForm1::FontColorMouseDown(QObject* sender)
{
    const std::optional<uint32_t> chosen = dialogs_->ChooseColour(ColorDialog1Colour);
    if (!chosen)
        return;
    ColorDialog1Colour = *chosen;
    const int slot = SlotOfShape(sender);
    if (slot != NoSlot)
        store_->Labels().SetColour(slot, *chosen, EditOrigin::Editor);
}

void TForm1::BitBtn2Click(QObject*)
{
    if (!dialogs_->AskYesNo(DefaultQuestion, ApplicationTitle))
        return;
    store_->Labels().RestoreDefaults();
}

void TForm1::BitBtn1Click(QObject*)
{
    // Every label rendered as it stands; the preview ends on the last source.
    selectedSlot_ = SlotBindings.back().Slot;
    edit1Click(this);
    DeviceWork([this] {
        const WriteReport report = store_->Write(session_->Engine(), WriteMode::Full, *this);
        session_->SendMemWrite();
        if (!report.badPages.empty()) {
            std::string pages;
            for (const std::string& page : report.badPages)
                pages += (pages.empty() ? "" : ", ") + page;
            ShowMessage("These pages do not hold what was written: " + pages + ".");
        }
    });
}

void TForm1::IPaddress1Click(QObject*)
{
    TIPAddressForm dialog(this);
    dialog.Tag = 1;
    dialog.exec();
}

void TForm1::Exit1Click(QObject*)
{
    close();
}
