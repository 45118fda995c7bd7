#pragma once
#include "device/DataFlash.h"
#include "device/DeviceProtocol.h"
#include "device/DeviceStats.h"
#include "device/LinkFaults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The substitute interface processor on UDP: one socket and a thread of its
// own that feed every datagram to a DeviceProtocol and send its replies, with
// the faults of a real link injected on the way, and the flash image kept on
// disk, every change of the chip written into it before the device answers.
// Tests run it in-process; panelmark-device wraps it.

// The protocol's settings (with the chip's, options.chip), the link's faults,
// and the server's own.
struct DeviceOptions : ProtocolSettings, FaultSettings {
    std::string address = "127.0.0.2";
    int port = 21248;      // 0: any free port, see DeviceSimulator::Port()
    std::string imageFile; // empty: the flash lives in memory only

    // The first Start fails when a device already answers a status query
    // on the address and port (costs a quarter of a second when none does);
    // a start again takes the address back at once.
    bool refuseIfAnswered = false;

    bool verbose = false;       // one line per packet and per chip command
    bool recordPackets = false; // keep every datagram received
    // Where verbose lines go; standard output when empty.
    std::function<void(const std::string&)> log;
    // Where each protocol violation is said the moment it is counted (with
    // its details, as ViolationLog gives them); nowhere when empty.
    std::function<void(const std::string&)> violationLog;
};

class DeviceSimulator
{
  public:
    explicit DeviceSimulator(DeviceOptions options);
    ~DeviceSimulator(); // stops
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    // Loads or creates the image, binds the socket (SO_REUSEADDR, so that a
    // program bound to 0.0.0.0 on the same port can share it) and starts
    // answering on a thread of its own. Every start is a processor that
    // rebooted: no target is selected until the program selects one.
    bool Start(std::string* error = nullptr);
    // Ends the thread and saves the image whole (through a temporary file
    // and a rename, as after every quiet moment). Safe to call twice.
    void Stop();
    bool Running() const;
    int Port() const; // the bound port

    uint64_t Violations() const;
    std::vector<std::string> ViolationLog() const; // the first 100, with details
    DeviceStats Stats() const;

    uint32_t Capacity() const;
    std::vector<uint8_t> ReadFlash(uint32_t address, size_t length) const;
    // Pages written count as programmed unless they are all 0xFF.
    void WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    void FillFlash(uint8_t value);
    void FillFlash(const std::function<uint8_t(uint32_t address)>& valueAt);

    std::vector<std::vector<uint8_t>> RecordedPackets() const;
    void ClearRecordedPackets();
    // A silent device receives and answers nothing.
    void SetSilent(bool silent);
    bool SaveImage(std::string* error = nullptr);

  private:
    struct State;
    std::unique_ptr<State> s_;
};
