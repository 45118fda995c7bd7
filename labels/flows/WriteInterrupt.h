#pragma once
#include <atomic>

// An operator's request to stop a write before its end: Ctrl-C at the tool,
// the editor's window closed during a write. Asked for from another thread
// or a signal's handler (Request only touches one lock-free atomic), read by
// the write between its steps.
//
// The first request lets the step under way finish (the chip cannot be
// stopped in an erase or a program anyway: a page with its erase, a block
// erase, a block rewritten with its pages), then the write erases and
// programs nothing more, mends nothing, and reads back every page it
// touched, so that what the flash holds of each label is known. The second
// stops the reads too, at the next page: what was not read is not known.
class WriteInterrupt
{
  public:
    enum class Level : int {
        None = 0,
        StopWriting = 1, // nothing more erased or programmed; what was touched is read back
        StopAtOnce = 2,  // nothing more sent but the step under way
    };

    // One step further, up to StopAtOnce; the level reached.
    Level Request()
    {
        int level = level_.load();
        while (level < int(Level::StopAtOnce) && !level_.compare_exchange_weak(level, level + 1)) {
        }
        return static_cast<Level>(level < int(Level::StopAtOnce) ? level + 1 : level);
    }
    Level Requested() const { return static_cast<Level>(level_.load()); }
    bool StopWriting() const { return level_.load() >= int(Level::StopWriting); }
    bool StopReading() const { return level_.load() >= int(Level::StopAtOnce); }

  private:
    static_assert(std::atomic<int>::is_always_lock_free, "Request runs in a signal's handler");
    std::atomic<int> level_{0};
};
