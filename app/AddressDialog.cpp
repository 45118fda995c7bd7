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

    addressGroup_ = new QGroupBox(this);
    addressGroup_->setObjectName("addressGroup");
    addressGroup_->setGeometry(72, 32, 217, 65);
    addressLabel_ = new QLabel("IP -", addressGroup_);
    addressLabel_->setObjectName("addressLabel");
    addressLabel_->move(6, 10);
    octet1_ = AddNumberBox(addressGroup_, "octet1", 32, 6, 41, "255");
    octet2_ = AddNumberBox(addressGroup_, "octet2", 79, 6, 41, "255");
    octet3_ = AddNumberBox(addressGroup_, "octet3", 126, 6, 41, "255");
    octet4_ = AddNumberBox(addressGroup_, "octet4", 173, 6, 41, "255");
    portLabel_ = new QLabel("Port -", addressGroup_);
    portLabel_->setObjectName("portLabel");
    portLabel_->move(2, 40);
    portBox_ = AddNumberBox(addressGroup_, "portBox", 32, 36, 47, "0");

    okButton_ = new QPushButton("OK", this);
    okButton_->setObjectName("okButton");
    okButton_->setGeometry(135, 120, 75, 25);
    // Only a click on OK saves: Enter in a box does not press it.
    okButton_->setAutoDefault(false);
    okButton_->setDefault(false);
    connect(okButton_, &QPushButton::clicked, this, [this] { SaveAndTerminate(okButton_); });

    // The stored address, octet by octet in network order; all 255 when it
    // does not convert.
    const std::string address = ReadDeviceAddress();
    const in_addr_t value = ::inet_addr(address.c_str());
    const auto* octets = reinterpret_cast<const unsigned char*>(&value);
    QLineEdit* boxes[4] = {octet1_, octet2_, octet3_, octet4_};
    for (int i = 0; i < 4; ++i)
        boxes[i]->setText(QString::number(octets[i]));
    portBox_->setText(QString::number(ReadDevicePort()));
}

void AddressDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    ShowPortRowAsAsked(this);
}

void AddressDialog::ShowPortRowAsAsked(QObject*)
{
    if (HidePortRow) {
        portLabel_->hide();
        portBox_->hide();
    }
}

void AddressDialog::SaveAndTerminate(QObject*)
{
    // The boxes as they stand: no range check, empty boxes allowed.
    const QString address = octet1_->text() + "." + octet2_->text() + "." + octet3_->text() + "." + octet4_->text();
    int port = 0;
    if (!ParseDecimalInt(portBox_->text().toStdString(), port))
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
