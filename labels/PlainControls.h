#pragma once
#include "labels/Controls.h"

#include <functional>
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
