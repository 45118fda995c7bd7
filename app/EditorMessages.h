#pragma once

// The program's name, the title of its message boxes.
inline constexpr const char* ApplicationTitle = "Panelmark";

// Routes the core's messages (ShowMessage) to a simple message box with an OK
// button. Where nobody can answer a box (Qt's offscreen or minimal platform)
// the text goes to standard error instead, so the program never waits for a
// click that cannot come.
void InstallEditorMessageHandler();
