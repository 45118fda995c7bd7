#include "app/Unit1.h"

#include "app/EditorMessages.h"
#include "app/Ipaddrform.h"
#include "app/Pictures.h"
#include "app/WindowLayout.h"
#include "flash/DeviceSession.h"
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
constexpr uint32_t White = 0x00FFFFFF;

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

QSpinBox* AddSpin(QWidget* parent, const char* name, int x, int y, int width, int min, int max, int value)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(name);
    spin->setGeometry(x, y, width, 22);
    spin->setRange(min, max);
    spin->setValue(value);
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

    // 1. The form as designed.
    BuildForm();
    // 2. The flash image's three buffers, zero-filled.
    image_ = std::make_unique<LabelFlashImage>();
    // 3. The installed faces, sorted by name; none selected yet.
    faces_ = FontRasteriser::ListFaces();
    for (const std::string& face : faces_)
        FontName->addItem(QString::fromStdString(face));
    FontName->setCurrentIndex(-1);
    // 4. The renderer with its measuring bitmap.
    renderer_ = std::make_unique<LabelRenderer>();
    // 5. Image6: the bitmap through which the preview reads a slot.
    image6_ = QImage(LabelBitmap::Width, LabelBitmap::Height, QImage::Format_Mono);
    image6_.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    image6_.fill(0);
    // 6. Image1: the preview, black.
    image1_ = QImage(LabelBitmap::Width, 2 * LabelBitmap::Height, QImage::Format_Mono);
    image1_.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    image1_.fill(0);
    Image1->setPixmap(QPixmap::fromImage(image1_));
    // 7. The slot table, bound to the boxes and shapes.
    table_ = std::make_unique<LabelSlotTable>();
    std::array<NameBox*, BoundSlotCount> boxes{};
    std::array<ColourShape*, BoundSlotCount> shapes{};
    std::copy(NameBoxes.begin(), NameBoxes.end(), boxes.begin());
    std::copy(Shapes.begin(), Shapes.end(), shapes.begin());
    table_->BindAll(boxes, shapes);
    transfer_ = std::make_unique<LabelTransfer>(*table_, *image_, *ProgressBar1, cursor_);
    // 8. The style settings; every changed value renders all labels.
    LoadSettings();
    // 9. The width box follows the tick; all labels render.
    FixedBkgdSizeClick(this);
    // 10. The device address in the caption.
    const std::string address = ReadDeviceAddress();
    setWindowTitle(windowTitle() + QString::fromStdString(FromAnsi(address)));
    // 11-14. The link, which selects board 0, the selection once more and
    // the chip, which decides whether the window is connected.
    SessionOptions options;
    options.address = address;
    options.strictAddress = false;
    options.port = port_;
    options.timing = LinkTiming::Calibrated;
    options.takeLock = false;
    options.bindRequired = false;
    session_ = std::make_unique<DeviceSession>();
    const SessionResult result = session_->Open(options);
    if (session_->Connected()) {
        setWindowTitle(windowTitle() + ConnectedSuffix);
        BitBtn1->setEnabled(true);
    } else if (result != SessionResult::NoChip) {
        ShowMessage(ChipNotIdentifiedMessage); // no socket: no chip either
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
        box->setText("Name");
        NameBoxes[size_t(row)] = box;

        auto* shape = new ColourSwatch(group);
        shape->setObjectName(QString::fromUtf8(binding.ShapeName.data(), qsizetype(binding.ShapeName.size())));
        shape->setGeometry(place.Shape);
        shape->SetColour(White);
        Shapes[size_t(row)] = shape;
    }
}

void TForm1::BuildStyleGroup(QWidget* client)
{
    StyleGroup = new QGroupBox(client);
    StyleGroup->setObjectName("StyleGroup");
    StyleGroup->setGeometry(8, 534, 373, 105);
    StyleGroup->setFont(Tahoma(StyleFontPixels));

    AddLabel(StyleGroup, "Font -", 8, 12);
    FontName = new QComboBox(StyleGroup);
    FontName->setObjectName("FontName");
    FontName->setEditable(false);
    FontName->setGeometry(52, 8, 190, 24);

    AddLabel(StyleGroup, "Size -", 256, 12);
    FontSize = AddSpin(StyleGroup, "FontSize", 300, 9, 62, 4, 24, 8);

    FontBold = new QCheckBox("Bold", StyleGroup);
    FontBold->setObjectName("FontBold");
    FontBold->setGeometry(8, 40, 60, 22);

    AddLabel(StyleGroup, "Bkgd width -", 64, 43);
    BkgdWidth = AddSpin(StyleGroup, "BkgdWidth", 152, 40, 62, 1, 256, 256);

    FixedBkgdSize = new QCheckBox("Fixed bkgd size", StyleGroup);
    FixedBkgdSize->setObjectName("FixedBkgdSize");
    FixedBkgdSize->setGeometry(230, 40, 136, 22);
    FixedBkgdSize->setChecked(true);

    Image1 = new QLabel(StyleGroup);
    Image1->setObjectName("Image1");
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setGeometry(8, 71, 256, 32);

    AddLabel(StyleGroup, "Adjust -", 266, 77);
    FontAdjust = AddSpin(StyleGroup, "FontAdjust", 318, 73, 48, -10, 10, 0);
}

