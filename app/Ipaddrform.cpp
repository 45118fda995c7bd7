#include "app/Ipaddrform.h"

#include "platform/CodePage.h"
#include "platform/DeviceAddress.h"
#include "platform/Message.h"
#include "platform/Profile.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <arpa/inet.h>

namespace
{
QFont Tahoma(int pixels)
{
    QFont font("Tahoma");
    font.setPixelSize(pixels);
    return font;
}

QLineEdit* AddNumberBox(QWidget* parent, const char* name, int x, int y, int width, const char* text)
{
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(name);
    box->setGeometry(x, y, width, 24);
    box->setFont(Tahoma(13));
    box->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), box));
    return box;
}
} // namespace

TIPAddressForm::TIPAddressForm(QWidget* owner) : QDialog(owner)
{
    // The dialog as designed.
    setObjectName("IPAddressForm");
    setWindowTitle("IP address");
    setFont(Tahoma(11));
    setFixedSize(358, 166);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(72, 32, 217, 65);
    Label1 = new QLabel("IP -", GroupBox1);
    Label1->setObjectName("Label1");
    Label1->move(6, 10);
    Edit1 = AddNumberBox(GroupBox1, "Edit1", 32, 6, 41, "255");
    Edit2 = AddNumberBox(GroupBox1, "Edit2", 79, 6, 41, "255");
    Edit3 = AddNumberBox(GroupBox1, "Edit3", 126, 6, 41, "255");
    Edit4 = AddNumberBox(GroupBox1, "Edit4", 173, 6, 41, "255");
    Label2 = new QLabel("Port -", GroupBox1);
    Label2->setObjectName("Label2");
    Label2->move(2, 40);
    Edit5 = AddNumberBox(GroupBox1, "Edit5", 32, 36, 47, "0");

    Button1 = new QPushButton("OK", this);
    Button1->setObjectName("Button1");
    Button1->setGeometry(135, 120, 75, 25);
    // Only a click on OK saves: Enter in a box does not press it.
    Button1->setAutoDefault(false);
    Button1->setDefault(false);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });

    // The stored address, octet by octet in network order; all 255 when it
    // does not convert.
    const std::string address = ReadDeviceAddress();
    const in_addr_t value = ::inet_addr(address.c_str());
    const auto* octets = reinterpret_cast<const unsigned char*>(&value);
    QLineEdit* boxes[4] = {Edit1, Edit2, Edit3, Edit4};
    for (int i = 0; i < 4; ++i)
        boxes[i]->setText(QString::number(octets[i]));
    Edit5->setText(QString::number(ReadDevicePort()));
}

void TIPAddressForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormShow(this);
}

void TIPAddressForm::FormShow(QObject*)
{
    if (Tag == 1) {
        Label2->hide();
        Edit5->hide();
    }
}

void TIPAddressForm::Button1Click(QObject*)
{
    // The boxes as they stand: no range check, empty boxes allowed.
    const QString address = Edit1->text() + "." + Edit2->text() + "." + Edit3->text() + "." + Edit4->text();
    int port = 0;
    if (!ParseDecimalInt(Edit5->text().toStdString(), port))
        port = DefaultDevicePort;

    std::string error;
    if (!WriteProfileString(DeviceAddressFile, DeviceAddressSection, "Addr", ToAnsi(address.toStdString()), &error) ||
        !WriteProfileInt(DeviceAddressFile, DeviceAddressSection, "Port", port, &error)) {
        // Reported, and the dialog stays open: nothing more happens.
        ShowMessage(error);
        return;
    }
    ShowMessage(TerminationMessage);
    terminationRequested_ = true;
    done(QDialog::Accepted);
    // Closing the windows ends the program: the main window's destroy event
    // saves the settings, and the last window closed ends the event loop.
    QApplication::closeAllWindows();
}
