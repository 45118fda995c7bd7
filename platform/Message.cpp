/*
 * Passes each message to one process-wide handler, or to standard error when none is set.
 * Recorders stack by saving the handler they replace, so they must end in reverse order of
 * creation.
 */
#include "platform/Message.h"

#include <cstdio>
#include <utility>

namespace
{
MessageHandler& CurrentHandler()
{
    static MessageHandler handler;
    return handler;
}
} // namespace

void ShowMessage(const std::string& text)
{
    if (auto& handler = CurrentHandler())
        handler(text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

MessageHandler SetMessageHandler(MessageHandler handler)
{
    return std::exchange(CurrentHandler(), std::move(handler));
}

MessageRecorder::MessageRecorder(MessageHandler also)
{
    // The handler captures `this`, so it must not outlive the recorder.
    previous_ = SetMessageHandler([this, also = std::move(also)](const std::string& text) {
        messages_.push_back(text);
        if (also)
            also(text);
    });
}

MessageRecorder::~MessageRecorder()
{
    SetMessageHandler(std::move(previous_));
}
