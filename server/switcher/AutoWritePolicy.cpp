/*
 * Works out when the server should next write by itself, from a few times and flags and without a
 * clock of its own. Edited and Ended record what happened, DueAt turns that into a time, and
 * Decide says whether the write may go; Prepared then closes the batch of edits. The pending edits
 * and the owed write are kept apart, so clearing one leaves the other.
 */
#include "server/switcher/AutoWritePolicy.h"

#include <algorithm>

namespace
{
using State = AutoWritePolicy::State;
using TimePoint = AutoWritePolicy::TimePoint;
using Duration = AutoWritePolicy::Duration;

// A rule of the policy: when it makes a write due, or none.
struct Rule {
    const char* name;
    std::optional<TimePoint> (*due)(const State& state, Duration quiet, Duration longestWait);
};

// DueAt takes the earliest answer, so the order of the rows does not matter.
constexpr Rule Rules[] = {
    {"owed",
     [](const State& s, Duration, Duration) -> std::optional<TimePoint> {
         // The earliest time there is: due at once, unless DueAt moves it to the end of a hold.
         return s.owed ? std::optional(TimePoint::min()) : std::nullopt;
     }},
    {"at once",
     [](const State& s, Duration quiet, Duration) -> std::optional<TimePoint> {
         return s.pending && quiet > Duration(0) ? s.firstAtOnce : std::nullopt;
     }},
    {"quiet",
     [](const State& s, Duration quiet, Duration) -> std::optional<TimePoint> {
         return s.pending && quiet > Duration(0) ? std::optional(s.lastEdit + quiet) : std::nullopt;
     }},
    {"longest wait",
     [](const State& s, Duration quiet, Duration longestWait) -> std::optional<TimePoint> {
         // With a quiet period of 500 ms and an edit every 400 ms the quiet rule keeps moving on,
         // while this one stays at 2000 ms after the first edit.
         return s.pending && quiet > Duration(0) ? std::optional(s.firstEdit + longestWait) : std::nullopt;
     }},
};
} // namespace

AutoWritePolicy::AutoWritePolicy(Duration quiet) : quiet_(std::max(quiet, Duration(0))) {}

void AutoWritePolicy::Edited(TimePoint now, EditPace pace)
{
    if (!state_.pending) {
        state_.firstEdit = now;
        state_.firstAtOnce.reset();
    }
    state_.pending = true;
    state_.lastEdit = now;
    if (pace == EditPace::AtOnce && !state_.firstAtOnce)
        state_.firstAtOnce = now;
}

// The edit times may stay as they are: the rules read them only while pending is set, and the next
// Edited starts them anew.
void AutoWritePolicy::Prepared()
{
    state_.pending = false;
    state_.firstAtOnce.reset();
}

WriteMode AutoWritePolicy::ModeFor(WriteMode requested) const
{
    return state_.owed && state_.owedMode == WriteMode::Full ? WriteMode::Full : requested;
}

void AutoWritePolicy::Ended(const WriteReport& report, bool mayHold)
{
    if (report.heldUntil) {
        state_.owed = true;
        state_.owedMode = report.mode;
        state_.heldUntil = report.heldUntil;
        return;
    }
    // A write that failed without the budget being asked keeps what is owed.
    if (mayHold || (report.ok && !state_.pending)) {
        state_.owed = false;
        state_.heldUntil.reset();
    }
}

void AutoWritePolicy::Forget()
{
    state_.owed = false;
    state_.heldUntil.reset();
}

std::optional<TimePoint> AutoWritePolicy::DueAt() const
{
    std::optional<TimePoint> due;
    for (const Rule& rule : Rules)
        if (const std::optional<TimePoint> at = rule.due(state_, quiet_, LongestWait()))
            due = due ? std::min(*due, *at) : *at;
    // Applied after the minimum, so it binds every rule: an edit due at 500 ms under a hold until
    // 3000 ms is due at 3000 ms.
    if (due && state_.heldUntil)
        due = std::max(*due, *state_.heldUntil);
    return due;
}

std::vector<std::string> AutoWritePolicy::WaitNotes(const PendingLabels& pending)
{
    const auto sources = [](int n) { return std::to_string(n) + (n == 1 ? " source" : " sources"); };
    std::vector<std::string> notes;
    if (pending.placeholders > 0)
        notes.push_back("auto-write waits: it would replace the pictures of " + sources(pending.placeholders) +
                        " with the placeholder \"Name\" (the flash holds no name for them); give their texts, or "
                        "write");
    if (pending.recordForms > 0)
        notes.push_back("auto-write waits: it would replace the pictures of " + sources(pending.recordForms) +
                        " with their names as the records hold them, '?' for characters a name record cannot hold "
                        "(the pictures show other texts); give their texts, or write");
    return notes;
}

AutoWritePolicy::Decision AutoWritePolicy::Decide(const PendingLabels& pending)
{
    // A write held for the budget is owed whatever it replaces.
    if (state_.owed)
        return {true, state_.owedMode, {}};
    if (std::vector<std::string> notes = WaitNotes(pending); !notes.empty()) {
        state_.pending = false; // until the next edit
        return {false, WriteMode::Changed, std::move(notes)};
    }
    return {true, WriteMode::Changed, {}};
}

AutoWritePolicy::Decision AutoWritePolicy::Resume(TimePoint now, const PendingLabels& pending)
{
    if (!Enabled() || pending.given == 0)
        return {};
    if (std::vector<std::string> notes = WaitNotes(pending); !notes.empty())
        return {false, WriteMode::Changed, std::move(notes)};
    // Counts as an edit of the default pace, so by itself it makes the write due one quiet period
    // from now, not at once.
    Edited(now);
    return {true,
            WriteMode::Changed,
            {"auto-write resumes: " + std::to_string(pending.given) +
             (pending.given == 1 ? " label is" : " labels are") + " pending"}};
}
