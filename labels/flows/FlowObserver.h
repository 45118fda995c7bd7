#pragma once
#include <string>
#include <vector>

// What the write and read-back flows tell their caller while the device
// works: the hourglass, and how far each phase has come, page by page.
enum class FlowPhase {
    ReadRecords, // the name and colour regions, into the buffers
    ReadBitmaps, // the bitmap region, to learn what the flash holds
    Program,     // the bitmap pages (the name and colour pages follow without a count)
    Verify,      // every page written, read back and compared
    ReadBack,    // the names and colours read back after a write
};
const char* PhaseName(FlowPhase phase); // "read-records", "read-bitmaps", "program", "verify", "read-back"

class FlowObserver
{
  public:
    virtual ~FlowObserver() = default;
    // True while a flow talks to the device.
    virtual void Busy(bool) {}
    // `done` of `total` in the phase; a phase begins with done 0.
    virtual void Progress(FlowPhase, int /*done*/, int /*total*/) {}
};

enum class WriteMode {
    Full,    // every block erased, every page programmed
    Changed, // only the pages that differ from what the flash holds
};

// The outcome of a read: the system's message when it failed ("ITF_KV:
// ..."), nothing when it succeeded. The flows show nothing: their caller
// decides where the message goes.
struct FlowResult {
    std::string message;
    bool Ok() const { return message.empty(); }
    explicit operator bool() const { return Ok(); }
};

// The outcome of a write, for the caller's report.
struct WriteReport {
    bool ok = false;
    WriteMode mode = WriteMode::Full;
    bool fellBackToFull = false;       // a changed-only write that could not learn the bitmap region
    std::string message;               // the system's message when it failed ("ITF_KV: ..."), or when the
                                       // read-back after it failed (then ok, readBack false)
    std::vector<std::string> badPages; // pages that did not verify: "bitmap page 9 (slot 9)"
    int pagesChanged = 0;              // pages whose contents the write changed
    int blockErases = 0;
    int pageErases = 0;
    int pagePrograms = 0;
    int pageReads = 0;
    int redone = 0;        // erases and programs redone from their block erase
    int rewritten = 0;     // blocks rewritten because a page did not verify
    int refreshes = 0;     // pages rewritten by the chip before the write, to keep them within its limits
    bool readBack = false; // the names and colours were read back after it
    // What the front end shows after the write, one line each: what the wear
    // ledger says about itself (notes), and what the operator must know
    // (warnings: a page's endurance, a ledger that could not be saved).
    std::vector<std::string> notes;
    std::vector<std::string> warnings;

    // One line: what the write did.
    std::string Summary() const;
};
