/*
 * Serialises the work on one flash device. Callers leave at most one job under mutex_; the
 * worker's loop takes that job, the stop's last write, a due automatic write or a due probe, in
 * that order, and releases the mutex while the device works. busy_ is the claim that keeps a
 * second request out. Probes notice the device come and go: they have the flash read again, the
 * result handed to the model and pending labels resumed by the auto-write policy. Device and wear
 * events are published under the mutex, from a state gathered there. Requests are refused until
 * Start has succeeded.
 */
#include "server/switcher/DeviceWorker.h"

#include "labels/flows/LabelStore.h"
#include "labels/image/FlashSurvey.h"
#include "labels/model/LabelSetFile.h"
#include "labels/render/Picture.h"
#include "server/events/EventHub.h"
#include "server/json/JsonViews.h"
#include "server/store/SwitcherStore.h"
#include "server/switcher/LabelModel.h"

#include <algorithm>

// The budget gets a way to ask for the wear, not a value: session_ has no device yet, and the
// lambda reads it at the time of each call.
DeviceWorker::DeviceWorker(LabelModel& model, EventHub& hub)
    : model_(model), hub_(hub), budget_([this] { return session_.Wear(); }), tracker_(hub, model.SwitcherName())
{
}

DeviceWorker::~DeviceWorker()
{
    // A std::thread destroyed while joinable ends the process, so the join in Stop has to come
    // first. After an earlier Stop this returns at once, as running_ is false.
    Stop();
}

void DeviceWorker::Note(const std::string& text) const
{
    if (options_.log)
        options_.log(text);
}

SessionResult DeviceWorker::Start(const WorkerOptions& options, std::string& explanation)
{
    // Stored before the thread exists, so the thread may read the options without the lock. Later
    // only Readdress changes them, on the worker thread and under mutex_, for the readers on other
    // threads.
    options_ = options;
    budget_.SetOptions(options_.budget);
    budget_.OnFigures([this] { PublishWear(); });
    autoWrite_ = AutoWritePolicy(std::chrono::milliseconds(options_.autoWriteMs));
    model_.SetPrepareHook([this] {
        std::lock_guard lock(mutex_);
        autoWrite_.Prepared();
    });
    // A missing address is treated as NoChip, so the thread starts either way and its probes can
    // pick up an address later.
    const bool configured = !options_.session.address.empty();
    const SessionResult result = configured ? session_.Open(options_.session) : SessionResult::NoChip;
    explanation = configured ? session_.Explanation() : NoDeviceConfigured;
    // Returning here leaves running_ false: requests are refused, and Stop has no thread to end.
    if (result != SessionResult::Connected && result != SessionResult::NoChip)
        return result;
    survey_ = {};
    survey_.problem = "the flash has not been read yet";
    if (!configured) {
        Note(explanation + ": nothing is sent until an administrator sets its address");
    } else if (result == SessionResult::Connected) {
        chip_ = session_.Chip();
        chipId_ = session_.ChipId();
        Note("device " + session_.Address() + ": " + chip_->name);
        startupRead_ = true; // on the thread: the caller serves meanwhile
        // Claimed before the thread starts, so that a request arriving right after Start is
        // refused as busy instead of being queued behind the first read.
        busy_ = true;
    } else {
        Note(explanation + "; asking again every " + std::to_string(options_.probeMs) + " ms");
    }
    // Takes mutex_ itself, which is not recursive, and so stands outside the block below.
    CopyLinkCounters();
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        stop_ = stopping_ = finalWrite_ = threadEnded_ = false;
        nextProbe_ = Clock::now() + std::chrono::milliseconds(options_.probeMs);
        // Seeds the key with the state at the start, so that the first device event tells of a
        // change from it.
        published_ = DeviceEventKey(DeviceLocked());
    }
    thread_ = std::thread([this] { Run(); });
    return result;
}

