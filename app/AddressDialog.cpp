#include "app/AddressDialog.h"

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

AddressDialog::AddressDialog(QWidget* owner) : QDialog(owner)
{
    // The dialog as designed.
    setObjectName("addressDialog");
    setWindowTitle("IP address");
    setFont(Tahoma(11));
    setFixedSize(358, 166);

    AddressGroup = new QGroupBox(this);
    AddressGroup->setObjectName("addressGroup");
    AddressGroup->setGeometry(72, 32, 217, 65);
    AddressLabel = new QLabel("IP -", AddressGroup);
    AddressLabel->setObjectName("addressLabel");
    AddressLabel->move(6, 10);
    Octet1 = AddNumberBox(AddressGroup, "octet1", 32, 6, 41, "255");
    Octet2 = AddNumberBox(AddressGroup, "octet2", 79, 6, 41, "255");
    Octet3 = AddNumberBox(AddressGroup, "octet3", 126, 6, 41, "255");
    Octet4 = AddNumberBox(AddressGroup, "octet4", 173, 6, 41, "255");
    PortLabel = new QLabel("Port -", AddressGroup);
    PortLabel->setObjectName("portLabel");
    PortLabel->move(2, 40);
    PortBox = AddNumberBox(AddressGroup, "portBox", 32, 36, 47, "0");

    OkButton = new QPushButton("OK", this);
    OkButton->setObjectName("okButton");
    OkButton->setGeometry(135, 120, 75, 25);
    // Only a click on OK saves: Enter in a box does not press it.
    OkButton->setAutoDefault(false);
    OkButton->setDefault(false);
    connect(OkButton, &QPushButton::clicked, this, [this] { SaveAndTerminate(OkButton); });

    // The stored address, octet by octet in network order; all 255 when it
    // does not convert.
    const std::string address = ReadDeviceAddress();
    const in_addr_t value = ::inet_addr(address.c_str());
    const auto* octets = reinterpret_cast<const unsigned char*>(&value);
    QLineEdit* boxes[4] = {Octet1, Octet2, Octet3, Octet4};
    for (int i = 0; i < 4; ++i)
        boxes[i]->setText(QString::number(octets[i]));
    PortBox->setText(QString::number(ReadDevicePort()));
}

void AddressDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    ShowPortRowAsAsked(this);
}

void AddressDialog::ShowPortRowAsAsked(QObject*)
{
    if (HidePortRow) {
        PortLabel->hide();
        PortBox->hide();
    }
}

void AddressDialog::SaveAndTerminate(QObject*)
{
    // The boxes as they stand: no range check, empty boxes allowed.
    const QString address = Octet1->text() + "." + Octet2->text() + "." + Octet3->text() + "." + Octet4->text();
    int port = 0;
    if (!ParseDecimalInt(PortBox->text().toStdString(), port))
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
