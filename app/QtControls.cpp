#include "app/QtControls.h"

#include "app/Dialogs.h"
#include "platform/Profile.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

NameEdit::NameEdit(QWidget* parent) : QLineEdit(parent) {}

std::string NameEdit::Text() const
{
    return text().toStdString();
}

void NameEdit::SetText(const std::string& text)
{
    const QString value = QString::fromStdString(text);
    if (value != QLineEdit::text())
        setText(value); // textChanged runs the change handler
}

void NameEdit::SetDisplayFont(const std::string& face, bool bold)
{
    const QString family = QString::fromStdString(face);
    QFont f = font();
    if (f.family() == family && f.bold() == bold)
        return;
    f.setFamily(family);
    f.setBold(bold);
    setFont(f);
}

void NameEdit::mousePressEvent(QMouseEvent* event)
{
    QLineEdit::mousePressEvent(event);
    emit clicked();
}

ColourSwatch::ColourSwatch(QWidget* parent) : QWidget(parent) {}

void ColourSwatch::SetColour(uint32_t colour)
{
    colour_ = colour;
    update();
}

void ColourSwatch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(ToQColor(colour_));
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1.0, height() - 1.0), 3, 3);
}

void ColourSwatch::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    emit pressed();
}

LabelProgressBar::LabelProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
}

void LabelProgressBar::SetMax(int max)
{
    // The position stays, limited to the new range (a Qt bar would empty).
    const int position = value();
    setRange(0, max);
    setValue(std::clamp(position, 0, std::max(max, 0)));
}

void LabelProgressBar::SetPosition(int position)
{
    setValue(position);
    if (isVisible())
        repaint();
    PaintPendingWork();
}

WaitCursor::~WaitCursor()
{
    if (waiting_)
        QApplication::restoreOverrideCursor();
}

void WaitCursor::Set(CursorShape shape)
{
    const bool wait = shape == CursorShape::HourGlass;
    if (wait == waiting_)
        return;
    waiting_ = wait;
    if (wait)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
    PaintPendingWork();
}

void PaintPendingWork()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void SetSpinText(QSpinBox* box, const std::string& text, int fallback)
{
    int value = 0;
    if (!ParseDecimalInt(text, value))
        value = fallback;
    box->setValue(std::clamp(value, box->minimum(), box->maximum()));
}
