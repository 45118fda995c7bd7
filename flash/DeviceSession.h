#pragma once
#include "flash/ChipWorkMark.h"
#include "flash/DataFlashEngine.h"
#include "flash/ExchangeCounters.h"
#include "flash/FlashWear.h"
#include "link/CommandLink.h"
#include "platform/DeviceAddress.h"
#include "platform/Instance.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

class SharedDeviceSocket;
class UdpCommandLink;

// The message of a device whose flash chip was not recognised. Worded so on
// purpose: operators and their scripts know it as it is.
inline constexpr const char* ChipNotIdentifiedMessage = "ITF_KV: Chip does not identified.";

// The line the tool and the server add after it: what to check when nothing
// answered as the device at `address` (`source`: where the address came
// from, "--device" or the settings file).
std::string NoChipHint(const std::string& address, const std::string& source);

// How to open the device.
struct SessionOptions {
    std::string address;          // the device address as given
    bool strictAddress = true;    // only dotted IPv4, checked before any socket exists; false (the editor):
                                  // the text goes to the link unchanged, and anything else aims at no device
    int port = DefaultDevicePort; // both ends of the link (the device's only, on a shared socket)
    bool takeLock = true;         // the editor takes the lock in its entry point
    std::string lockName = InstanceLockName;
    bool bindRequired = true; // false (the editor): a port held by another program is shown and the link
                              // goes on from a port of the system's choosing
    // Null: the link has a socket of its own on `port`. Else the link talks
    // through its channel of this socket, which its owner made and keeps
    // beyond the session, and which holds the lock for every session on it:
    // the session then takes no lock whatever `takeLock` says.
    SharedDeviceSocket* sharedSocket = nullptr;
    WearSettings wear; // the wear ledger and the refreshes of the recognised chip
    // What the engine lets pass after an erase or a program before it asks
    // whether the chip is ready: the chip table's typical times (a test's
    // simulated chip may be quicker).
    BusyTimes typicalTimes = TypicalBusyTimes;
};

enum class SessionResult {
    Connected,       // a recognised chip answered
    BadAddress,      // not dotted IPv4; nothing was opened
    BadPort,         // not a UDP port; nothing was opened
    Locked,          // another Panelmark program holds the lock
    LockUnavailable, // the lock cannot be made at all
    NoSocket,        // no socket (the link stays, every exchange fails at once), or (bindRequired)
                     // the port is held elsewhere, or another session has the device's address and
                     // port on the shared socket (nothing was opened)
    NoChip,          // no recognised chip; the link stays open
};

// True for four decimal octets with dots, as inet_pton takes them; nothing else.
bool IsDottedIPv4(const std::string& text);

