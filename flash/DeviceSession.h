#pragma once
#include "flash/KW_RBF.h"
#include "platform/DeviceAddress.h"
#include "platform/Instance.h"

#include <cstdint>
#include <memory>
#include <string>

class ITF_KV;

enum class LinkTiming { Calibrated, Clock };

struct SessionOptions {
    std::string address;
    bool strictAddress = true;
    int port = DefaultDevicePort;
    LinkTiming timing = LinkTiming::Clock;
    bool takeLock = true;
    std::string lockName = InstanceLockName;
};

enum class SessionResult { Connected, BadAddress, BadPort, Locked, LockUnavailable, NoSocket, NoChip };

inline constexpr const char* ChipNotIdentifiedMessage = "ITF_KV: Chip does not identified.";

class DeviceSession
{
  public:
    DeviceSession();
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    SessionResult Open(const SessionOptions& options);
    std::string Explanation() const { return explanation_; }
    bool Connected() const { return chip_ != nullptr; }
    bool HasLink() const { return link_ != nullptr; }
    ITF_KV& Link() { return *link_; }
    KW_RBF& Engine();
    uint16_t ChipId() const { return chipId_; }
    const ChipInfo* Chip() const { return chip_; }
    const std::string& Address() const { return address_; }
    void SendMemWrite();

  private:
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<ITF_KV> link_;
    const ChipInfo* chip_ = nullptr;
    uint16_t chipId_ = 0;
    std::string address_;
    std::string explanation_;
};
