#include "flash/DeviceSession.h"

#include "link/ITF_KV.h"
#include "platform/Message.h"

#include <arpa/inet.h>
#include <cstdio>

DeviceSession::DeviceSession() = default;

DeviceSession::~DeviceSession()
{
    link_.reset();
    lock_.reset();
}

SessionResult DeviceSession::Open(const SessionOptions& options)
{
    address_ = options.address;
    in_addr parsed{};
    if (options.strictAddress && ::inet_pton(AF_INET, address_.c_str(), &parsed) != 1) {
        explanation_ = "\"" + address_ + "\" is not a dotted IPv4 address such as 192.168.0.201";
        return SessionResult::BadAddress;
    }
    if (options.port < 1 || options.port > 65535) {
        explanation_ = "port " + std::to_string(options.port) + " is not a UDP port";
        return SessionResult::BadPort;
    }
    if (options.takeLock) {
        lock_ = std::make_unique<InstanceLock>(options.lockName);
        if (!lock_->Acquire()) {
            const bool unavailable = lock_->Unavailable();
            explanation_ = unavailable ? "cannot take the lock " + options.lockName
                                       : "another Panelmark program (the editor, panelmark-cli or panelmark-server) "
                                         "is running; it holds UDP port " +
                                             std::to_string(DefaultDevicePort);
            lock_.reset();
            return unavailable ? SessionResult::LockUnavailable : SessionResult::Locked;
        }
    }
    link_ = std::make_unique<ITF_KV>(address_, options.port);
    if (link_->NoLink) {
        explanation_ = "no socket could be made for the link";
        return SessionResult::NoSocket;
    }
    link_->SelectTarget(0);
    chipId_ = link_->FlashEngine->IdentifyChip(FlashChannel);
    chip_ = FindChip(chipId_);
    if (!chip_) {
        ShowMessage(ChipNotIdentifiedMessage);
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", chipId_);
        explanation_ =
            "no recognised flash chip at " + address_ + " (id " + id + (chipId_ == 0 ? ", no answer" : "") + ")";
        return SessionResult::NoChip;
    }
    return SessionResult::Connected;
}

KW_RBF& DeviceSession::Engine()
{
    return *link_->FlashEngine;
}

void DeviceSession::SendMemWrite()
{
    ::SendMemWrite();
}