void DeviceWorker::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
    }
    // Asked before mutex_ is taken, because the model's lock comes first in the lock order.
    const bool edited = !model_.UnwrittenEdits().empty();
    bool writeFirst = false, reading = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // A last write needs all three: auto-write on, a chip that answers, and something pending.
        // Otherwise stop_ is set directly and the loop ends without another write.
        writeFirst = autoWrite_.Enabled() && chip_ && (autoWrite_.Pending() || edited);
        (writeFirst ? finalWrite_ : stop_) = true;
        // An accepted write sets writing_ together with busy_, so a write still waiting in job_ is
        // not mistaken for a read here.
        reading = busy_ && !writing_;
    }
    wake_.notify_all();
    // A read (at the start on a slow link, or asked for) leaves nothing to
    // keep: it ends at once. A write that runs finishes.
    if (reading && !writeFirst)
        session_.Abandon();
    bool abandoned = false;
    if (writeFirst) {
        std::unique_lock lock(mutex_);
        // threadEnded_ is the predicate, so a wake-up without cause does not end the wait, and a
        // thread that ended before the wait began is noticed at once.
        if (!ended_.wait_for(lock, options_.stopWriteLimit, [this] { return threadEnded_; })) {
            lock.unlock();
            abandoned = true;
            // The count is in milliseconds: the default limit of 30 seconds is noted as 30000 ms.
            Note("the write of the stop has not ended after " + std::to_string(options_.stopWriteLimit.count()) +
                 " ms: it is abandoned");
            session_.Abandon();
        }
    }
    // Joined without mutex_, which the worker needs to leave its loop. After an abandon the
    // remaining exchanges fail at once, so this wait is short.
    if (thread_.joinable())
        thread_.join();
    std::string why;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // Destroying the unkept promise makes the waiting future throw std::future_error, which
        // Submit turns into "the server is stopping".
        job_.reset(); // a request that waits for it learns that it was dropped
        busy_ = false;
        // The first reason that fits is given, so the order matters: a write that was abandoned
        // may also be marked failed, and the time limit is then the reason noted.
        const WriteStatus write = tracker_.Current();
        if (!autoWrite_.Enabled())
            why = "auto-write is off";
        else if (!chip_)
            why = NoChipAnswers(options_.session.address);
        else if (abandoned)
            why = "the write did not end in time";
        else if (write.state == WriteState::Failed)
            why = "the write failed: " + write.message;
        else
            why = "the flash does not hold them";
    }
    // Asked again after the join, because the last write may have put some of the edits into the
    // flash.
    NoteLost(why, model_.UnwrittenEdits());
}

void DeviceWorker::NoteLost(const std::string& why, const std::vector<int>& slots)
{
    if (slots.empty())
        return;
    std::vector<std::string> lines;
    model_.Read([&](LabelDocument& store, const FlashContents&) {
        for (int slot : slots)
            lines.push_back("  slot " + std::to_string(slot) + ", " + SourceCaption(slot) + ": \"" +
                            store.Labels().Text(slot) + "\" " + ColourText(store.Labels().Colour(slot)));
    });
    // With a store and one slot this reads "1 edit is not written; the database keeps it for the
    // next start:"; without a store and with two slots, "2 edits are not written and lost:".
    Note("stopping: " + why + "; " + std::to_string(slots.size()) + (slots.size() == 1 ? " edit is" : " edits are") +
         (store_ ? std::string(" not written; the database keeps ") + (slots.size() == 1 ? "it" : "them") +
                       " for the next start:"
                 : std::string(" not written and lost:")));
    for (const std::string& line : lines)
        Note(line);
}

