#pragma once
#include "device/DataFlash.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The substitute interface processor: answers the command protocol on one UDP
// socket, on a thread of its own, and drives an emulated DataFlash behind
// flash channel 15. Tests run it in-process; panelmark-device wraps it.

struct DeviceOptions {
    std::string address = "127.0.0.2";
    int port = 21248;      // 0: any free port, see DeviceSimulator::Port()
    std::string imageFile; // empty: the flash lives in memory only

    // The chip.
    ChipModel chip = ChipModel::AT45DB321;
    uint8_t unknownId[2]{0x1F, 0x25};
    bool pageMode528 = false;
    int densityOverride = -1;
    uint8_t extraStatusBits = 0;
    unsigned eraseBusyMs = 45;
    unsigned programBusyMs = 3;
    int flashChannel = 15; // the channel whose chip select reaches the chip

    // What the device reports in bits 4-5 of its acknowledgements; in mode 0
    // read replies carry the padding bytes.
    unsigned replyMode = 0;

    // Fault injection, reproducible by seed: every received datagram draws
    // the same three numbers whatever happens to it.
    uint64_t seed = 1;
    double dropRequest = 0; // probability that a datagram is not received
    double dropReply = 0;   // probability that a reply is not sent
    unsigned replyDelayMs = 0;
    double delayReply = 1; // probability that a reply waits replyDelayMs

    // Faults for tests. Blocks are block numbers, pages are page addresses.
    std::set<int> stuckEraseBlocks;       // the chip stays busy after erasing one
    std::set<uint32_t> stuckProgramPages; // the chip stays busy after programming one
    std::set<uint32_t> silentReadPages;   // no reply to page-read data of these pages

    bool verbose = false;       // one line per packet and per chip command
    bool recordPackets = false; // keep every datagram received
    // Where verbose lines go; standard output when empty.
    std::function<void(const std::string&)> log;
};

struct DeviceStats {
    uint64_t datagrams = 0; // received, before fault injection
    uint64_t writes = 0;
    uint64_t reads = 0;
    uint64_t statusQueries = 0;
    uint64_t malformed = 0;
    uint64_t acks = 0;
    uint64_t readReplies = 0;
    uint64_t statusReplies = 0;
    uint64_t repeated = 0; // identical request answered again without executing it
    uint64_t droppedRequests = 0;
    uint64_t droppedReplies = 0;
    uint64_t delayedReplies = 0;
    uint64_t silencedReplies = 0;
    uint64_t targetSelections = 0;
    uint64_t chipCommands = 0;
    std::map<uint8_t, uint64_t> opcodes;
    uint64_t erases = 0;
    uint64_t programs = 0;
    uint64_t pageReads = 0;
    uint64_t violations = 0;
    std::array<uint64_t, ViolationKinds> violationsByKind{};
    uint8_t lastSequence = 0;
    uint8_t targetId = 0;
    uint8_t targetValue = 0;
    uint64_t imageSaves = 0;
};

// Multi-line summary: counts, opcodes, violations.
std::string FormatStats(const DeviceStats& stats);

class DeviceSimulator
{
  public:
    explicit DeviceSimulator(DeviceOptions options);
    ~DeviceSimulator(); // stops
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    // Loads or creates the image, binds the socket (SO_REUSEADDR) and starts
    // answering on a thread of its own.
    bool Start(std::string* error = nullptr);
    // Ends the thread and saves the image. Safe to call twice.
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
