/*
 * Builds a new rich-text message box on each call and shows it without blocking, filling in the
 * program's version and that of the Qt library loaded at run time.
 */
#include "app/About.h"

#include "app/Pictures.h"
#include "platform/Version.h"

#include <QMessageBox>
#include <QString>

void ShowAboutBox(QWidget* parent)
{
    const QString text = QString("<p><b>Panelmark %1</b></p>"
                                 "<p>Labels for the multiviewer of a modular video switcher: the text and font "
                                 "colour of every source and one shared style, stored in the switcher's flash.</p>"
                                 "<p>Qt %2</p>")
                             .arg(PanelmarkVersion, qVersion());
    // Allocated on the heap because open() returns at once: a local box would vanish as this
    // function ends.
    auto* box = new QMessageBox(QMessageBox::NoIcon, AboutCaption, text, QMessageBox::Ok, parent);
    box->setObjectName("AboutBox");
    box->setTextFormat(Qt::RichText);
    box->setIconPixmap(ApplicationIcon().pixmap(32, 32));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
