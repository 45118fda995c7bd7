#pragma once
#include "device/DataFlash.h"
#include "device/DeviceStats.h"
#include "link/Protocol.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

// The interface processor's side of the command protocol, without a socket:
// one datagram in, the datagrams to send back out, and the emulated DataFlash
// behind flash channel 15 driven on the way. It holds what the device keeps
// between datagrams (the target selection, the open chip command, the last
// sequence number, the reply mode) and counts what it sees; it knows no
// sockets, threads, clocks or random draws. DeviceSimulator puts it on UDP.
//
// Like an interface processor, it passes register blocks and bit-serial data
// (commands 128, 129 and 150) on only once a target is selected: before that
// they are acknowledged or answered with zero bits, reach no chip, and count
// as the violation CommandWithoutTarget; all but a release, which opens
// nothing and has nothing to end (every start leaves the chip deselected).
// A target selection while a chip command is open (the chip selected, in the
// middle of it) is the violation SelectionWhileSelected.

struct ProtocolSettings {
    ChipSettings chip;
    int flashChannel = 15; // the channel whose chip select reaches the chip

    // What the device reports in bits 4-5 of its acknowledgements; in mode 0
    // read replies carry the padding bytes.
    unsigned replyMode = 0;

    // A real interface processor executes every request it receives: a read
    // request sent again clocks the next bits out of the chip. With the
    // cache, a request identical to the one before it is answered again from
    // memory without being executed.
    bool repeatCache = false;

    // Page addresses whose page-read data gets no reply (a fault for tests).
    std::set<uint32_t> silentReadPages;

    // Chip commands lost on their way in (a fault for tests): the register
    // block that opens `opcode` at `address` is neither executed nor
    // acknowledged, as if it never came, at its `times` arrivals after the
    // first `after`. A request sent again arrives again.
    struct LostCommand {
        uint8_t opcode = 0;
        uint32_t address = 0;
        unsigned after = 0;
        unsigned times = 1;
    };
    std::vector<LostCommand> lostCommands;
};

class DeviceProtocol
{
  public:
    using Datagram = std::vector<uint8_t>;
    using LogFn = std::function<void(const std::string&)>;

    explicit DeviceProtocol(ProtocolSettings settings);
    DeviceProtocol(const DeviceProtocol&) = delete;
    DeviceProtocol& operator=(const DeviceProtocol&) = delete;

    // One line per packet and per chip command; none when empty.
    void SetLog(LogFn log);
    // Each violation as it is counted (its kind and details); none when empty.
    void SetViolationLog(LogFn log) { violationLogFn_ = std::move(log); }

    // One received datagram of `size` bytes; the replies to it, in order
    // (none or one).
    std::vector<Datagram> Handle(const uint8_t* data, size_t size);
    std::vector<Datagram> Handle(const Datagram& datagram) { return Handle(datagram.data(), datagram.size()); }

    // Ends an open chip command as a release would (a pending erase or
    // program starts), as when the device stops.
    void EndChipCommand();
    // Starts again as an interface processor that rebooted: no target
    // selected, no chip command open, no request remembered. The flash keeps
    // what it holds and the counters go on.
    void Restart();
    bool TargetSelected() const { return targetSelected_; }

    const ProtocolSettings& Settings() const { return settings_; }
    DataFlash& Chip() { return chip_; }
    const DataFlash& Chip() const { return chip_; }
    const ProtocolCounters& Counters() const { return counters_; }
    const std::vector<std::string>& ViolationLog() const { return violationLog_; } // the first 100

  private:
    // Whether a log is set: its lines are built only then.
    bool Logging() const { return static_cast<bool>(log_); }
    void Log(const std::string& line) const
    {
        if (log_)
            log_(line);
    }
    void Record(Violation v, const std::string& what);
    void Malformed(const uint8_t* data, size_t size, const char* why);
    std::vector<Datagram> HandleStatusQuery(const PacketHeader& h, const uint8_t* data, size_t size);
    bool HandleWrite(const PacketHeader& h, const uint8_t* data, size_t size, Datagram& reply);
    bool HandleRead(const PacketHeader& h, Datagram& reply, bool& silenced);
    void HandleRegisterBlock(const uint8_t* payload);
    // Whether the write is a register block that settings_.lostCommands loses.
    bool LoseCommand(const PacketHeader& h, const uint8_t* payload, size_t size);
    // A register block or bit-serial data while no target is selected.
    void RefuseWithoutTarget(const std::string& what);

    ProtocolSettings settings_;
    DataFlash chip_;
    ProtocolCounters counters_;
    std::vector<std::string> violationLog_;
    LogFn log_;
    LogFn violationLogFn_;
    std::vector<unsigned> lostCommandArrivals_; // per entry of settings_.lostCommands

    bool targetSelected_ = false; // a target selection came since the start
    int openChannel_ = -1;        // channel of the open chip command, -1 when none is open

    // With the repeat cache: the last write or read request and what it was
    // answered, for a request that comes again because its reply went missing.
    Datagram lastRequest_;
    Datagram lastReply_;
    bool lastReplySilenced_ = false;
};