void DeviceWorker::Run()
{
    if (startupRead_) {
        startupRead_ = false;
        // The note is empty because Start has already named the device. No lock is held, since the
        // steps inside take mutex_ themselves.
        CatchUp("", true);
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        PublishDevice(); // free only now: who saw the flash read may write
    }
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> autoWriteAt = chip_ && !busy_ ? autoWrite_.DueAt() : std::nullopt;
        if (job_) {
            // The job is moved out before the lock is released: the slot is then empty, and the
            // job lives on here whatever happens to job_ meanwhile.
            Job job = std::move(*job_);
            job_.reset();
            lock.unlock();
            std::exception_ptr failure;
            try {
                job.work();
            } catch (...) {
                // An exception that left this function would end the process. It is kept and
                // handed to the caller through the promise instead.
                failure = std::current_exception();
            }
            lock.lock();
            busy_ = writing_ = false;
            if (failure)
                job.done.set_exception(failure);
            else
                job.done.set_value();
        } else if (finalWrite_) {
            // The stop's write of what is pending, and the end.
            finalWrite_ = false;
            // Set before the write, so that the loop ends after this one attempt whether it
            // succeeds or fails.
            stop_ = true;
            if (chip_) {
                busy_ = writing_ = true;
                tracker_.Expect(WriteMode::Changed);
                lock.unlock();
                RunWrite(WriteMode::Changed, false); // the last chance: not held for the budget
                lock.lock();
                busy_ = writing_ = false;
            }
        } else if (autoWriteAt && now >= *autoWriteAt) {
            lock.unlock();
            // The model is asked without mutex_, again for the lock order. A request or a stop can
            // arrive in that gap, which is why the state is checked again after the decision.
            const PendingLabels pending = model_.Pending();
            lock.lock();
            const AutoWritePolicy::Decision decision = autoWrite_.Decide(pending);
            for (const std::string& note : decision.notes)
                Note(note);
            if (!decision.write || busy_ || job_ || stop_ || finalWrite_ || !chip_)
                continue; // not now, or something came meanwhile: it goes first
            busy_ = writing_ = true;
            tracker_.Expect(decision.mode);
            lock.unlock();
            RunWrite(decision.mode, true);
            lock.lock();
            busy_ = writing_ = false;
        } else if (now >= nextProbe_) {
            lock.unlock();
            // Asked without the lock, since the source is a callback and the probe may wait on the
            // device. Only an address or port that differs from the one in use leads to Readdress.
            std::string address;
            int port = 0;
            if (options_.addressSource && options_.addressSource(address, port) &&
                (address != options_.session.address || port != options_.session.port))
                Readdress(address, port);
            else
                Probe();
            lock.lock();
        } else {
            // Sleeps until the nearer of the two times: with a write due in 800 ms and a probe in
            // 3000 ms, it wakes after 800. The continue skips the lines below, so waking for an
            // edit does not push the next probe back.
            wake_.wait_until(lock, autoWriteAt ? std::min(*autoWriteAt, nextProbe_) : nextProbe_);
            continue;
        }
        // The interval counts from the end of the last device work, so steady work puts probes
        // off. After a failed write the delay is 0 and the probe is due on the next turn.
        nextProbe_ = Clock::now() + std::chrono::milliseconds(probeSoon_ ? 0 : options_.probeMs);
        probeSoon_ = false;
    }
    // Set under the lock that Stop waits with, so the notification cannot fall between its check
    // and its wait.
    threadEnded_ = true;
    ended_.notify_all();
}

Outcome DeviceWorker::RefusalLocked() const
{
    // Stopping is tested before busy, so that a caller is not told to try again on a server that
    // is going away.
    if (!running_ || stop_ || stopping_)
        return Failure{FailureKind::Unavailable, "the server is stopping"};
    if (busy_)
        return Failure{FailureKind::Busy, "a device operation runs; try again when it has ended"};
    if (!chip_)
        return Failure{FailureKind::Unavailable, NoChipAnswers(options_.session.address)};
    return {};
}

Outcome DeviceWorker::Submit(std::function<void()> work)
{
    std::future<void> done;
    {
        std::lock_guard lock(mutex_);
        if (Outcome taken = RefusalLocked(); !taken)
            return taken;
        // The claim and the job are made under one lock, so two callers cannot both pass the
        // refusal above, and job_ is empty whenever a new job is put there.
        busy_ = true;
        job_.emplace(Job{std::move(work), {}});
        // Taken before the lock is released, because the worker may move the job away as soon as
        // it can lock.
        done = job_->done.get_future();
    }
    wake_.notify_all();
    // Giving up here does not cancel the job. It goes on and keeps the worker busy, so whatever it
    // captured must outlive this call.
    if (done.wait_for(options_.waitLimit) != std::future_status::ready)
        return Failure{FailureKind::TimedOut, "the device has not finished in time"};
    try {
        // Thrown when Stop dropped the job. An exception of the work itself is rethrown by get()
        // and passes on to the caller unless it is of this type too.
        done.get();
    } catch (const std::future_error&) {
        return Failure{FailureKind::Unavailable, "the server is stopping"};
    }
    return {};
}

