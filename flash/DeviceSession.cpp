#include "flash/DeviceSession.h"

#include "link/DeviceSocket.h"
#include "link/SharedDeviceSocket.h"
#include "link/UdpCommandLink.h"
#include "platform/Message.h"

#include <arpa/inet.h>
#include <utility>

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

namespace
{
// Whether the link's socket would get its port: a socket bound as the link
// binds it, and closed again before it sends anything. A port that is taken
// is shown as the link shows it.
bool PortFree(const std::string& address, int port)
{
    const DeviceSocket probe(address, port);
    return probe.Handle == -1 || probe.Bound;
}
} // namespace

DeviceSession::DeviceSession() = default;

DeviceSession::~DeviceSession()
{
    Close();
}

void DeviceSession::Close()
{
    if (engine_)
        engine_->SetWear(nullptr);
    ClearMarkIfSettled(); // else it stays for the next program to find
    wear_.reset();
    engine_.reset();
    link_.reset();
    mark_.reset();
    lock_.reset();
    chipId_ = 0;
    deviceTaken_ = false;
    stillBusy_ = false;
}

void DeviceSession::ClearMarkIfSettled()
{
    if (mark_ && engine_ && engine_->Settled())
        mark_->Clear();
}

SessionResult DeviceSession::Open(const SessionOptions& options)
{
    Close();
    options_ = options;
    if (options.strictAddress && !IsDottedIPv4(options.address))
        return result_ = SessionResult::BadAddress;
    if (options.port < 1 || options.port > 65535)
        return result_ = SessionResult::BadPort;
    if (options.takeLock && !options.sharedSocket) {
        lock_ = std::make_unique<InstanceLock>(options.lockName);
        if (!lock_->Acquire()) {
            const bool unavailable = lock_->Unavailable();
            lock_.reset();
            return result_ = unavailable ? SessionResult::LockUnavailable : SessionResult::Locked;
        }
    }

    // A program killed in the middle of its chip commands left the mark: the
    // chip may be selected (a selection must not come in the middle of its
    // command) and busy (it must not be commanded).
    auto mark = std::make_unique<ChipWorkMark>(options.address, options.port);
    const bool leftUnfinished = mark->Found();
    const UdpCommandLink::Opening opening =
        leftUnfinished ? UdpCommandLink::Opening::SendsNothing : UdpCommandLink::Opening::SelectsTarget;
    if (options.sharedSocket) {
        if (options.bindRequired && options.sharedSocket->IsOpen() && !options.sharedSocket->Bound())
            return result_ = SessionResult::NoSocket; // as below
        auto channel = options.sharedSocket->OpenChannel(options.address, options.port);
        if (!channel) {
            // Its replies could go to one of the two only.
            deviceTaken_ = true;
            return result_ = SessionResult::NoSocket;
        }
        link_ = std::make_unique<UdpCommandLink>(std::move(channel), opening);
    } else {
        if (options.bindRequired && !PortFree(options.address, options.port)) {
            // The replies would go to whichever program holds the port.
            lock_.reset();
            return result_ = SessionResult::NoSocket;
        }
        link_ = std::make_unique<UdpCommandLink>(options.address, options.port, opening);
    }
    mark_ = std::move(mark);
    engine_ = std::make_unique<DataFlashEngine>(*link_);
    engine_->SetTypicalTimes(options.typicalTimes);
    if (!link_->IsOpen())
        return result_ = SessionResult::NoSocket; // the link stays: every exchange fails at once
    mark_->Set();
    if (leftUnfinished) {
        engine_->TakeOverFromAnother();
        if (!engine_->EndOpenCommand())
            return result_ = SessionResult::NoChip; // nothing more while the command may stand
        link_->SelectTarget();                      // the link's own, as it would have sent it
    }
    link_->SelectTarget();
    return Identify();
}

SessionResult DeviceSession::Identify()
{
    // The identification waits first for a chip that may be busy.
    ChipAnswered(engine_->IdentifyChip(FlashChannel)); // the same chip keeps its wear
    stillBusy_ = engine_->MayBeBusy();
    ClearMarkIfSettled();
    return result_ = Chip() ? SessionResult::Connected : SessionResult::NoChip;
}

