#pragma once
// What the server adds to a write as it goes: its history in the store, and
// its state as the interface shows it. Both are observers of the one write
// flow (WriteFlow), run on the device worker's thread.
#include "labels/flows/WriteFlow.h"
#include "server/events/DeviceState.h"
#include "server/events/ServerEvents.h"
#include "server/store/SwitcherStore.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class EventHub;

// Each write that was let go kept in the history (SwitcherStore::RecordWrite):
// the names and colours the flash held before against those it wrote, and
// how it ended; one whose records could not be read too, without labels. A
// write held is none. Kept before the write is said to have ended (the
// tracker after it).
class WriteHistory : public WriteObserver
{
  public:
    explicit WriteHistory(SwitcherStore*& store) : store_(store) {}
    void Starting(WriteMode mode, const ComposedLabels& labels, const FlashContents& before) override;
    void Ended(const WriteReport& report) override;

  private:
    SwitcherStore*& store_; // none: no history
    WriteRecord history_;
};

// The write as the interface shows it (GET /api/v1/write): its number, mode,
// who asked, state, phase, running count and outcome, published as a "write"
// event at every change, under its lock so that the events keep the order
// of the states. A write is accepted (a person's or a control system's: its
// state answers the request at once) or expected (an automatic one: shown
// from its first step, so that one the budget holds before anything runs is
// never shown). Any thread reads it; the worker's thread changes it.
class WriteTracker : public WriteObserver
{
  public:
    using Clock = std::chrono::steady_clock;

    // `switcher`: the name its events carry.
    explicit WriteTracker(EventHub& hub, std::string switcher = DefaultSwitcher);

    // A write accepted: shown running from now on. Its state.
    WriteStatus Accept(WriteMode mode, bool automatic, const std::string& token = "");
    // An automatic write that may be held before it begins.
    void Expect(WriteMode mode);
    WriteStatus Current() const;

    void Starting(WriteMode mode, const ComposedLabels& labels, const FlashContents& before) override;
    void Advanced(const WriteProgress& progress) override;
    void Ended(const WriteReport& report) override;

  private:
    void BeginLocked(WriteMode mode, bool automatic, const std::string& token);
    // The expected write begun, at its first step.
    void BeginExpectedLocked();
    void PublishLocked();
    WriteStatus CurrentLocked() const;

    EventHub& hub_;
    const std::string switcher_;
    mutable std::mutex mutex_; // guards what follows; taken after the worker's, before the hub's
    WriteStatus write_;
    uint64_t ids_ = 0;
    Clock::time_point start_{};
    std::optional<WriteMode> expected_;
};
