#pragma once
#include "cli/Commands.h"
#include "flash/KW_RBF.h"
#include "platform/Instance.h"
#include "platform/Message.h"

#include <iosfwd>
#include <memory>
#include <string>

class ITF_KV;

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

// Four decimal octets with dots, as inet_pton takes them; nothing else.
bool IsDottedIPv4(const std::string& text);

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

    KW_RBF& Engine();
    const ChipInfo& Chip() const { return *chip_; }
    uint16_t ChipId() const { return chipId_; }
    const std::string& Address() const { return address_; }
    int Messages() const { return messages_.Count(); }

  private:
    std::ostream& err_;
    MessagesTo messages_;
    std::unique_ptr<InstanceLock> lock_; // released after the link has closed
    std::unique_ptr<ITF_KV> link_;
    const ChipInfo* chip_ = nullptr;
    uint16_t chipId_ = 0;
    std::string address_;
};
