#include "app/EditorWindow.h"

#include "app/AddressDialog.h"
#include "app/EditorMessages.h"
#include "labels/render/FontRasteriser.h"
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

EditorWindow::EditorWindow(QWidget* owner, int port) : QMainWindow(owner), port_(port)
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
        fontName_->addItem(QString::fromStdString(face));
    fontName_->setCurrentIndex(-1);
    // slotImage_: the bitmap through which the preview reads a slot.
    slotBitmap_ = QImage(LabelBitmap::Width, LabelBitmap::Height, QImage::Format_Mono);
    slotBitmap_.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    slotBitmap_.fill(0);
    // previewImage_: the preview, black.
    previewBitmap_ = QImage(LabelBitmap::Width, 2 * LabelBitmap::Height, QImage::Format_Mono);
    previewBitmap_.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    previewBitmap_.fill(0);
    previewImage_->setPixmap(QPixmap::fromImage(previewBitmap_));
    // The boxes and swatches become views of the set.
    listener_ = store_->Labels().Subscribe([this](const LabelEvent& event) { OnLabelEvent(event); });
    // The style settings; the labels render once they are all in, and the
    // preview shows the selected slot.
    LoadSettings();
    // The width box follows the tick.
    FixedWidthToggled(this);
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
    options.takeLock = false;
    options.bindRequired = false; // a port held elsewhere is shown, and the link goes on unbound
    if (session_->Open(options) == SessionResult::NoChip)
        ShowMessage(ChipNotIdentifiedMessage);
    if (session_->Connected()) {
        setWindowTitle(windowTitle() + ConnectedSuffix);
        writeButton_->setEnabled(true);
    }
}

EditorWindow::~EditorWindow()
{
    ShutDown();
}

void EditorWindow::ConnectEvents()
{
    for (NameEdit* box : nameBoxes_) {
        connect(box, &QLineEdit::textChanged, this, [this, box] { BoxEdited(box); });
        connect(box, &NameEdit::clicked, this, [this, box] { SelectAndRefresh(box); });
        connect(box, &NameEdit::focused, this, [this, box] { SelectAndRefresh(box); });
    }
    for (ColourSwatch* shape : shapes_)
        connect(shape, &ColourSwatch::pressed, this, [this, shape] { PickColour(shape); });
    connect(fontName_, &QComboBox::activated, this, [this] { StyleEdited(); });
    for (QSpinBox* spin : {fontSize_, fontAdjust_, bkgdWidth_})
        connect(spin, &QSpinBox::textChanged, this, [this] { StyleEdited(); });
    connect(fontBold_, &QCheckBox::toggled, this, [this] { StyleEdited(); });
    connect(fixedBkgdSize_, &QCheckBox::toggled, this, [this] { FixedWidthToggled(fixedBkgdSize_); });
    connect(writeButton_, &QPushButton::clicked, this, [this] { WriteLabels(writeButton_); });
    connect(defaultButton_, &QPushButton::clicked, this, [this] { LoadDefaultLabels(defaultButton_); });
    connect(addressItem_, &QAction::triggered, this, [this] { OpenAddressDialog(addressItem_); });
    connect(exitItem_, &QAction::triggered, this, [this] { Quit(exitItem_); });
}

NameEdit* EditorWindow::NameBoxOfSlot(int slot) const
{
    const int row = BindingIndexOfSlot(slot);
    return row < 0 ? nullptr : nameBoxes_[size_t(row)];
}

ColourSwatch* EditorWindow::ShapeOfSlot(int slot) const
{
    const int row = BindingIndexOfSlot(slot);
    return row < 0 ? nullptr : shapes_[size_t(row)];
}

int EditorWindow::SlotOfNameBox(const QObject* box) const
{
    for (size_t row = 0; row < nameBoxes_.size(); ++row)
        if (nameBoxes_[row] == box)
            return SlotBindings[row].Slot;
    return NoSlot;
}

int EditorWindow::SlotOfShape(const QObject* shape) const
{
    for (size_t row = 0; row < shapes_.size(); ++row)
        if (shapes_[row] == shape)
            return SlotBindings[row].Slot;
    return NoSlot;
}

UdpCommandLink* EditorWindow::Link()
{
    return session_ && session_->HasLink() ? &session_->Link() : nullptr;
}