void TForm1::ConnectEvents()
{
    for (NameEdit* box : NameBoxes) {
        connect(box, &QLineEdit::textChanged, this, [this, box] { edit1Click(box); });
        connect(box, &NameEdit::clicked, this, [this, box] { edit1Click(box); });
    }
    for (ColourSwatch* shape : Shapes)
        connect(shape, &ColourSwatch::pressed, this, [this, shape] { FontColorMouseDown(shape); });
    connect(FontName, &QComboBox::activated, this, [this] { edit1Click(FontName); });
    for (QSpinBox* spin : {FontSize, FontAdjust, BkgdWidth})
        connect(spin, &QSpinBox::textChanged, this, [this, spin] { edit1Click(spin); });
    connect(FontBold, &QCheckBox::toggled, this, [this] { edit1Click(FontBold); });
    connect(FixedBkgdSize, &QCheckBox::toggled, this, [this] { FixedBkgdSizeClick(FixedBkgdSize); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(BitBtn1); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(BitBtn2); });
    connect(IPaddress1, &QAction::triggered, this, [this] { IPaddress1Click(IPaddress1); });
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(Exit1); });
}

NameEdit* TForm1::NameBoxOfSlot(int slot) const
{
    for (size_t row = 0; row < SlotBindings.size(); ++row)
        if (SlotBindings[row].Slot == slot)
            return NameBoxes[row];
    return nullptr;
}

ColourSwatch* TForm1::ShapeOfSlot(int slot) const
{
    for (size_t row = 0; row < SlotBindings.size(); ++row)
        if (SlotBindings[row].Slot == slot)
            return Shapes[row];
    return nullptr;
}

StoredSettings TForm1::ControlSettings() const
{
    StoredSettings s;
    s.FontName = FontName->currentIndex();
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

ITF_KV* TForm1::Link() const
{
    return session_ && session_->HasLink() ? &session_->Link() : nullptr;
}

void TForm1::FormCreate()
{
    DeviceWork([this] { ReadLabelSet(*transfer_, session_->Engine(), session_->Link()); });
}

void TForm1::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    transfer_.reset();
    if (image_) {
        std::vector<uint8_t>().swap(image_->BitmapBuffer);
        std::vector<uint8_t>().swap(image_->NameBuffer);
        std::vector<uint8_t>().swap(image_->ColourBuffer);
        image_.reset();
    }
    session_.reset();
    SaveSettings();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (busy_) {
        // The device work ends first; the window closes right after it.
        closeWhenIdle_ = true;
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
    if (!Link() || !transfer_)
        return;
    busy_ = true;
    work();
    busy_ = false;
    if (closeWhenIdle_) {
        closeWhenIdle_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void TForm1::edit1Click(QObject* sender)
{
    if (!table_ || !renderer_)
        return;
    renderer_->RenderAllSlots(*table_, CurrentStyle());
    ++renderPasses_;
    if (auto* box = dynamic_cast<NameEdit*>(sender)) {
        const int slot = table_->SlotOfNameBox(box);
        if (slot != NoSlot)
            table_->SelectedSlot = slot;
    }
    RefreshPreview();
}

void TForm1::RefreshPreview()
{
    // The selected slot's bitmap into Image6.
    const LabelBitmap& bitmap = (*table_)[table_->SelectedSlot].Bitmap;
    for (int r = 0; r < LabelBitmap::Height; ++r)
        std::memcpy(image6_.scanLine(r), bitmap.Row(r), LabelBitmap::RowBytes);
    // Its header gives the label's size.
    const LabelHeader header = LabelHeader::ReadFrom(image6_.constScanLine(0));
    const int w = 2 * header.HalfBkgdWidth;
    const int h = header.LastRow + 1;
    Image1->resize(w, 2 * h);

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
    Image1->setPixmap(QPixmap::fromImage(image1_));
}

void TForm1::FixedBkgdSizeClick(QObject* sender)
{
    BkgdWidth->setEnabled(FixedBkgdSize->isChecked());
    edit1Click(sender);
}

void TForm1::FontColorMouseDown(QObject* sender)
{
    const std::optional<uint32_t> chosen = dialogs_->ChooseColour(ColorDialog1Colour);
    if (!chosen)
        return;
    ColorDialog1Colour = *chosen;
    auto* shape = dynamic_cast<ColourSwatch*>(sender);
    const int slot = shape ? table_->SlotOfShape(shape) : NoSlot;
    if (slot != NoSlot)
        (*table_)[slot].Shape->SetColour(*chosen);
    edit1Click(sender);
}

void TForm1::BitBtn2Click(QObject*)
{
    if (!dialogs_->AskYesNo(DefaultQuestion, ApplicationTitle))
        return;
    for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot)
        if (ColourShape* shape = (*table_)[slot].Shape)
            shape->SetColour(White);
    // The inputs, clip players, picture-in-picture and buses first, then the
    // input boards, then the auxiliary outputs.
    const auto setDefaults = [this](int first, int last) {
        for (const SlotBinding& binding : SlotBindings)
            if (binding.Slot >= first && binding.Slot <= last)
                (*table_)[binding.Slot].NameBox->SetText(std::string(binding.DefaultText));
    };
    setDefaults(0, 127);
    setDefaults(200, 255);
    setDefaults(128, 199);
}

void TForm1::BitBtn1Click(QObject*)
{
    for (NameEdit* box : NameBoxes) // slot order
        edit1Click(box);
    DeviceWork([this] { WriteLabelSet(*transfer_, session_->Engine(), session_->Link()); });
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
