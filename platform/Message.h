#pragma once
#include <functional>
#include <string>

// The operator's simple message box with an OK button. The core never shows
// anything itself: it hands the text to the handler the program installed
// (a Qt message box in the editor, standard error in the tools, a recorder in
// tests). Without a handler the text goes to standard error.
using MessageHandler = std::function<void(const std::string& text)>;

void ShowMessage(const std::string& text);

// Installs `handler` and returns the one it replaces.
MessageHandler SetMessageHandler(MessageHandler handler);
