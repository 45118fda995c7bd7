#pragma once
class QWidget;

// The caption of the About box and of its menu item.
inline constexpr const char* AboutCaption = "About Panelmark";

// Opens the About box over `parent` (the program's name, version and the Qt
// it runs on) without waiting for it; the box deletes itself when closed.
void ShowAboutBox(QWidget* parent);
