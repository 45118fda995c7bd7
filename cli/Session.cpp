#include "cli/Session.h"

#include "link/ITF_KV.h"
#include "platform/DeviceAddress.h"
#include "platform/Profile.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ostream>

MessagesTo::MessagesTo(std::ostream& err)
{
    previous_ = SetMessageHandler([this, &err](const std::string& text) {
        ++count_;
        err << text << '\n' << std::flush;
    });
}

MessagesTo::~MessagesTo()
{
    SetMessageHandler(previous_);
}

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void UseConfigDirectory(const std::string& directory)
{
    if (!directory.empty())
        SetProfileDirectory(directory);
}

Session::Session(std::ostream& err) : err_(err), messages_(err) {}

Session::~Session() = default;

int Session::Open(const LinkOptions& options)
{
    UseConfigDirectory(options.configDir);
    if (!options.device.empty()) {
        address_ = options.device;
        if (!IsDottedIPv4(address_)) {
            err_ << ToolName << ": --device \"" << address_
                 << "\" is not a dotted IPv4 address such as 192.168.0.201\n";
            return ExitBadUsage;
        }
    } else {
        address_ = ReadDeviceAddress();
        if (!IsDottedIPv4(address_)) {
            err_ << ToolName << ": the address \"" << address_ << "\" in " << ProfilePath(DeviceAddressFile)
                 << " is not a dotted IPv4 address; give one with --device\n";
            return ExitBadUsage;
        }
    }
    if (options.port < 1 || options.port > 65535) {
        err_ << ToolName << ": --port " << options.port << " is not a UDP port\n";
        return ExitBadUsage;
    }

    // The editor and this tool both bind the link's port: one at a time.
    lock_ = std::make_unique<InstanceLock>(options.lockName);
    if (!lock_->Acquire()) {
        if (lock_->Unavailable())
            err_ << ToolName << ": cannot take the lock " << options.lockName << "\n";
        else
            err_ << ToolName << ": another Panelmark editor or panelmark-cli is running; it holds UDP port "
                 << DefaultDevicePort << "\n";
        return ExitFailure;
    }

    const int before = messages_.Count();
    link_ = std::make_unique<ITF_KV>(address_, options.port);
    if (link_->NoLink || messages_.Count() > before)
        return ExitFailure; // the socket has said why
    link_->SelectTarget(0);
    chipId_ = link_->FlashEngine->IdentifyChip(FlashChannel);
    chip_ = FindChip(chipId_);
    if (!chip_) {
        ShowMessage("ITF_KV: Chip does not identified.");
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", chipId_);
        err_ << ToolName << ": no recognised flash chip at " << address_ << " (id " << id
             << (chipId_ == 0 ? ", no answer" : "") << ")\n";
        return ExitFailure;
    }
    return ExitSuccess;
}

KW_RBF& Session::Engine()
{
    return *link_->FlashEngine;
}
