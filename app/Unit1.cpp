#include "app/Unit1.h"

#include "app/EditorMessages.h"
#include "app/Ipaddrform.h"
#include "labels/FontRasteriser.h"
#include "platform/CodePage.h"
#include "platform/Message.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <iostream>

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
    // The style settings; the labels render once they are all in, and the
    // preview shows the selected slot.
    LoadSettings();
    // The width box follows the tick.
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
    options.bindRequired = false; // a port held elsewhere is shown, and the link goes on unbound
    if (session_->Open(options) == SessionResult::NoChip)
        ShowMessage(ChipNotIdentifiedMessage);
    if (session_->Connected()) {
        setWindowTitle(windowTitle() + ConnectedSuffix);
        BitBtn1->setEnabled(true);
    }
}

TForm1::~TForm1()
{
    FormDestroy();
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
        const FlowResult read = session_->Run([this](KW_RBF& engine) { return store_->ReadBack(engine, *this); });
        if (!read)
            ShowMessage(read.message);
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

void TForm1::FixedBkgdSizeClick(QObject*)
{
    BkgdWidth->setEnabled(FixedBkgdSize->isChecked());
    // A change of style settles by rendering and drawing the preview.
    StyleEdited();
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
        const WriteReport report =
            session_->Run([this](KW_RBF& engine) { return store_->Write(engine, WriteMode::Full, *this); });
        if (!report.message.empty())
            ShowMessage(report.message);
        // What the wear ledger says of itself is for the log; a page's
        // endurance, or a ledger that could not be saved, for the operator.
        for (const std::string& note : report.notes)
            std::cerr << "panelmark: " << note << std::endl;
        for (const std::string& warning : report.warnings)
            ShowMessage(warning);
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
