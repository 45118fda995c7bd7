#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The operator's simple message box with an OK button. The core never shows
// anything itself: it hands the text to the handler the program installed
// (a Qt message box in the editor, standard error in the tools, a recorder in
// tests). Without a handler the text goes to standard error.
using MessageHandler = std::function<void(const std::string& text)>;

void ShowMessage(const std::string& text);

// Installs `handler` and returns the one it replaces.
MessageHandler SetMessageHandler(MessageHandler handler);

// While it lives, every message goes to `handler`; then the handler it
// replaced is restored. A front end routes the messages the core still shows
// (the link's) with it.
class ScopedMessageHandler
{
  public:
    explicit ScopedMessageHandler(MessageHandler handler) : previous_(SetMessageHandler(std::move(handler))) {}
    ~ScopedMessageHandler() { SetMessageHandler(std::move(previous_)); }
    ScopedMessageHandler(const ScopedMessageHandler&) = delete;
    ScopedMessageHandler& operator=(const ScopedMessageHandler&) = delete;

  private:
    MessageHandler previous_;
};

// While it lives, every message is kept (and handed to `also`, when given)
// instead of going to the handler it replaced, which it then restores. The
// tools report messages through it; tests read them back.
class MessageRecorder
{
  public:
    explicit MessageRecorder(MessageHandler also = {});
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    const std::vector<std::string>& Messages() const { return messages_; }
    int Count() const { return static_cast<int>(messages_.size()); }
    void Clear() { messages_.clear(); }

  private:
    MessageHandler previous_;
    std::vector<std::string> messages_;
};