Result<WriteStatus> DeviceWorker::Write(WriteMode mode, bool byPerson, const std::string& token)
{
    WriteStatus accepted;
    {
        std::lock_guard lock(mutex_);
        if (Outcome taken = RefusalLocked(); !taken)
            return taken.Why();
        busy_ = writing_ = true;
        accepted = tracker_.Accept(mode, false, token);
        // No future is taken: the caller gets the accepted state at once and follows the write
        // through the tracker. A person's write is not held for the budget, hence the negation.
        job_.emplace(Job{[this, mode, byPerson] { RunWrite(mode, !byPerson); }, {}});
    }
    wake_.notify_all();
    return accepted;
}

void DeviceWorker::RunWrite(WriteMode mode, bool mayHold)
{
    // The counters run on across operations, so only the difference over this write tells whether
    // its own exchanges failed.
    const ExchangeCounters before = session_.Counters();
    if (mayHold) {
        std::lock_guard lock(mutex_);
        mode = autoWrite_.ModeFor(mode);
    }
    // The budget observes every write, while the flow below is given it as a gate only when the
    // write may be held. A person's write thus passes the gate but is still reported to the
    // budget.
    WriteObservers observers{&budget_, &history_, &tracker_};
    const WriteReport report =
        WriteFlow(flash_, model_, mayHold ? &budget_ : nullptr)
            .Run(
                mode, [this](const WriteFlow::DeviceStep& step) { session_.Run(step); }, observers);
    {
        std::lock_guard lock(mutex_);
        // Remembered before the policy learns the result, so that an event goes out only if this
        // write began, moved or ended a hold.
        const std::optional<Clock::time_point> held = autoWrite_.HeldUntil();
        autoWrite_.Ended(report, mayHold);
        PublishHoldLocked(held);
    }
    if (report.heldUntil)
        return; // nothing was done: what it would have written stays pending
    CopyLinkCounters();
    relearn_ = !report.ok; // what does the flash hold now?
    const ExchangeCounters after = session_.Counters();
    // With 4 write and 1 read failures before and 6 and 1 after, 7 > 5 marks the write as cut by
    // absence. A failed write that leaves the sum at 5 is read back but not resumed.
    cutByAbsence_ = relearn_ && after.writeFailures + after.readFailures > before.writeFailures + before.readFailures;
    {
        std::lock_guard lock(mutex_);
        // Read by Run after this returns: it makes the probe due at once, and relearn_ makes that
        // probe read the flash.
        probeSoon_ = !report.ok; // is the device still there?
    }
    for (const std::string& note : report.notes)
        Note(note);
    for (const std::string& warning : report.warnings)
        Note("warning: " + warning);
    if (const std::string inFlash = report.InFlashSummary(); !inFlash.empty())
        Note(inFlash);
    Note(std::string("write ") + (report.ok ? "done: " : "failed: ") + report.Summary());
    Survey();
}

void DeviceWorker::PublishHoldLocked(std::optional<Clock::time_point> before)
{
    const std::optional<Clock::time_point> until = autoWrite_.HeldUntil();
    if (until == before)
        return;
    // The caller holds mutex_, so the state comes from DeviceLocked; Device() would lock it a
    // second time.
    const DeviceStatus device = DeviceLocked();
    Note(device.heldUntil ? "writes held for the flash's life until " + IsoTime(*device.heldUntil)
                          : "writes no longer held for the flash's life");
    hub_.Publish(DeviceChanged{device}, model_.SwitcherName());
}

void DeviceWorker::CopyLinkCounters()
{
    // Without a link the last copied counters stay, so the status keeps showing them.
    if (!session_.HasLink())
        return;
    const ExchangeCounters counters = session_.Counters();
    std::lock_guard lock(mutex_);
    link_ = counters;
}

void DeviceWorker::LookUpAddress()
{
    {
        std::lock_guard lock(mutex_);
        probeSoon_ = false;
        nextProbe_ = Clock::now();
    }
    wake_.notify_all();
}

