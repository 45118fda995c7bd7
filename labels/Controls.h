#pragma once
#include <cstdint>
#include <string>

// The window controls that the label store works on. The editor implements
// them with Qt widgets; the tools and the tests with the plain objects of
// PlainControls.h. Text is UTF-8 throughout.

// A single-line name box of one source.
class NameBox {
public:
    virtual ~NameBox() = default;
    virtual std::string Text() const = 0;
    // A text that differs from the current one fires the box's change handler,
    // exactly as an operator's edit would; an equal text fires nothing.
    virtual void SetText(const std::string& text) = 0;
    // The box's own display font takes the label style's face and weight;
    // its size stays.
    virtual void SetDisplayFont(const std::string& face, bool bold) = 0;
};

// The font colour swatch beside a name box. Colours are 0x00BBGGRR.
class ColourShape {
public:
    virtual ~ColourShape() = default;
    virtual uint32_t Colour() const = 0;
    // Sets the colour as it stands, unchecked; fires nothing.
    virtual void SetColour(uint32_t colour) = 0;
};

// The window's progress bar.
class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual void SetMax(int max) = 0;
    virtual void SetPosition(int position) = 0;
    virtual int Max() const = 0;
    virtual int Position() const = 0;
};

// The screen cursor: the hourglass while a flow talks to the device.
enum class CursorShape : int { Default = 0, HourGlass = -11 };

class ScreenCursor {
public:
    virtual ~ScreenCursor() = default;
    virtual void Set(CursorShape shape) = 0;
};
