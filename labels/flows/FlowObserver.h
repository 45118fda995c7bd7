#pragma once
#include "labels/image/FlashSurvey.h"
#include "labels/model/SlotTable.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the write and read-back flows tell their caller while the device
// works: the hourglass, and how far each phase has come, page by page.
enum class FlowPhase {
    ReadRecords, // the name and colour regions, into the buffers
    ReadBitmaps, // the bitmap region, to learn what the flash holds
    Erase,       // a full write's block erases, counted in the pages they erase
    Program,     // the bitmap pages (the name and colour pages follow without a count)
    Verify,      // every page written, read back and compared
    ReadBack,    // the names and colours read back after a write
};
const char* PhaseName(FlowPhase phase); // "read-records", "read-bitmaps", "erase", "program", "verify", "read-back"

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
    // Pages it erased or programmed that no read confirmed since (a write
    // that failed, or was stopped at once), as ranges: "name pages 0 to 7",
    // "bitmap page 9 (slot 9, In 10)".
    std::vector<std::string> pagesInDoubt;
    int pagesChanged = 0; // pages whose contents the write changed
    int blockErases = 0;
    int pageErases = 0;
    int pagePrograms = 0;
    int pageReads = 0;
    int redone = 0;        // erases and programs redone from their block erase
    int rewritten = 0;     // blocks rewritten because a page did not verify
    int refreshes = 0;     // pages rewritten by the chip before the write, to keep them within its limits
    bool readBack = false; // the names and colours were read back after it
    // Asked to stop before its end (WriteInterrupt): what it had not done yet
    // it left; what it touched was read back unless asked to stop at once.
    bool interrupted = false;
    // Put off by the write's policy (the server's budget of erases) until
    // then: nothing was erased or programmed, the labels stay pending.
    std::optional<std::chrono::steady_clock::time_point> heldUntil;
    // What the flash holds of each source (in the order of SlotBindings) as
    // the write ends, against the labels it wrote: as written, a whole label
    // of before, something erased, or not known (a page it touched and did
    // not verify). And how many sources it brought to the flash: those the
    // flash was not known to hold as written before, and holds now.
    std::array<LabelInFlash, BoundSlotCount> inFlash{};
    int labelsWritten = 0;
    std::map<int32_t, uint32_t> erases; // the erase cycles it cost, by chip page, as the wear counted them
    // What the front end shows after the write, one line each: what the wear
    // ledger says about itself (notes), and what the operator must know
    // (warnings: a page's endurance, a ledger that could not be saved).
    std::vector<std::string> notes;
    std::vector<std::string> warnings;

    // One line: what the write did.
    std::string Summary() const;
    // One line: what the flash holds of the labels, for a write that erased
    // and did not end well ("of the 99 labels the flash holds 40 as
    // written, 3 erased, 56 as before"); empty otherwise.
    std::string InFlashSummary() const;
    int CountInFlash(LabelInFlash what) const;
    // The sources whose label the flash holds as `what`, in the bindings'
    // order, runs of neighbours as one range: "In 1 to In 12, PGM, PVW".
    std::string SourcesHolding(LabelInFlash what) const;
};