void DeviceWorker::Edited(EditPace pace)
{
    {
        std::lock_guard lock(mutex_);
        autoWrite_.Edited(Clock::now(), pace);
    }
    // The worker may be asleep until a later time than the one this edit sets; waking it makes it
    // work out the time again.
    wake_.notify_all();
}

DeviceStatus DeviceWorker::DeviceLocked() const
{
    DeviceStatus d;
    d.address = options_.session.address;
    d.port = options_.session.port;
    d.configured = !d.address.empty();
    d.connected = chip_ != nullptr;
    d.chipId = chipId_;
    if (chip_) {
        d.chipName = chip_->name;
        d.capacity = uint32_t(chip_->blockCount) * ChipBlockSize;
    }
    d.busy = busy_;
    d.autoWriteMs = options_.autoWriteMs;
    d.link = link_;
    // Without a chip the survey is passed over, so contents read earlier are not shown as the
    // state of a device that does not answer.
    d.flash = chip_ ? survey_.state : FlashState::Unknown;
    d.flashProblem = chip_ ? survey_.problem : NoChipAnswers(d.address);
    if (chip_)
        d.wear = budget_.Figures();
    d.budget = options_.budget;
    // The hold is kept on the steady clock, which does not follow changes of the system time. What
    // remains of it is added to the wall clock: 90 seconds left at 12:00:00 give 12:01:30.
    if (const std::optional<Clock::time_point> held = autoWrite_.HeldUntil())
        d.heldUntil = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*held - Clock::now());
    d.silentSince = silentSince_;
    d.atSilence = atSilence_;
    return d;
}

DeviceStatus DeviceWorker::Device() const
{
    std::lock_guard lock(mutex_);
    return DeviceLocked();
}

WriteStatus DeviceWorker::LastWrite() const
{
    return tracker_.Current();
}

std::string DeviceWorker::DeviceEventKey(const DeviceStatus& device)
{
    return device.address + ":" + std::to_string(device.port) + (device.connected ? " connected " : " absent ") +
           (device.silentSince ? "silent " : "") + FlashStateName(device.flash) + " " + device.flashProblem;
}

void DeviceWorker::PublishWear()
{
    // The budget calls this back, so calls that can make it report figures must be made without
    // mutex_, or this line deadlocks. RunWrite, CatchUp and Probe keep to that.
    std::lock_guard lock(mutex_);
    const DeviceStatus device = DeviceLocked();
    hub_.Publish(WearChanged{device.wear, device.budget, device.heldUntil}, model_.SwitcherName());
}

void DeviceWorker::PublishDevice()
{
    std::lock_guard lock(mutex_);
    const DeviceStatus device = DeviceLocked();
    std::string key = DeviceEventKey(device);
    if (key == published_)
        return; // an event says what changed
    published_ = std::move(key);
    hub_.Publish(DeviceChanged{device}, model_.SwitcherName());
}

// What the worker does on the device besides writes: reads, snapshots and
// the health probe, each run on its thread.

Outcome DeviceWorker::ReadBack()
{
    // Shared with the job: after a timeout this function returns while the job may still write the
    // message, and a local variable would be gone by then.
    auto failure = std::make_shared<std::string>();
    if (Outcome taken = Submit([this, failure] {
            LabelDocument::Snapshot now;
            // The revisions are taken as the job begins. Edits made before it give way to what the
            // flash holds, while those made during the read count as newer and are kept.
            model_.Read([&](LabelDocument& document, const FlashContents&) { now = document.Revisions(); });
            *failure = SyncReadBack(&now).message;
        });
        !taken)
        return taken; // the job may still run: its failure is not read
    if (!failure->empty())
        return Failure{FailureKind::DeviceFailed, *failure};
    return {};
}