// One conversation with the device, the one way every program opens it: the
// address and port checked, the instance lock (UDP port 21248 is the link's at
// both ends, so one program at a time), the link (which selects board 0), the
// board selected once more, and the chip identified on the flash channel. A
// program with several devices opens one session for each on one
// SharedDeviceSocket (SessionOptions::sharedSocket) and holds the lock itself,
// once for all; each session is then used by one thread at a time, and the
// sessions of different devices run at once. An
// interface processor that restarted has no target selected: a program that
// talks to the device again after it went away reopens it (Reopen) before
// any chip command.
//
// The target is selected again only where a restart of the processor may
// have gone unseen; where nothing can have been missed, nothing is added:
// - the opening sends the start-up's sequence as it is (two selections, the
//   identification), and a flow right after it (the read-back, a write) its
//   own exchanges and command 131, nothing more;
// - a flow that begins after the link has heard nothing from the device for
//   UdpCommandLink::QuietLimitMs or more (a processor cannot go and come
//   back in less) puts the target in doubt: its first chip command selects
//   it again;
// - so does a silence within a flow (a request and the status query after it
//   unanswered) or an exchange that failed (the link puts it in doubt);
// - a reopening (Reopen: a device that went away, every probe of the server)
//   selects it twice, as at the start.
//
// A chip still busy or still selected is waited for, never commanded. The
// engine knows what it may have left itself (DataFlashEngine); what another
// program may have left is what the ChipWorkMark says: set for every opening
// and flow until the engine has nothing open and nothing running, it stays
// when a program is killed in the middle. An opening that finds it ends the
// command that may be open (a release, before any selection), selects the
// target twice, and reads the status until the chip is ready, within its
// longest busy time, before it identifies the chip; one that does not find it
// costs nothing on an idle chip: not one datagram more than the start-up's.
class DeviceSession
{
  public:
    DeviceSession();
    ~DeviceSession(); // the link closes first, then the lock is released
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Opens the device (a session opened before is closed first). NoChip (whose message is
    // ChipNotIdentifiedMessage, for the front end to show) keeps the link open, so a read-back still runs.
    SessionResult Open(const SessionOptions& options);
    SessionResult Result() const { return result_; }
    // The opening sequence again on the open link, for a device that went
    // away or did not answer: the link forgets what it learnt of the device,
    // what the engine may have left open is ended, the target is selected
    // twice as at the start, and the chip identified (once it is ready, when
    // it may be busy), unless the release or the second selection went
    // unacknowledged. Connected or NoChip (silently); nothing happens without
    // a link.
    SessionResult Reopen();
    // Why Open failed, as one sentence naming the address, port, lock or chip
    // id; empty when connected.
    std::string Explanation() const;

    bool Connected() const { return result_ == SessionResult::Connected; }
    // Whether the link and the engine exist: after Open returned Connected or
    // NoChip, or NoSocket for want of a socket.
    bool HasLink() const { return link_ != nullptr; }
    UdpCommandLink& Link();
    // What the link and the engine counted so far; zeros without a link.
    ExchangeCounters Counters() const;
    // From now on every exchange of the link fails at once, from any thread
    // (a stop: a flow that runs ends); nothing without a link.
    void Abandon();
    DataFlashEngine& Engine();
    uint16_t ChipId() const { return chipId_; }
    const ChipInfo* Chip() const { return FindChip(chipId_); }
    const std::string& Address() const { return options_.address; }
    // The wear of the recognised chip's flash, counted by the engine; null
    // without a recognised chip (or with WearSettings::keep false).
    FlashWear* Wear() { return wear_.get(); }
    // The chip `id` answers now (a device that came back, or another one):
    // its wear is kept from here on; another id keeps none.
    void ChipAnswered(uint16_t id);

    // Runs a flow of the labels (a read-back, a write, a read of the flash)
    // on the engine, then sends memory command 131, as after every one of
    // them; returns what the flow returns. Only with a link (HasLink). After
    // a quiet of QuietLimitMs or more the flow's first chip command selects
    // the target again (see the class); the ChipWorkMark stands while it runs.
    template <typename Flow> auto Run(Flow&& flow)
    {
        BeginFlow();
        using Result = decltype(flow(Engine()));
        if constexpr (std::is_void_v<Result>) {
            flow(Engine());
            EndFlow();
        } else {
            Result result = flow(Engine());
            EndFlow();
            return result;
        }
    }

  private:
    void Close();
    // The chip identified (and waited for first when it may be busy); the
    // result.
    SessionResult Identify();
    // The doubt after a quiet, and the mark; nothing without a link.
    void BeginFlow();
    // Memory command 131, and the mark removed when the engine is settled;
    // nothing without a link.
    void EndFlow();
    // The mark removed when nothing may be left open or running.
    void ClearMarkIfSettled();

    SessionOptions options_;
    SessionResult result_ = SessionResult::NoSocket;
    uint16_t chipId_ = 0;
    bool deviceTaken_ = false; // the shared socket has a channel to the address and port already
    bool stillBusy_ = false;   // the last identification found the chip busy beyond its longest time
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<ChipWorkMark> mark_;
    std::unique_ptr<UdpCommandLink> link_;
    std::unique_ptr<DataFlashEngine> engine_;
    std::unique_ptr<FlashWear> wear_;
};
