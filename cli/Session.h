#pragma once
#include "cli/Commands.h"
#include "flash/DeviceSession.h"
#include "platform/Message.h"

#include <iosfwd>
#include <memory>
#include <string>

// Prefix of the tool's own error lines.
inline constexpr const char* ToolName = "panelmark-cli";

// While it lives, the core's messages ("ITF_KV: ...") go to `err`, one line
// each, and are counted.
class MessagesTo
{
  public:
    explicit MessagesTo(std::ostream& err);
    ~MessagesTo();
    MessagesTo(const MessagesTo&) = delete;
    MessagesTo& operator=(const MessagesTo&) = delete;
    int Count() const { return count_; }

  private:
    MessageHandler previous_;
    int count_ = 0;
};

// Makes bare settings file names resolve in `directory`; empty keeps the
// system directory.
void UseConfigDirectory(const std::string& directory);

// One conversation with the device: the address checked before any socket
// exists, the lock that keeps the editor and other tools off port 21248, the
// link and the chip's identification.
class Session
{
  public:
    explicit Session(std::ostream& err);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ExitSuccess, or the exit code of the first failure after its message.
    int Open(const LinkOptions& options);

    KW_RBF& Engine() { return device_.Engine(); }
    ITF_KV& Link() { return device_.Link(); }
    const ChipInfo& Chip() const { return *device_.Chip(); }
    uint16_t ChipId() const { return device_.ChipId(); }
    const std::string& Address() const { return device_.Address(); }
    int Messages() const { return messages_.Count(); }

  private:
    std::ostream& err_;
    MessagesTo messages_;
    DeviceSession device_;
};
