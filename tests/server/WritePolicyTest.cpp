// The server's write policy on a clock of the test's own, without a device,
// a socket or a thread: when auto-write writes (a complete name at once, the
// quiet period, the longest wait, a write owed after a hold), what it will not replace by
// itself (the placeholder over a picture), and the budget of erases that
// holds the writes nobody asked for.
#include "flash/ChipTable.h"
#include "server/switcher/AutoWritePolicy.h"
#include "server/switcher/FlashBudget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using TimePoint = AutoWritePolicy::TimePoint;

// The test's clock: milliseconds from an arbitrary start.
const TimePoint Start = TimePoint{} + 24h;
TimePoint At(int ms)
{
    return Start + std::chrono::milliseconds(ms);
}
std::optional<int> Ms(std::optional<TimePoint> at)
{
    if (!at)
        return std::nullopt;
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(*at - Start).count());
}

// What happens to the policy, in order.
struct Step {
    enum Kind {
        Edit,       // a label edited at `ms`, one of a series (the quiet period)
        Name,       // a complete name given at `ms` (written at once)
        Prepare,    // a write took what was pending
        Held,       // a write the budget may hold ended held until `ms`, in `mode`
        LetGo,      // a write the budget may hold was let go, and ended well
        PersonsOk,  // a person's write ended well
        PersonsBad, // a person's write failed
        Readdress,  // another device
    } kind;
    int ms = 0;
    WriteMode mode = WriteMode::Changed;
};

WriteReport Ended(bool ok, std::optional<int> heldUntil = std::nullopt, WriteMode mode = WriteMode::Changed)
{
    WriteReport report;
    report.ok = ok;
    report.mode = mode;
    if (heldUntil)
        report.heldUntil = At(*heldUntil);
    return report;
}

void Apply(AutoWritePolicy& policy, const Step& step)
{
    switch (step.kind) {
    case Step::Edit: policy.Edited(At(step.ms), EditPace::Quiet); break;
    case Step::Name: policy.Edited(At(step.ms), EditPace::AtOnce); break;
    case Step::Prepare: policy.Prepared(); break;
    case Step::Held: policy.Ended(Ended(false, step.ms, step.mode), true); break;
    case Step::LetGo: policy.Ended(Ended(true), true); break;
    case Step::PersonsOk: policy.Ended(Ended(true), false); break;
    case Step::PersonsBad: policy.Ended(Ended(false), false); break;
    case Step::Readdress: policy.Forget(); break;
    }
}

std::vector<Step> EditsEvery(int periodMs, int untilMs)
{
    std::vector<Step> steps;
    for (int ms = 0; ms <= untilMs; ms += periodMs)
        steps.push_back({Step::Edit, ms});
    return steps;
}

std::vector<Step> Then(std::vector<Step> steps, std::initializer_list<Step> more)
{
    steps.insert(steps.end(), more);
    return steps;
}
} // namespace

