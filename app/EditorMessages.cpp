/*
 * Installs one handler that chooses, message by message, between a modal box and standard error.
 */
#include "app/EditorMessages.h"

#include "app/Dialogs.h"
#include "platform/Message.h"

#include <QApplication>
#include <QMessageBox>

#include <iostream>

void InstallEditorMessageHandler()
{
    SetMessageHandler([](const std::string& text) {
        if (!InteractivePlatform()) {
            std::cerr << text << std::endl;
            return;
        }
        QMessageBox box(QMessageBox::NoIcon, ApplicationTitle, QString::fromStdString(text), QMessageBox::Ok,
                        QApplication::activeWindow());
        // Blocks until the box is closed, so the code reporting the message waits.
        box.exec();
    });
}
