#pragma once
#include "labels/flows/FlowObserver.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// What is pending, as the auto-write policy weighs it; counted from the
// label document under the model lock (LabelModel::Pending).
struct PendingLabels {
    int given = 0;        // sources someone gave a text of their own that the flash does not hold
    int placeholders = 0; // sources holding the placeholder, pending, whose picture the flash still holds
    // Sources whose text may be only the name record's form of a label
    // beyond Latin-1 that the flash holds (its picture shows another text).
    int recordForms = 0;
};

// How soon after an edit the server may write it by itself.
enum class EditPace {
    AtOnce, // a complete name (a TSL text, a PUT or PATCH, a label-set file): written as soon as no write runs
    Quiet,  // one of a series (the style's controls): the quiet period after the last of them
};

// When the server writes by itself: after edits (--auto-write MS turns it
// on), and when a write the budget of erases held is owed. No thread and no
// lock of its own: its owner (the device worker, under its lock) tells it
// what happened and when, and asks it when the next write is due; the owner
// asks only while no write runs, so the edits made during a write go
// together into the next one.
//
// A write is due at the earliest time one of its rules gives, and never
// before a hold of the budget ends:
// - owed: a write the budget held is owed as soon as the hold ends, whatever
//   was edited since;
// - at once: a complete name pending (EditPace::AtOnce) is due when it was
//   made (the leading edge);
// - quiet: the quiet period after the last edit;
// - longest wait: LongestWaitPeriods quiet periods after the first edit that
//   is pending, however edits follow (one every half quiet period would
//   otherwise put the write off for ever).
// A new rule is one more row of the table in AutoWritePolicy.cpp and, when it
// needs to know more of an edit, a field of State that Edited sets.
//
// At the time due, Decide weighs what is pending: a write never replaces a
// picture in the flash by itself with the placeholder "Name" (a write that
// erased the names and stopped leaves such pictures, the last of their
// labels), nor with the name record's form of a text beyond Latin-1 (a
// device read by a server without its database: the record holds '?' for
// what it cannot hold, the picture the whole text); it waits for their
// texts, or for a write someone asks for. A write owed is written whatever
// it replaces.
class AutoWritePolicy
{
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = std::chrono::milliseconds;

    // The longest the first pending edit waits for its write to begin, in
    // quiet periods.
    static constexpr int LongestWaitPeriods = 4;

    // `quiet` 0: auto-write off (a write owed is still written).
    explicit AutoWritePolicy(Duration quiet = Duration(0));
    bool Enabled() const { return quiet_ > Duration(0); }
    Duration Quiet() const { return quiet_; }
    Duration LongestWait() const { return quiet_ * LongestWaitPeriods; }

    // A label or the style changed, and the flash does not hold it yet.
    void Edited(TimePoint now, EditPace pace = EditPace::Quiet);
    // A write prepared its labels: what is edited from here on is for the next.
    void Prepared();
    // The mode of a write that the budget may hold: a full write held stays
    // owed as full.
    WriteMode ModeFor(WriteMode requested) const;
    // A write ended. Held (report.heldUntil): it is owed, until then.
    // Otherwise, one the budget was asked for (`mayHold`) was let go: nothing
    // is held; and one that ended well with nothing pending leaves nothing
    // owed or held.
    void Ended(const WriteReport& report, bool mayHold);
    // Another device: nothing is owed or held for it.
    void Forget();

    // When the next write is due; none: nothing to write by itself.
    std::optional<TimePoint> DueAt() const;

    struct Decision {
        bool write = false;
        WriteMode mode = WriteMode::Changed;
        std::vector<std::string> notes; // why not, or what resumes; one line each
    };
    // At the time due: the write and its mode, or why not (then nothing is
    // pending until the next edit).
    Decision Decide(const PendingLabels& pending);
    // The device came (back) with labels pending that someone gave a text
    // (the placeholders are not resumed on their own): pending as an edit
    // made now, unless a write would replace a picture with the placeholder.
    Decision Resume(TimePoint now, const PendingLabels& pending);

    bool Pending() const { return state_.pending; }
    bool Owed() const { return state_.owed; }
    std::optional<TimePoint> HeldUntil() const { return state_.heldUntil; }

    // What the rules look at.
    struct State {
        bool pending = false;                 // an edit since the last write was prepared
        TimePoint firstEdit{};                // the first of those edits
        TimePoint lastEdit{};                 // the last of them
        std::optional<TimePoint> firstAtOnce; // the first of them that is a complete name
        bool owed = false;                    // a write the budget held is still to be written
        WriteMode owedMode = WriteMode::Changed;
        std::optional<TimePoint> heldUntil; // writes the server starts wait until then
    };

  private:
    // Why a write would not go (the placeholder or the records' forms over
    // pictures); none when it may.
    static std::vector<std::string> WaitNotes(const PendingLabels& pending);

    Duration quiet_;
    State state_;
};
