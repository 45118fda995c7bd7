#pragma once
#include "labels/flows/WriteInterrupt.h"

#include <atomic>
#include <csignal>
#include <thread>

// SIGINT, SIGTERM and SIGHUP while a command of the tool runs, taken by a
// thread of their own (sigwait) and never by a handler, so that no system
// call of the link is cut short. Made before any other thread of the command
// (the instance lock's) so that every thread leaves the signals to it.
//
// Until the write is armed (Arm), a signal ends the tool as it always did:
// nothing has been changed. Once armed, each signal asks the write to stop
// one step further (WriteInterrupt) and says so on standard error at once;
// a third ends the tool as the signal does.
class StopSignals
{
  public:
    StopSignals();
    ~StopSignals(); // the signals as they were; those still pending are taken
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    void Arm() { armed_ = true; }
    const WriteInterrupt& Interrupt() const { return interrupt_; }
    // The first signal taken once armed: "SIGINT", "SIGTERM", "SIGHUP"; null
    // when none was.
    const char* First() const { return first_.load(); }

  private:
    void Watch();

    sigset_t signals_{};
    sigset_t before_{};
    WriteInterrupt interrupt_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> stop_{false};
    std::atomic<const char*> first_{nullptr};
    std::thread thread_;
};
