// The editor window as designed: its groups built from the binding table,
// the style group, the buttons, the menu.
#include "app/About.h"
#include "app/EditorWindow.h"
#include "app/Pictures.h"
#include "app/WindowLayout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>

namespace
{
const QColor SkyBlue(166, 202, 240);
constexpr const char* FontFace = "Tahoma";
constexpr int WindowFontPixels = 11;
constexpr int StyleFontPixels = 13;
constexpr int ButtonFontPixels = 16;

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
    // Without a layout the label would keep a default size; this fits it to its text in the font
    // inherited from the parent.
    label->adjustSize();
    return label;
}

// A spin box with the range and the design value of its setting.
QSpinBox* AddSpin(QWidget* parent, const StyleSetting& setting, int x, int y, int width)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(setting.Key);
    spin->setGeometry(x, y, width, 22);
    // The range comes first: a new spin box spans 0 to 99, and setValue would clamp a default
    // outside that.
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

// Runs in the constructor before the label store exists and the faces are listed, so the style
// values set here are starting ones that LoadSettings replaces. Qt's parent chain owns the
// widgets; the members only point to them.
void EditorWindow::BuildForm()
{
    setObjectName("editorWindow");
    setWindowTitle(DesignCaption);
    setWindowIcon(ApplicationIcon());
    setFont(Tahoma(WindowFontPixels));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, SkyBlue);
    setPalette(palette);
    setAutoFillBackground(true);

    fileMenu_ = menuBar()->addMenu("File");
    fileMenu_->setObjectName("fileMenu");
    addressItem_ = fileMenu_->addAction("IP address ...");
    addressItem_->setObjectName("addressItem");
    QAction* about = fileMenu_->addAction(QString(AboutCaption) + " ...");
    about->setObjectName("aboutItem");
    connect(about, &QAction::triggered, this, [this] { ShowAboutBox(this); });
    exitItem_ = fileMenu_->addAction("Exit");
    exitItem_->setObjectName("exitItem");

    auto* client = new QWidget(this);
    client->setObjectName("ClientArea");
    client->setFixedSize(ClientWidth, ClientHeight);
    setCentralWidget(client);

    BuildLabelGroups(client);
    for (int y : SeparatorY) {
        auto* line = new QFrame(client);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        // Three pixels high, centred on y: a separator at 100 covers rows 99 to 101.
        line->setGeometry(0, y - 1, ClientWidth, 3);
    }
    BuildStyleGroup(client);

    writeButton_ = AddBitButton(client, "writeButton", "Write", WritePicture(), 387, 598);
    // Stays disabled until the constructor finds the session connected.
    writeButton_->setEnabled(false);
    defaultButton_ = AddBitButton(client, "defaultButton", "Default", DefaultPicture(), 950, 598);

    progressBar_ = new LabelProgressBar(client);
    progressBar_->setObjectName("progressBar");
    progressBar_->setGeometry(0, ClientHeight - 17, ClientWidth, 17);

    slotImage_ = new QLabel(client);
    slotImage_->setObjectName("slotImage");
    slotImage_->setGeometry(0, 0, 256, 32);
    slotImage_->hide();

    // Comes after all the controls are built: it connects through their member pointers, and the
    // texts, ticks and values set above then raise no edits.
    ConnectEvents();
    if (QScreen* screen = this->screen()) {
        // Gives the window its real size before it is shown; centring would otherwise use a
        // default one. On an available area 1920 wide starting at 0, the centre is 959, so a
        // window 1200 wide starts at 359.
        adjustSize();
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
}

void EditorWindow::BuildLabelGroups(QWidget* client)
{
    // Carried from row to row. Only neighbouring captions are compared, so rows sharing a group
    // must be adjacent in SlotBindings: captions A, A, B, A would give three groups.
    QGroupBox* group = nullptr;
    for (int row = 0; row < BoundSlotCount; ++row) {
        const SlotBinding& binding = SlotBindings[size_t(row)];
        const SourcePlace place = PlaceOf(row);
        // The four channels of an input board share their board's group.
        if (!group || row == 0 || binding.Caption != SlotBindings[size_t(row - 1)].Caption) {
            group = new QGroupBox(QString::fromUtf8(binding.Caption.data(), qsizetype(binding.Caption.size())), client);
            // A shared group takes its place from its first row; the name box and swatch are
            // positioned relative to the group's corner.
            group->setGeometry(place.Group);
        }
        groups_[size_t(row)] = group;

        auto* box = new NameEdit(group);
        box->setObjectName(QString::fromUtf8(binding.NameBoxName.data(), qsizetype(binding.NameBoxName.size())));
        box->setGeometry(place.NameBox);
        box->setText(LabelSet::DesignText);
        // The row indexes the control arrays and SlotBindings alike; the lookups between slots and
        // controls depend on that shared order.
        nameBoxes_[size_t(row)] = box;

        auto* shape = new ColourSwatch(group);
        shape->setObjectName(QString::fromUtf8(binding.ShapeName.data(), qsizetype(binding.ShapeName.size())));
        shape->setGeometry(place.Shape);
        shape->SetColour(LabelSet::DesignColour);
        shapes_[size_t(row)] = shape;
    }
}

void EditorWindow::BuildStyleGroup(QWidget* client)
{
    styleGroup_ = new QGroupBox(client);
    styleGroup_->setObjectName("StyleGroup");
    styleGroup_->setGeometry(8, 534, 373, 105);
    // Set before the labels are added, since AddLabel measures them in this font.
    styleGroup_->setFont(Tahoma(StyleFontPixels));

    AddLabel(styleGroup_, "Font -", 8, 12);
    // Left empty here: the constructor adds the faces after ConnectEvents. That raises no edit,
    // because the connected signal, activated, is sent only when the user picks an item.
    fontName_ = new QComboBox(styleGroup_);
    fontName_->setObjectName("FontName");
    fontName_->setEditable(false);
    fontName_->setGeometry(52, 8, 190, 24);

    AddLabel(styleGroup_, "Size -", 256, 12);
    fontSize_ = AddSpin(styleGroup_, StyleSettings::FontSize, 300, 9, 62);

    fontBold_ = new QCheckBox("Bold", styleGroup_);
    fontBold_->setObjectName("FontBold");
    fontBold_->setGeometry(8, 40, 60, 22);

    AddLabel(styleGroup_, "Bkgd width -", 64, 43);
    bkgdWidth_ = AddSpin(styleGroup_, StyleSettings::BkgdWidth, 152, 40, 62);

    fixedBkgdSize_ = new QCheckBox("Fixed bkgd size", styleGroup_);
    fixedBkgdSize_->setObjectName("FixedBkgdSize");
    fixedBkgdSize_->setGeometry(230, 40, 136, 22);
    // Does not yet enable or disable the width box; the constructor calls FixedWidthToggled for
    // that once the settings are loaded.
    fixedBkgdSize_->setChecked(StyleSettings::FixedBkgdSize.Default != 0);

    previewImage_ = new QLabel(styleGroup_);
    previewImage_->setObjectName("preview");
    // Pins the picture to the top left corner; by default a label centres it vertically.
    previewImage_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    previewImage_->setGeometry(8, 71, 256, 32);

    AddLabel(styleGroup_, "Adjust -", 266, 77);
    fontAdjust_ = AddSpin(styleGroup_, StyleSettings::FontAdjust, 318, 73, 48);
}