Result<std::vector<LabelTile>> DeviceWorker::Snapshot()
{
    struct Read {
        std::vector<LabelTile> tiles;
        std::string failure;
    };
    auto result = std::make_shared<Read>();
    if (Outcome taken = Submit([this, result] {
            // A store of its own: what it reads changes nothing of the label set.
            LabelStore flash;
            // Runs on the worker's session but fills the local store, so flash_ and the model's
            // view of the flash stay as they were.
            const FlowResult read = session_.Run([&](DataFlashEngine& engine) {
                FlowObserver quiet;
                return flash.ReadFlash(engine, quiet);
            });
            if (!read) {
                result->failure = read.message;
                return;
            }
            LabelStyle style;
            model_.Read([&](LabelDocument& document, const FlashContents&) { style = document.Labels().Style(); });
            // The names it holds, cut as the labels' style cuts them.
            flash.Labels().SetStyle(style, EditOrigin::ReadBack);
            flash.Render();
            for (const SlotBinding& binding : SlotBindings)
                result->tiles.push_back(FlashTile(flash.Document(), flash.Flash(), binding.Slot));
        });
        !taken)
        return taken.Why(); // the job may still run: what it reads is not taken
    if (!result->failure.empty())
        return Failure{FailureKind::DeviceFailed, result->failure};
    return std::move(result->tiles);
}

void DeviceWorker::SetStore(SwitcherStore* store)
{
    store_ = store;
}

FlowResult DeviceWorker::SyncReadBack(const LabelDocument::Snapshot* since)
{
    const FlowResult read = session_.Run([&](DataFlashEngine& engine) {
        FlowObserver quiet;
        // The records decide the result. The bitmaps are tried only after the records were read,
        // and a failure there is noted without failing the read-back.
        FlowResult records = flash_.ReadRecords(engine, quiet);
        // The bitmap pages not known yet, so that every label's state is known
        // (a write of what changed would read them first anyway).
        if (records && !flash_.Transfer().LearnBitmaps(engine, quiet))
            Note("the bitmap region could not be read; the labels' states stay unknown");
        return records;
    });
    // The model is told in either case, but the revisions go with it only if the records were
    // read.
    model_.Settle(flash_, read ? since : nullptr);
    CopyLinkCounters();
    Survey();
    return read;
}

void DeviceWorker::CatchUp(const std::string& note, bool resume)
{
    if (!note.empty())
        Note(note);
    budget_.Load();
    // The revisions from when the flash was last known, not the present ones as in ReadBack: a
    // text edited while the device was away is kept and can be written afterwards.
    const LabelDocument::Snapshot since = model_.Synced();
    const FlowResult read = SyncReadBack(&since);
    // Without a good read the pending labels are not resumed, since what the flash holds is not
    // known. After a write that failed with the device present, resume is false and they wait too.
    if (!read || !resume)
        return;
    // Labels someone gave a text; a placeholder is not resumed on its own
    // (a flash never written stays as it is until someone edits or writes).
    const PendingLabels pending = model_.Pending();
    AutoWritePolicy::Decision resumed;
    {
        std::lock_guard lock(mutex_);
        resumed = autoWrite_.Resume(Clock::now(), pending);
    }
    for (const std::string& note : resumed.notes)
        Note(note);
}

void DeviceWorker::Survey()
{
    // Worked out before the lock is taken: flash_ belongs to this thread, and mutex_ guards only
    // the result that others read.
    const FlashSurvey survey = SurveyFlash(flash_.Contents());
    FlashSurvey before;
    {
        std::lock_guard lock(mutex_);
        before = std::exchange(survey_, survey);
    }
    // Noted when the flash becomes incomplete or the problem changes, not on every survey. The
    // message below needs an incomplete state before it, so a first read that finds all labels
    // whole says nothing.
    if (survey.state == FlashState::Incomplete &&
        (before.state != FlashState::Incomplete || before.problem != survey.problem))
        Note("flash incomplete: " + survey.problem);
    else if (survey.state == FlashState::Complete && before.state == FlashState::Incomplete)
        Note("the flash holds every label whole again");
    PublishDevice();
}

bool DeviceWorker::OpenSession()
{
    const SessionResult result = session_.Open(options_.session);
    // NoChip counts as opened: the link exists, and later probes can ask over it until a chip
    // answers.
    if (result == SessionResult::Connected || result == SessionResult::NoChip) {
        openFailure_.clear();
        return true;
    }
    // Asked again at every probe (another program may hold the lock): said once.
    if (const std::string why = session_.Explanation(); why != openFailure_) {
        openFailure_ = why;
        Note(why + "; trying again every " + std::to_string(options_.probeMs) + " ms");
    }
    return false;
}