TEST(AutoWritePolicy, WhenTheNextWriteIsDue)
{
    struct Case {
        const char* what;
        int quietMs;
        std::vector<Step> steps;
        std::optional<int> dueMs; // none: nothing is due
        bool owed;
    };
    const Case cases[] = {
        {"nothing edited", 400, {}, std::nullopt, false},
        {"one edit: a quiet period after it", 400, {{Step::Edit, 0}}, 400, false},
        {"a burst: a quiet period after its last edit",
         400,
         {{Step::Edit, 0}, {Step::Edit, 100}, {Step::Edit, 300}},
         700,
         false},
        // Edits every half quiet period never leave a quiet period: the
        // first edit waits four quiet periods at most.
        {"steady edits: the longest wait after the first", 400, EditsEvery(200, 1400), 1600, false},
        {"steady edits for ten seconds: still the longest wait after the first", 400, EditsEvery(200, 10000), 1600,
         false},
        {"a quiet period ends before the longest wait", 400, EditsEvery(200, 600), 1000, false},
        {"what a write took is not pending", 400, {{Step::Edit, 0}, {Step::Prepare}}, std::nullopt, false},
        {"an edit during a write: its own quiet period and longest wait", 400,
         Then(EditsEvery(200, 1000), {{Step::Prepare}, {Step::Edit, 1100}, {Step::Edit, 1300}}), 1700, false},
        {"steady edits after a write: the longest wait from the first of them", 400,
         Then({{Step::Edit, 0}, {Step::Prepare}}, {{Step::Edit, 1000},
                                                   {Step::Edit, 1200},
                                                   {Step::Edit, 1400},
                                                   {Step::Edit, 1600},
                                                   {Step::Edit, 1800},
                                                   {Step::Edit, 2000},
                                                   {Step::Edit, 2200},
                                                   {Step::Edit, 2400}}),
         2600, false},
        {"auto-write off: edits make nothing due", 0, EditsEvery(200, 1000), std::nullopt, false},
        {"held: owed when the hold ends, without an edit",
         400,
         {{Step::Edit, 0}, {Step::Prepare}, {Step::Held, 9000}},
         9000,
         true},
        {"held: edits wait for the hold too",
         400,
         {{Step::Edit, 0}, {Step::Prepare}, {Step::Held, 9000}, {Step::Edit, 100}},
         9000,
         true},
        {"held with auto-write off: owed all the same", 0, {{Step::Prepare}, {Step::Held, 9000}}, 9000, true},
        {"held, then let go: nothing owed",
         400,
         {{Step::Held, 9000}, {Step::Prepare}, {Step::LetGo}},
         std::nullopt,
         false},
        {"held, then a person's write with nothing pending: nothing owed",
         400,
         {{Step::Held, 9000}, {Step::Prepare}, {Step::PersonsOk}},
         std::nullopt,
         false},
        {"held, then a person's write with an edit after it began: still owed",
         400,
         {{Step::Held, 9000}, {Step::Prepare}, {Step::Edit, 100}, {Step::PersonsOk}},
         9000,
         true},
        {"held, then a person's write that failed: still owed",
         400,
         {{Step::Held, 9000}, {Step::Prepare}, {Step::PersonsBad}},
         9000,
         true},
        {"held, then another device: nothing owed, the edit due again",
         400,
         {{Step::Edit, 0}, {Step::Held, 9000}, {Step::Readdress}},
         400,
         false},
        // The leading edge: a complete name is due when it is given. The
        // worker asks only while no write runs, so the names given during a
        // write are due together once it ends.
        {"a complete name: at once", 400, {{Step::Name, 100}}, 100, false},
        {"names in a burst: due at the first",
         400,
         {{Step::Name, 100}, {Step::Name, 120}, {Step::Name, 140}},
         100,
         false},
        {"a name after a series: at once, not a quiet period after the series",
         400,
         {{Step::Edit, 0}, {Step::Edit, 200}, {Step::Name, 250}},
         250,
         false},
        {"a series after a name: the name's write is not put off",
         400,
         {{Step::Name, 0}, {Step::Edit, 200}, {Step::Edit, 300}},
         0,
         false},
        {"names given while a write runs: due together, at the first of them",
         400,
         {{Step::Name, 0}, {Step::Prepare}, {Step::Name, 50}, {Step::Name, 80}, {Step::Name, 110}},
         50,
         false},
        {"a name the write took is not due again", 400, {{Step::Name, 0}, {Step::Prepare}}, std::nullopt, false},
        {"a series after a name the write took: its quiet period",
         400,
         {{Step::Name, 0}, {Step::Prepare}, {Step::Edit, 100}},
         500,
         false},
        {"auto-write off: a name makes nothing due", 0, {{Step::Name, 100}}, std::nullopt, false},
        {"held: a name waits for the hold",
         400,
         {{Step::Name, 0}, {Step::Prepare}, {Step::Held, 9000}, {Step::Name, 100}},
         9000,
         true},
        {"held, then let go: a name given meanwhile at once",
         400,
         {{Step::Held, 9000}, {Step::Prepare}, {Step::Name, 100}, {Step::LetGo}},
         100,
         false},
        {"held, then another device: a name at once",
         400,
         {{Step::Name, 0}, {Step::Held, 9000}, {Step::Readdress}},
         0,
         false},
    };
    for (const Case& c : cases) {
        AutoWritePolicy policy(std::chrono::milliseconds(c.quietMs));
        for (const Step& step : c.steps)
            Apply(policy, step);
        EXPECT_EQ(Ms(policy.DueAt()), c.dueMs) << c.what;
        EXPECT_EQ(policy.Owed(), c.owed) << c.what;
    }
}

TEST(AutoWritePolicy, AHeldFullWriteStaysFull)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        WriteMode asked;
        WriteMode written;
        std::optional<WriteMode> owed; // the mode of the write owed, when one is
    };
    const Case cases[] = {
        {"nothing owed: as asked", {}, WriteMode::Changed, WriteMode::Changed, std::nullopt},
        {"a full write owed: full",
         {{Step::Held, 9000, WriteMode::Full}},
         WriteMode::Changed,
         WriteMode::Full,
         WriteMode::Full},
        {"a changed write owed, a full one asked: full",
         {{Step::Held, 9000, WriteMode::Changed}},
         WriteMode::Full,
         WriteMode::Full,
         WriteMode::Changed},
        {"a full write owed, then let go: as asked",
         {{Step::Held, 9000, WriteMode::Full}, {Step::LetGo}},
         WriteMode::Changed,
         WriteMode::Changed,
         std::nullopt},
    };
    for (const Case& c : cases) {
        AutoWritePolicy policy(400ms);
        for (const Step& step : c.steps)
            Apply(policy, step);
        EXPECT_EQ(policy.ModeFor(c.asked), c.written) << c.what;
        ASSERT_EQ(policy.Owed(), c.owed.has_value()) << c.what;
        if (c.owed)
            EXPECT_EQ(policy.Decide({}).mode, *c.owed) << c.what;
    }
}

