#include "app/Pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace
{
constexpr int PictureSize = 36;

QPixmap Blank(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}
} // namespace

QPixmap WritePicture()
{
    QPixmap pixmap = Blank(PictureSize);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The chip: a dark body with pins on both sides.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 70));
    p.drawRoundedRect(QRectF(9, 19, 18, 14), 2, 2);
    p.setBrush(QColor(170, 170, 175));
    for (int i = 0; i < 3; ++i) {
        p.drawRect(QRectF(5, 21 + i * 4, 4, 2));
        p.drawRect(QRectF(27, 21 + i * 4, 4, 2));
    }
    // The arrow coming down into it.
    p.setBrush(QColor(20, 140, 40));
    QPainterPath arrow;
    arrow.moveTo(14, 2);
    arrow.lineTo(22, 2);
    arrow.lineTo(22, 10);
    arrow.lineTo(27, 10);
    arrow.lineTo(18, 19);
    arrow.lineTo(9, 10);
    arrow.lineTo(14, 10);
    arrow.closeSubpath();
    p.drawPath(arrow);
    return pixmap;
}

QPixmap DefaultPicture()
{
    QPixmap pixmap = Blank(PictureSize);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor blue(30, 80, 170);
    p.setPen(QPen(blue, 4, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // Three quarters of a circle, open at the top left ...
    p.drawArc(QRectF(7, 7, 22, 22), 90 * 16, -270 * 16);
    // ... ending in an arrow head that points back the way it came.
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    QPainterPath head;
    head.moveTo(18, 1);
    head.lineTo(18, 13);
    head.lineTo(10, 7);
    head.closeSubpath();
    p.drawPath(head);
    return pixmap;
}

QIcon ApplicationIcon()
{
    QPixmap pixmap = Blank(32);
    QPainter p(&pixmap);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(166, 202, 240));
    p.drawRoundedRect(QRectF(0, 0, 32, 32), 5, 5);
    p.setBrush(Qt::black);
    p.drawRect(QRectF(3, 11, 26, 11));
    p.setBrush(Qt::white);
    // A short text line, as a label shows it.
    p.drawRect(QRectF(6, 14, 4, 5));
    p.drawRect(QRectF(12, 14, 6, 5));
    p.drawRect(QRectF(20, 14, 5, 5));
    return QIcon(pixmap);
}