void DeviceWorker::Readdress(const std::string& address, int port)
{
    Note("device " + address + ", UDP port " + std::to_string(port) + ", as the configuration now says");
    budget_.Forget(); // the next chip's
    {
        std::lock_guard lock(mutex_);
        // The address, the chip and the hold change under one lock, so that no status pairs the
        // old chip with the new address.
        const std::optional<Clock::time_point> held = autoWrite_.HeldUntil();
        options_.session.address = address;
        options_.session.port = port;
        chip_ = nullptr;
        chipId_ = 0;
        silentSince_.reset(); // another device, another link
        autoWrite_.Forget();
        PublishHoldLocked(held);
    }
    // Another device: nothing of what the last one's flash held is known of it.
    flash_.Forget();
    // The edit is empty: the call only hands the model the forgotten contents, so that it stops
    // comparing its labels with the last device's flash.
    model_.Sync([](LabelDocument&) {}, flash_.Contents());
    Survey();
    openFailure_.clear();
    // The last device's link closes; the new one is opened and probed.
    if (OpenSession())
        Probe();
    else
        PublishDevice();
}

void DeviceWorker::Probe()
{
    if (options_.session.address.empty())
        return; // no device configured: nothing is sent anywhere
    // A session that could not be opened is tried again here at each probe. The failure is still
    // published, because the state may have changed since the last event.
    if (!session_.HasLink() && !OpenSession()) {
        PublishDevice();
        return;
    }
    // The whole opening sequence: a device that restarted since the last
    // probe has no target selected, and one that comes may be another.
    const ExchangeCounters before = session_.Counters();
    session_.Reopen();
    const uint16_t id = session_.ChipId();
    const ChipInfo* chip = session_.Chip();
    // Silent: its target selection went unanswered (not a device that
    // answers without a recognised chip).
    const bool silent = !chip && session_.Counters().writeFailures > before.writeFailures;
    bool was;
    {
        std::lock_guard lock(mutex_);
        // The old presence is read under the lock that stores the new one; the branches below act
        // on the change between the two.
        was = chip_ != nullptr;
        chip_ = chip;
        chipId_ = id;
        if (!silent) {
            silentSince_.reset();
        } else if (!silentSince_) {
            // Set by the first silent probe only. With silent probes at 10:00:00, 10:00:03 and
            // 10:00:06 it stays 10:00:00, and the counters kept with it are those from before the
            // first of them.
            silentSince_ = std::chrono::system_clock::now();
            atSilence_ = before;
        }
    }
    if (chip && !was) {
        // Back (or there for the first time): what it holds now, except for
        // the sources edited since the flash was last known.
        CatchUp("device " + session_.Address() + " answers: " + chip->name, true);
    } else if (chip && relearn_) {
        // Not written again by itself: what failed may fail again. A write
        // the device's absence cut is resumed, as when the device comes back.
        CatchUp(cutByAbsence_ ? "device " + session_.Address() + " answers again after the write its absence cut"
                              : "reading the flash again after the failed write",
                cutByAbsence_);
    } else if (!chip && was) {
        // chip_ is null from here on, so the first probe that is answered takes the branch for a
        // device that came and reads everything again.
        Note("device " + session_.Address() + " does not answer (id " + ChipIdText(id) + ")");
        // Whatever comes back may hold something else: nothing is known until it is read.
        flash_.Forget();
        model_.Sync([](LabelDocument&) {}, flash_.Contents());
        Survey();
    }
    // Both flags wait while no chip answers. Once one does, either of the two branches above has
    // read the flash, so they have served their purpose.
    if (chip)
        relearn_ = cutByAbsence_ = false;
    CopyLinkCounters();
    // A chip that has just come is left out, because CatchUp has loaded the budget for it.
    if (chip && was)
        budget_.Refresh(); // the last 24 hours move on: the projection with them
    // Often a repeat of what Survey published, which the key then suppresses. It is needed for
    // changes without a survey, such as a device without a chip that falls silent.
    PublishDevice();
}