namespace
{
// The notes, one line each, joined: a test looks for its part in them.
std::string Joined(const std::vector<std::string>& notes)
{
    std::string text;
    for (const std::string& note : notes)
        text += (text.empty() ? "" : " | ") + note;
    return text;
}
} // namespace

// A write never replaces by itself a picture in the flash with the
// placeholder, nor with a name record's form of a text beyond Latin-1; a
// write owed is written whatever it replaces.
TEST(AutoWritePolicy, ThePlaceholderOrARecordsFormOverAPictureWaitsForAText)
{
    struct Case {
        const char* what;
        bool owed;
        PendingLabels pending;
        bool write;
        size_t notes;
        const char* note; // a part of them; empty: none
        bool pendingAfter;
    };
    const Case cases[] = {
        {"texts only", false, {3, 0, 0}, true, 0, "", true},
        {"nothing someone gave (the texts the flash holds again)", false, {0, 0, 0}, true, 0, "", true},
        {"one placeholder over a picture",
         false,
         {3, 1, 0},
         false,
         1,
         "the pictures of 1 source with the placeholder",
         false},
        {"placeholders only", false, {0, 40, 0}, false, 1, "the pictures of 40 sources with the placeholder", false},
        {"a record's form over a picture",
         false,
         {3, 0, 1},
         false,
         1,
         "the pictures of 1 source with their names as the records hold them",
         false},
        {"both: a line for each",
         false,
         {3, 2, 5},
         false,
         2,
         "the pictures of 2 sources with the placeholder \"Name\" (the flash holds no name for them); give their "
         "texts, or write | auto-write waits: it would replace the pictures of 5 sources with their names",
         false},
        {"owed: written whatever it replaces", true, {0, 40, 5}, true, 0, "", true},
    };
    for (const Case& c : cases) {
        AutoWritePolicy policy(400ms);
        if (c.owed)
            Apply(policy, {Step::Held, -1});
        policy.Edited(At(0));
        const AutoWritePolicy::Decision decision = policy.Decide(c.pending);
        EXPECT_EQ(decision.write, c.write) << c.what;
        EXPECT_EQ(decision.notes.size(), c.notes) << c.what << ": " << Joined(decision.notes);
        EXPECT_NE(Joined(decision.notes).find(c.note), std::string::npos) << c.what << ": " << Joined(decision.notes);
        EXPECT_EQ(policy.Pending(), c.pendingAfter) << c.what;
        EXPECT_EQ(policy.DueAt().has_value(), c.pendingAfter) << c.what << ": nothing due until the next edit";
    }
}

