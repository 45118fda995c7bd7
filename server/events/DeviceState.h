#pragma once
// The device and its writes as the interface shows them: what the device
// worker publishes and the JSON views read.
#include "flash/ExchangeCounters.h"
#include "flash/FlashWear.h"
#include "labels/flows/FlowObserver.h"
#include "labels/image/FlashSurvey.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The settings of the server's budget of erases (switcher/FlashBudget.h),
// as the budget keeps to them and the device shows them.
struct FlashBudgetOptions {
    int burst = 500;       // erases a page may take at once (--flash-burst)
    double lifeYears = 10; // the life the refill rate keeps (--flash-life-years)
};

// Held: a write that the server's budget of erases put off; what it would
// have written stays pending, and is written when the budget allows.
enum class WriteState { None, Running, Done, Failed, Held };
const char* WriteStateName(WriteState state); // "none", "running", "done", "failed", "held"
const char* WriteModeName(WriteMode mode);    // "full", "changed"

// A write as the interface shows it.
struct WriteStatus {
    uint64_t id = 0; // from 1; 0 before the first write
    WriteMode mode = WriteMode::Changed;
    bool automatic = false; // started by the auto-write timer
    std::string token;      // the name of the token that asked for it; empty for the timer
    WriteState state = WriteState::None;
    std::string phase; // of the flows ("program", "verify", ...); empty before and after
    int done = 0;      // pages programmed and verified so far
    int total = 0;     // pages to program and verify
    int64_t durationMs = 0;
    std::string message; // the system's message when something failed
    std::string summary; // what the write did
    std::vector<std::string> badPages;
    std::vector<std::string> notes; // what the wear ledger said of the write, its warnings
    // Once it has ended (done or failed): the sources it brought to the
    // flash, and how many sources the flash holds as written, as before,
    // erased, or not known (by LabelInFlash).
    int labelsWritten = 0;
    std::array<int, 4> inFlash{};
    int pagePrograms = 0;
};

// The device as the interface shows it.
struct DeviceStatus {
    std::string address; // empty: none configured
    int port = 0;
    bool configured = false; // an address is set
    bool connected = false;  // a recognised chip answers
    uint16_t chipId = 0;
    std::string chipName;
    uint32_t capacity = 0; // bytes
    bool busy = false;     // a write, read or snapshot is accepted or runs, or the start-up read
    int autoWriteMs = 0;   // 0: off
    ExchangeCounters link;
    FlashState flash = FlashState::Unknown; // whether every source's label is whole in the flash
    std::string flashProblem;               // one sentence when it is not complete
    std::optional<WearFigures> wear;        // the flash's wear; none without a recognised chip
    FlashBudgetOptions budget;
    // Writes the server starts on its own wait for the budget until then.
    std::optional<std::chrono::system_clock::time_point> heldUntil;
    // Since when the device has not answered (its target selection went
    // unanswered), and the link's counters then: none while it answers, and
    // for one that answers without a recognised chip.
    std::optional<std::chrono::system_clock::time_point> silentSince;
    ExchangeCounters atSilence;
};

// "not answering at 127.0.0.2:21248 since 10:42:05 (4 writes failed)": the
// time in the server's own zone, with its date when not today; empty while
// the device answers.
std::string SilenceText(const DeviceStatus& device);

// The device's state while no address is set (itf_ip.ini holds none).
inline constexpr const char* NoDeviceConfigured = "no device configured";

// Why nothing can be done on the device at `address` (empty: none configured).
std::string NoChipAnswers(const std::string& address);
