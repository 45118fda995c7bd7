#pragma once
#include <QIcon>
#include <QPixmap>

// The pictures of the window, drawn here rather than loaded from files.

// "Write": a downward arrow into a memory chip, 36 x 36.
QPixmap WritePicture();
// "Default": a circular arrow turning back, 36 x 36.
QPixmap DefaultPicture();
// The application icon: a white label on a black monitor strip.
QIcon ApplicationIcon();
