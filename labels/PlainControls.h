#pragma once
#include "labels/Controls.h"
#include "labels/SlotTable.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Controls without a window, for the command-line tool and the tests.

class PlainNameBox : public NameBox {
public:
    std::function<void(PlainNameBox&)> onChange; // runs when SetText changes the text

    std::string Text() const override { return text_; }
    void SetText(const std::string& text) override
    {
        if (text == text_)
            return;
        text_ = text;
        if (onChange)
            onChange(*this);
    }
    void SetDisplayFont(const std::string& face, bool bold) override
    {
        fontFace = face;
        fontBold = bold;
    }

    std::string fontFace;
    bool fontBold = false;

private:
    std::string text_ = "Name";
};

class PlainShape : public ColourShape {
public:
    uint32_t Colour() const override { return colour_; }
    void SetColour(uint32_t colour) override { colour_ = colour; }

private:
    uint32_t colour_ = 0x00FFFFFF;
};

class PlainProgressBar : public ProgressBar {
public:
    void SetMax(int max) override
    {
        max_ = max;
        maxHistory.push_back(max);
    }
    void SetPosition(int position) override
    {
        position_ = position;
        positions.push_back(position);
        if (onChange)
            onChange(*this);
    }
    int Max() const override { return max_; }
    int Position() const override { return position_; }

    std::vector<int> maxHistory;
    std::vector<int> positions; // every position set, in order
    std::function<void(PlainProgressBar&)> onChange;

private:
    int max_ = 100;
    int position_ = 0;
};

class PlainCursor : public ScreenCursor {
public:
    void Set(CursorShape shape) override
    {
        current = shape;
        history.push_back(shape);
    }
    CursorShape current = CursorShape::Default;
    std::vector<CursorShape> history;
};

// The name boxes and colour shapes of the 99 sources without a window: one
// pair per binding row, in slot order.
struct PlainSourceControls {
    std::array<PlainNameBox, BoundSlotCount> boxes;
    std::array<PlainShape, BoundSlotCount> shapes;

    // Binds every pair to its slot, as the window binds its controls.
    void BindTo(LabelSlotTable& table)
    {
        std::array<NameBox*, BoundSlotCount> b{};
        std::array<ColourShape*, BoundSlotCount> s{};
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = &boxes[i];
            s[i] = &shapes[i];
        }
        table.BindAll(b, s);
    }

    // The box and shape of a bound slot; an unbound slot throws.
    PlainNameBox& Box(int slot) { return boxes[RowOf(slot)]; }
    PlainShape& Shape(int slot) { return shapes[RowOf(slot)]; }

    static size_t RowOf(int slot)
    {
        if (const SlotBinding* binding = BindingOfSlot(slot))
            return size_t(binding - SlotBindings.data());
        throw std::out_of_range("slot " + std::to_string(slot) + " has no source");
    }
};