SessionResult DeviceSession::Reopen()
{
    if (!link_ || !link_->IsOpen())
        return result_;
    link_->ForgetDevice();
    mark_->Set();
    chipId_ = 0;
    // What this session may have left open ends first: a selection must not
    // come in its middle (a restarted device takes the release as nothing).
    if (!engine_->EndOpenCommand())
        return result_ = SessionResult::NoChip;
    link_->SelectTarget(); // as the link's construction does
    // And the start once more. Unacknowledged, it may have reached nobody: a
    // device that starts meanwhile would get the chip's commands without a
    // target, so none is sent.
    if (link_->SelectTarget() != 1)
        return result_ = SessionResult::NoChip;
    return Identify();
}

void DeviceSession::ChipAnswered(uint16_t id)
{
    if (!engine_ || (wear_ && id == chipId_))
        return;
    chipId_ = id;
    engine_->SetWear(nullptr);
    wear_.reset();
    if (const ChipInfo* chip = Chip(); chip && options_.wear.keep) {
        wear_ = std::make_unique<FlashWear>(options_.address, options_.port, *chip, options_.wear);
        engine_->SetWear(wear_.get());
    }
}

std::string NoChipHint(const std::string& address, const std::string& source)
{
    return "hint: nothing answered as the device at " + address + " (" + source +
           "): check the address (Addr in itf_ip.ini, or --device), the cabling, and that the switcher is on";
}

std::string DeviceSession::Explanation() const
{
    const std::string port = std::to_string(options_.port);
    switch (result_) {
    case SessionResult::Connected: return "";
    case SessionResult::BadAddress:
        return "\"" + options_.address + "\" is not a dotted IPv4 address such as 192.168.0.201";
    case SessionResult::BadPort: return "port " + port + " is not a UDP port";
    case SessionResult::Locked:
        return "another Panelmark program (the editor, panelmark-cli or panelmark-server) is running; it holds the "
               "lock " +
               options_.lockName + ", so this one cannot use UDP port " + port;
    case SessionResult::LockUnavailable: return "cannot take the lock " + options_.lockName;
    case SessionResult::NoSocket:
        if (deviceTaken_)
            return "another device of this program is at " + options_.address + " port " + port +
                   " already, so its replies cannot be told apart";
        if (!link_) { // refused before the link was made
            const int local = options_.sharedSocket ? options_.sharedSocket->Port() : options_.port;
            return "UDP port " + std::to_string(local) + " is held by another program, so the replies of " +
                   options_.address + " cannot reach this one";
        }
        return "no UDP socket could be made for " + options_.address + " port " + port;
    case SessionResult::NoChip:
        if (stillBusy_)
            return "the flash chip at " + options_.address + " stays busy (not ready within " +
                   std::to_string(ReadyLimitMs) + " ms), so it was not identified";
        return "no recognised flash chip at " + options_.address + " (id " + ChipIdText(chipId_) +
               (chipId_ == 0 ? ", no answer" : "") + ")";
    }
    return "";
}

UdpCommandLink& DeviceSession::Link()
{
    return *link_;
}

ExchangeCounters DeviceSession::Counters() const
{
    ExchangeCounters counters;
    if (link_ == nullptr)
        return counters;
    static_cast<LinkCounters&>(counters) = link_->Counters();
    if (engine_ != nullptr)
        counters.restartedReads = engine_->RestartedOperations;
    return counters;
}

void DeviceSession::Abandon()
{
    if (link_ != nullptr)
        link_->Abandon();
}

DataFlashEngine& DeviceSession::Engine()
{
    return *engine_;
}

void DeviceSession::BeginFlow()
{
    if (!link_)
        return;
    if (link_->QuietMs() >= UdpCommandLink::QuietLimitMs)
        link_->PutTargetInDoubt(); // the first chip command selects it again
    mark_->Set();
}

void DeviceSession::EndFlow()
{
    if (!link_)
        return;
    // With the target in doubt the link selects it before command 131: what
    // the flow may have left open ends first, and while it may stand nothing
    // is sent.
    if (!link_->TargetInDoubt() || engine_->EndOpenCommand())
        link_->SendMemWrite();
    ClearMarkIfSettled();
}
