/*
 * Turns mouse presses and focus changes on the window's controls into signals, and keeps the
 * display current during long work. The base text box handles an event before its signal goes out,
 * so listeners see the box already updated. Progress steps and cursor changes end in
 * PaintPendingWork, which runs the event loop briefly from inside the caller.
 */
#include "app/QtControls.h"

#include "app/Dialogs.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

NameEdit::NameEdit(QWidget* parent) : QLineEdit(parent) {}

void NameEdit::ShowCut(const std::string& what)
{
    if (what == cut_)
        return;
    cut_ = what;
    setStyleSheet(cut_.empty() ? QString() : QStringLiteral("QLineEdit { border: 2px solid #E02020; }"));
    setToolTip(QString::fromStdString(cut_));
}

void NameEdit::mousePressEvent(QMouseEvent* event)
{
    QLineEdit::mousePressEvent(event);
    emit clicked();
}

void NameEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    emit focused();
}

ColourSwatch::ColourSwatch(QWidget* parent) : QWidget(parent) {}

void ColourSwatch::SetColour(uint32_t colour)
{
    colour_ = colour;
    update();
}

// A frame on a grey mat around the fill: a white swatch reads as the colour
// white, not as an empty check box.
void ColourSwatch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x5A, 0x66, 0x75), 1));
    painter.setBrush(QColor(0xC8, 0xCE, 0xD6));
    painter.drawRoundedRect(QRectF(0.5, 0.5, width() - 1.0, height() - 1.0), 3, 3);
    painter.setPen(QPen(QColor(0x1B, 0x24, 0x30), 1));
    painter.setBrush(ToQColor(colour_));
    // On a 15 x 15 swatch the one-pixel frame covers pixels 3 and 11, leaving 7 x 7 of pure
    // colour.
    const qreal inset = 3.5;
    painter.drawRect(QRectF(inset, inset, width() - 2 * inset, height() - 2 * inset));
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
    // With position 80, a max of 50 gives 50 and a max of 200 keeps 80; std::clamp needs an upper
    // bound of at least 0.
    setValue(std::clamp(position, 0, std::max(max, 0)));
}

void LabelProgressBar::SetPosition(int position)
{
    // Qt ignores a value outside the range, so SetMax comes first.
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

void WaitCursor::Set(bool wait)
{
    // Override cursors stack: a second push would outlast the single restore.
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
    // Timers and socket notifiers still fire here, so handlers can run before the caller resumes.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