StoredSettings EditorWindow::ControlSettings() const
{
    StoredSettings s;
    s.FontName = fontName_->currentIndex();
    s.FontNameStored = true;
    s.FontFace = s.FontName >= 0 ? faces_[size_t(s.FontName)] : "";
    s.FontSize = std::to_string(fontSize_->value());
    s.FontBold = fontBold_->isChecked();
    s.FontAdjust = std::to_string(fontAdjust_->value());
    s.BkgdWidth = std::to_string(bkgdWidth_->value());
    s.FixedBkgdSize = fixedBkgdSize_->isChecked();
    return s;
}

LabelStyle EditorWindow::CurrentStyle() const
{
    return StyleOf(ControlSettings(), faces_);
}

void EditorWindow::LoadSettings()
{
    const StoredSettings s = LoadStoredSettings();
    // One rendering when all six are in.
    LabelSet::Batch batch(store_->Labels());
    // The index selects without firing anything; one outside the list selects nothing.
    const FaceChoice face = ChooseFace(s, faces_);
    fontName_->setCurrentIndex(face.Index);
    // Each of these fires its control's handler when it changes the value.
    fontSize_->setValue(StoredNumber(s.FontSize, StyleSettings::FontSize));
    fontBold_->setChecked(s.FontBold);
    fontAdjust_->setValue(StoredNumber(s.FontAdjust, StyleSettings::FontAdjust));
    bkgdWidth_->setValue(StoredNumber(s.BkgdWidth, StyleSettings::BkgdWidth));
    fixedBkgdSize_->setChecked(s.FixedBkgdSize);
    store_->Labels().SetStyle(CurrentStyle(), EditOrigin::Editor);
    // Once per start: the face named in the file is not installed.
    if (!face.Warning.empty())
        ShowMessage(face.Warning + ".");
}

void EditorWindow::SaveSettings()
{
    std::string error;
    if (!SaveStoredSettings(ControlSettings(), &error))
        ShowMessage(error);
}

void EditorWindow::ReadBackLabels()
{
    DeviceWork([this] {
        const FlowResult read =
            session_->Run([this](DataFlashEngine& engine) { return store_->ReadBack(engine, *this); });
        if (!read)
            ShowMessage(read.message);
    });
}

void EditorWindow::ShutDown()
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

void EditorWindow::CloseForSignal()
{
    closingForSignal_ = true;
    close();
}

void EditorWindow::closeEvent(QCloseEvent* event)
{
    if (busy_) {
        // The device work ends first; the window closes right after it. A
        // write is asked first whether to stop it (a stop signal asks no
        // question): it then ends after the page it is on and says what the
        // device holds.
        if (writing_ && writeInterrupt_ && !writeInterrupt_->StopWriting() && !closeWhenIdle_) {
            if (!closingForSignal_ && !dialogs_->AskYesNo(StopWriteQuestion, ApplicationTitle)) {
                event->ignore();
                return;
            }
            writeInterrupt_->Request();
            closeAnswered_ = true;
        }
        closeWhenIdle_ = true;
        event->ignore();
        return;
    }
    if (store_ && store_->WriteIncomplete() && !closingForSignal_ && !closeAnswered_ &&
        !dialogs_->AskYesNo(IncompleteWriteQuestion, ApplicationTitle)) {
        event->ignore();
        return;
    }
    // Closing the main window ends the program: its destroy event runs now,
    // while message boxes still work.
    ShutDown();
    event->accept();
}

