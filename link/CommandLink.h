#pragma once
#include <cstdint>

// What the flash engine and the memory command need from a device link: the
// two exchanges, the selected target board and whether it may have been lost,
// whether the last read can be trusted to answer its one request, and the
// link's pause. Results: 1 success, 0 failure.
class CommandLink
{
  public:
    virtual ~CommandLink() = default;

    // Sends `command` with the parameter block `params` (8 bytes or null) and
    // `length` payload bytes; 1 once the device has taken it. While the target
    // is in doubt, the target is selected first, and nothing is sent when that
    // selection goes unacknowledged.
    virtual int WriteCommand(int command, const uint8_t* params, const uint8_t* payload, unsigned length) = 0;
    // The same without the selection first: for what must reach the device
    // before a selection (the end of a chip command it may hold open, which a
    // selection must not come in the middle of).
    virtual int WriteAsItIs(int command, const uint8_t* params, const uint8_t* payload, unsigned length) = 0;
    // True when the last write failed without having reached the device: it
    // was not sent, or the device said to the status query that it did not
    // have it.
    virtual bool LastWriteMissed() const = 0;
    // Asks for `length` data bytes of `command` and copies them into `out`;
    // `out` is untouched on failure.
    virtual int ReadCommand(int command, uint8_t* out, int length) = 0;
    // True when the last read's request went out more than once, or a second
    // reply to it has come since: the data taken may then not be what the
    // device clocked for the one request.
    virtual bool LastReadRepeated() const = 0;

    virtual uint8_t TargetId() const = 0;    // id of the selected board
    virtual uint8_t TargetValue() const = 0; // the value that goes with it
    // Whether the device may have restarted (and lost its target) since the
    // target was last selected; SelectTarget, acknowledged, ends the doubt.
    virtual bool TargetInDoubt() const = 0;
    virtual int SelectTarget() = 0;

    virtual void Pause(int ms) = 0;
};
