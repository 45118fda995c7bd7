/*
 * Puts the operator's questions into modal Qt dialogs, after a platform check that declines for an
 * absent operator, and converts between packed colours and QColor.
 */
#include "app/Dialogs.h"

#include <QColorDialog>
#include <QGuiApplication>
#include <QMessageBox>

bool InteractivePlatform()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Red sits in the low byte: 0x00F0CAA6 gives red 166, green 202, blue 240. The top byte is
// ignored.
QColor ToQColor(uint32_t colour)
{
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

uint32_t FromQColor(const QColor& colour)
{
    return uint32_t(colour.red()) | uint32_t(colour.green()) << 8 | uint32_t(colour.blue()) << 16;
}

bool QtDialogs::AskYesNo(const std::string& text, const std::string& title)
{
    if (!InteractivePlatform())
        return false;
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    return box.exec() == QMessageBox::Yes;
}

std::optional<uint32_t> QtDialogs::ChooseColour(uint32_t initial)
{
    if (!InteractivePlatform())
        return std::nullopt;
    const QColor chosen = QColorDialog::getColor(ToQColor(initial), parent_);
    // Cancelling yields an invalid colour, which FromQColor would turn into black.
    if (!chosen.isValid())
        return std::nullopt;
    return FromQColor(chosen);
}
