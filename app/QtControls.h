#pragma once
#include <QLineEdit>
#include <QProgressBar>
#include <QWidget>

#include <cstdint>
#include <string>

// The window's own controls.

// A source's name box. Besides the text box's signals it raises `clicked` for
// a mouse press into it and `focused` when it takes the keyboard focus (by
// Tab or by a click), and it can show that its label is cut.
class NameEdit : public QLineEdit
{
    Q_OBJECT
  public:
    explicit NameEdit(QWidget* parent);

    // A red frame and a tooltip saying what is cut; an empty text clears both.
    void ShowCut(const std::string& what);
    bool CutShown() const { return !cut_.empty(); }

  signals:
    void clicked();
    void focused();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

  private:
    std::string cut_;
};

// The font colour swatch: a rounded rectangle filled with the slot's colour.
// Any mouse button pressed on it raises `pressed`.
class ColourSwatch : public QWidget
{
    Q_OBJECT
  public:
    explicit ColourSwatch(QWidget* parent);

    uint32_t Colour() const { return colour_; } // 0x00BBGGRR
    void SetColour(uint32_t colour);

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
class LabelProgressBar : public QProgressBar
{
    Q_OBJECT
  public:
    explicit LabelProgressBar(QWidget* parent);

    // A new maximum keeps the position, limited to the new range (a plain bar
    // would empty).
    void SetMax(int max);
    void SetPosition(int position);
    int Max() const { return maximum(); }
    int Position() const { return value(); }
};

// The hourglass while the device works, as the application's override cursor.
class WaitCursor
{
  public:
    ~WaitCursor();
    void Set(bool waiting);
    bool Waiting() const { return waiting_; }

  private:
    bool waiting_ = false;
};

// Lets pending paint and window work run while the window is busy, leaving
// the operator's input for later.
void PaintPendingWork();
