#pragma once
#include "labels/Controls.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QWidget>

#include <functional>

// The label store's controls as Qt widgets.

// A source's name box. Its change handler runs for every change of its text,
// the operator's and the program's alike, and for a mouse click into it.
class NameEdit : public QLineEdit, public NameBox
{
    Q_OBJECT
  public:
    explicit NameEdit(QWidget* parent);

    std::string Text() const override;
    void SetText(const std::string& text) override;
    void SetDisplayFont(const std::string& face, bool bold) override;

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The font colour swatch: a rounded rectangle filled with the slot's colour.
// Any mouse button pressed on it raises `pressed`.
class ColourSwatch : public QWidget, public ColourShape
{
    Q_OBJECT
  public:
    explicit ColourSwatch(QWidget* parent);

    uint32_t Colour() const override { return colour_; }
    void SetColour(uint32_t colour) override;

  signals:
    void pressed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    uint32_t colour_ = 0x00FFFFFF;
};

// The write's progress bar. The window is busy with the device while it
// moves, so every new position is painted at once, and pending paint work of
// the window is done with it; the operator's input waits.
class LabelProgressBar : public QProgressBar, public ProgressBar
{
    Q_OBJECT
  public:
    explicit LabelProgressBar(QWidget* parent);

    void SetMax(int max) override;
    void SetPosition(int position) override;
    int Max() const override { return maximum(); }
    int Position() const override { return value(); }
};

// The hourglass while the device works, as the application's override cursor.
class WaitCursor : public ScreenCursor
{
  public:
    ~WaitCursor() override;
    void Set(CursorShape shape) override;
    bool Waiting() const { return waiting_; }

  private:
    bool waiting_ = false;
};

// Lets pending paint and window work run while the window is busy, leaving
// the operator's input for later.
void PaintPendingWork();

// A spin box takes a stored text: a number is clamped into the box's range;
// anything else gives `fallback`. Changing the value fires the box's change
// signals, an equal value nothing.
void SetSpinText(QSpinBox* box, const std::string& text, int fallback);