// What is pending when the device comes (back): resumed as an edit made then.
TEST(AutoWritePolicy, PendingLabelsAreResumedWhenTheDeviceComes)
{
    struct Case {
        const char* what;
        int quietMs;
        PendingLabels pending;
        bool resumed;
        const char* note; // a part of the notes; empty: none
        std::optional<int> dueMs;
    };
    const Case cases[] = {
        {"labels someone gave", 400, {2, 0, 0}, true, "auto-write resumes: 2 labels are pending", 5400},
        {"one label", 400, {1, 0, 0}, true, "auto-write resumes: 1 label is pending", 5400},
        {"only placeholders: never written by themselves", 400, {0, 5, 0}, false, "", std::nullopt},
        {"texts beside placeholders over pictures", 400, {2, 5, 0}, false, "with the placeholder", std::nullopt},
        {"a record's form among them", 400, {2, 0, 1}, false, "as the records hold them", std::nullopt},
        {"auto-write off", 0, {2, 0, 0}, false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        AutoWritePolicy policy(std::chrono::milliseconds(c.quietMs));
        const AutoWritePolicy::Decision resumed = policy.Resume(At(5000), c.pending);
        EXPECT_EQ(resumed.write, c.resumed) << c.what;
        EXPECT_NE(Joined(resumed.notes).find(c.note), std::string::npos) << c.what << ": " << Joined(resumed.notes);
        if (!*c.note)
            EXPECT_TRUE(resumed.notes.empty()) << c.what << ": " << Joined(resumed.notes);
        EXPECT_EQ(Ms(policy.DueAt()), c.dueMs) << c.what;
    }
}

namespace
{
// A chip of the table, its wear in memory only (nothing loaded or saved).
FlashWear MemoryWear()
{
    return FlashWear("127.0.0.9", 1, CommonChip, WearSettings{});
}

std::map<int32_t, uint32_t> Erases(std::initializer_list<std::pair<const int32_t, uint32_t>> pages)
{
    return pages;
}
} // namespace

TEST(EraseBudget, HoldsAWriteWhileAPageItWouldEraseHasNoEraseLeft)
{
    // The chip's endurance over as many years as a year has hours: one erase an hour.
    const double lifeYears = double(CommonChip.endurance) / (365.25 * 24);
    struct Case {
        const char* what;
        int burst;
        std::vector<std::map<int32_t, uint32_t>> spent; // by the writes before, each at 0
        std::optional<std::vector<int32_t>> planned;    // none: not known page by page
        int askedMs;
        std::optional<int> heldUntilMs;
    };
    const Case cases[] = {
        {"full buckets", 3, {}, std::vector<int32_t>{32, 256}, 0, std::nullopt},
        {"one erase left of each", 3, {Erases({{32, 2}, {256, 2}})}, std::vector<int32_t>{32, 256}, 0, std::nullopt},
        {"an empty bucket: an hour for one erase", 3, {Erases({{32, 3}})}, std::vector<int32_t>{32, 256}, 0, 3'600'000},
        {"an empty bucket, half an hour later", 3, {Erases({{32, 3}})}, std::vector<int32_t>{32}, 1'800'000, 3'600'000},
        {"an empty bucket, refilled", 3, {Erases({{32, 3}})}, std::vector<int32_t>{32}, 3'601'000, std::nullopt},
        {"a page erased twice by the write: two erases",
         3,
         {Erases({{32, 2}})},
         std::vector<int32_t>{32, 32},
         0,
         3'600'000},
        {"over two writes", 3, {Erases({{32, 1}}), Erases({{32, 2}})}, std::vector<int32_t>{32}, 0, 3'600'000},
        {"other pages than those spent", 3, {Erases({{32, 3}})}, std::vector<int32_t>{33, 257}, 0, std::nullopt},
        {"not known page by page: never held", 3, {Erases({{32, 3}})}, std::nullopt, 0, std::nullopt},
        {"nothing to erase", 3, {Erases({{32, 3}})}, std::vector<int32_t>{}, 0, std::nullopt},
        {"more than a burst in one write: a full bucket is enough",
         2,
         {},
         std::vector<int32_t>{32, 32, 32},
         0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        FlashWear wear = MemoryWear();
        TimePoint now = At(0);
        EraseBudget budget([&] { return &wear; }, [&] { return now; }, {c.burst, lifeYears});
        for (const auto& erases : c.spent) {
            WriteReport report = Ended(true);
            report.erases = erases;
            budget.Ended(report);
        }
        now = At(c.askedMs);
        const std::optional<TimePoint> held = budget.HoldUntil(WriteMode::Changed, c.planned);
        ASSERT_EQ(held.has_value(), c.heldUntilMs.has_value()) << c.what;
        if (held) // to the second: the refill is a rate
            EXPECT_NEAR(double(*Ms(held)), double(*c.heldUntilMs), 1000) << c.what;
    }
}

TEST(EraseBudget, WithoutARecognisedChipNothingIsHeldOrSpent)
{
    TimePoint now = At(0);
    FlashWear* none = nullptr;
    EraseBudget budget([&] { return none; }, [&] { return now; }, {1, 10});
    WriteReport report = Ended(true);
    report.erases = Erases({{32, 5}});
    budget.Ended(report);
    EXPECT_EQ(budget.HoldUntil(WriteMode::Full, std::vector<int32_t>{32, 32}), std::nullopt);
    EXPECT_EQ(budget.Figures(), std::nullopt);

    // A held write spends nothing; a write that ran gives the figures.
    FlashWear wear = MemoryWear();
    EraseBudget kept([&] { return &wear; }, [&] { return now; }, {1, 10});
    WriteReport held = Ended(false, 1000);
    held.erases = Erases({{32, 1}});
    kept.Ended(held);
    EXPECT_EQ(kept.HoldUntil(WriteMode::Changed, std::vector<int32_t>{32}), std::nullopt);
    EXPECT_EQ(kept.Figures(), std::nullopt);
    kept.Ended(report);
    EXPECT_TRUE(kept.HoldUntil(WriteMode::Changed, std::vector<int32_t>{32}).has_value());
    ASSERT_TRUE(kept.Figures().has_value());
    EXPECT_EQ(kept.Figures()->endurance, CommonChip.endurance);
}
