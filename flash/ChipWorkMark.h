#pragma once
#include <string>

// The mark a program leaves in the state directory while its chip commands
// on a device may leave the chip selected (a command open) or busy (an erase
// or a program running): set before the chip's first command of an opening
// or a flow, removed once the engine has nothing open and nothing running. A
// program killed in between (kill -9, a crash) leaves it, and the next
// program that opens the same device finds it: it ends the command that may
// be open and waits until the chip reads ready before anything else. Without
// the mark nothing can be left, and the opening is the start-up's sequence
// as it is. Every program keeps the mark in the one state directory, as it
// keeps the wear ledger there, and the instance lock keeps two programs from
// the device at once. A plain file, not flushed to the disk: it outlives a
// killed program, not always a crash of the whole system.
class ChipWorkMark
{
  public:
    // The mark of the device at `address`:`port` ("chip-work-ADDR.mark",
    // ADDR:PORT for a port other than 21248).
    ChipWorkMark(const std::string& address, int port);
    ~ChipWorkMark() = default;
    ChipWorkMark(const ChipWorkMark&) = delete;
    ChipWorkMark& operator=(const ChipWorkMark&) = delete;

    const std::string& Path() const { return path_; }
    // Whether a mark is there that this one did not set: another session's.
    bool Found() const;
    // Sets the mark (once; nothing when it is set). A state directory that
    // cannot take it leaves none, as without one.
    void Set();
    // Removes the mark this one set.
    void Clear();

  private:
    std::string path_;
    bool set_ = false;
};