template <typename Work> void EditorWindow::DeviceWork(Work work)
{
    if (!session_ || !session_->HasLink() || !store_)
        return;
    struct BusyFlag {
        EditorWindow& form;
        explicit BusyFlag(EditorWindow& f) : form(f) { form.busy_ = true; }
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

void EditorWindow::Busy(bool busy)
{
    cursor_.Set(busy);
}

void EditorWindow::Progress(FlowPhase phase, int done, int total)
{
    switch (phase) {
    case FlowPhase::Program:
    case FlowPhase::Verify:
        if (done == 0) {
            progressBar_->SetMax(total);
            progressBar_->SetPosition(0);
        } else {
            progressBar_->SetPosition(done);
        }
        break;
    case FlowPhase::ReadBack: progressBar_->SetMax(total); break;
    default: break;
    }
}

void EditorWindow::OnLabelEvent(const LabelEvent& event)
{
    switch (event.kind) {
    case LabelEvent::Kind::Text: {
        // A text from elsewhere goes into its box without coming back as an
        // edit. The preview stays on the source the operator is at (the box
        // with the focus, or the last one typed into): only a text typed here
        // moves it.
        NameEdit* box = NameBoxOfSlot(event.slot);
        const QString text = QString::fromStdString(store_->Labels().Text(event.slot));
        if (box->text() != text) {
            updatingBoxes_ = true;
            box->setText(text);
            updatingBoxes_ = false;
        }
        if (event.origin == EditOrigin::Editor)
            selectedSlot_ = event.slot;
        break;
    }
    case LabelEvent::Kind::Colour: ShapeOfSlot(event.slot)->SetColour(store_->Labels().Colour(event.slot)); break;
    case LabelEvent::Kind::Style: {
        // The boxes show their text in the labels' face and weight; their size stays.
        const LabelStyle& style = store_->Labels().Style();
        for (NameEdit* box : nameBoxes_) {
            QFont font = box->font();
            font.setFamily(QString::fromStdString(style.FontName));
            font.setBold(style.FontBold);
            box->setFont(font);
        }
        break;
    }
    case LabelEvent::Kind::Settled: SelectAndRefresh(this); break;
    }
}

void EditorWindow::BoxEdited(NameEdit* box)
{
    if (updatingBoxes_ || !store_)
        return;
    const int slot = SlotOfNameBox(box);
    store_->Labels().SetText(slot, box->text().toStdString(), EditOrigin::Editor);
}

void EditorWindow::StyleEdited()
{
    if (store_)
        store_->Labels().SetStyle(CurrentStyle(), EditOrigin::Editor);
}

void EditorWindow::SelectAndRefresh(QObject* sender)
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

void EditorWindow::FixedWidthToggled(QObject*)
{
    bkgdWidth_->setEnabled(fixedBkgdSize_->isChecked());
    // A change of style settles by rendering and drawing the preview.
    StyleEdited();
}

void EditorWindow::PickColour(QObject* sender)
{
    const std::optional<uint32_t> chosen = dialogs_->ChooseColour(lastChosenColour_);
    if (!chosen)
        return;
    lastChosenColour_ = *chosen;
    const int slot = SlotOfShape(sender);
    if (slot != NoSlot)
        store_->Labels().SetColour(slot, *chosen, EditOrigin::Editor);
}

void EditorWindow::LoadDefaultLabels(QObject*)
{
    if (!dialogs_->AskYesNo(DefaultQuestion, ApplicationTitle))
        return;
    store_->Labels().RestoreDefaults();
}

void EditorWindow::WriteLabels(QObject*)
{
    // Every label rendered as it stands; the preview ends on the last source.
    selectedSlot_ = SlotBindings.back().Slot;
    SelectAndRefresh(this);
    DeviceWork([this] {
        writeInterrupt_ = std::make_unique<WriteInterrupt>();
        writing_ = true;
        const WriteReport report = session_->Run([this](DataFlashEngine& engine) {
            return store_->Write(engine, WriteMode::Full, *this, writeInterrupt_.get());
        });
        writing_ = false;
        if (writeInterrupt_->StopWriting()) {
            // Stopped because the window closes: what the device holds, as the tool says it.
            const std::string held = report.InFlashSummary();
            std::cerr << "panelmark: write: " << report.Summary() << std::endl;
            for (const LabelInFlash what :
                 {LabelInFlash::Written, LabelInFlash::Erased, LabelInFlash::Old, LabelInFlash::Unknown})
                if (report.CountInFlash(what) > 0)
                    std::cerr << "panelmark:   " << LabelInFlashName(what) << ": " << report.SourcesHolding(what)
                              << std::endl;
            const std::string text =
                report.ok      ? std::string("The write was stopped after every label was written and verified.")
                : held.empty() ? std::string("The write was stopped before anything was erased: the device holds "
                                             "what it held.")
                               : "The write was stopped before its end: " + held + ". Write again to finish it.";
            // A stop signal waits for nobody to press OK.
            if (closingForSignal_)
                std::cerr << "panelmark: " << text << std::endl;
            else
                ShowMessage(text);
            return;
        }
        if (!report.message.empty())
            ShowMessage(report.message);
        else
            std::cerr << "panelmark: write: " << report.Summary() << std::endl;
        if (const std::string held = report.InFlashSummary(); !held.empty())
            std::cerr << "panelmark: " << held << std::endl;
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

void EditorWindow::OpenAddressDialog(QObject*)
{
    AddressDialog dialog(this);
    dialog.HidePortRow = true;
    dialog.exec();
}

void EditorWindow::Quit(QObject*)
{
    close();
}
