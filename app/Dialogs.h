#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class QWidget;

// The two questions the editor window asks the operator besides its plain
// messages: the Yes/No question of "Default" and the colour dialog. The
// window asks through this interface so that tests can answer without a modal
// loop.
class Dialogs
{
  public:
    virtual ~Dialogs() = default;
    // True only when the operator answers Yes.
    virtual bool AskYesNo(const std::string& text, const std::string& title) = 0;
    // Opens the colour dialog on `initial` (0x00BBGGRR); none when cancelled.
    virtual std::optional<uint32_t> ChooseColour(uint32_t initial) = 0;
};

// Real dialogs on the screen. Where nobody can answer them (Qt's offscreen or
// minimal platform) the question counts as No and the colour dialog as
// cancelled.
class QtDialogs : public Dialogs
{
  public:
    explicit QtDialogs(QWidget* parent) : parent_(parent) {}
    bool AskYesNo(const std::string& text, const std::string& title) override;
    std::optional<uint32_t> ChooseColour(uint32_t initial) override;

  private:
    QWidget* parent_;
};

// Answers queued in advance; with the queue empty the question is No and the
// colour dialog cancelled. Records what was asked.
class ScriptedDialogs : public Dialogs
{
  public:
    bool AskYesNo(const std::string& text, const std::string& title) override
    {
        questions.push_back(title + ": " + text);
        if (answers.empty())
            return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    std::optional<uint32_t> ChooseColour(uint32_t initial) override
    {
        colourDialogOpenedWith.push_back(initial);
        if (colours.empty())
            return std::nullopt;
        const std::optional<uint32_t> pick = colours.front();
        colours.pop_front();
        return pick;
    }

    std::deque<bool> answers;
    std::deque<std::optional<uint32_t>> colours; // nullopt: cancel
    std::vector<std::string> questions;
    std::vector<uint32_t> colourDialogOpenedWith;
};

// Whether a person can answer a modal box on this Qt platform.
bool InteractivePlatform();

// 0x00BBGGRR to and from Qt's colour.
class QColor;
QColor ToQColor(uint32_t colour);
uint32_t FromQColor(const QColor& colour);
