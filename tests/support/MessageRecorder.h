#pragma once
#include "platform/Message.h"

#include <string>
#include <vector>

// Collects the message boxes shown while it lives, in order.
struct MessageRecorder {
    MessageRecorder()
    {
        previous = SetMessageHandler([this](const std::string& text) { shown.push_back(text); });
    }
    ~MessageRecorder() { SetMessageHandler(previous); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<std::string> shown;
    MessageHandler previous;
};
