/*
 * Keeps labels in step with the names that routers give. Router clients leave their newest state
 * in latest_ and wake one follow thread; Run takes a snapshot, and Resolve turns it into one model
 * edit per target. A followed label's text changed by another origin wakes the same thread for a
 * full pass. mutex_ guards this hand-over and may be taken under a model lock, but not the other
 * way round. Stop undoes Start in reverse: the clients, the thread, then the links to the models.
 */
#include "server/switcher/RouterFollow.h"

#include "labels/render/Cuts.h"
#include "server/json/RequestBody.h"
#include "server/store/StoreRecords.h"
#include "server/switcher/LabelModel.h"

#include <chrono>

// Once the thread runs, whole is guarded by mutex_, since label listeners set it; held belongs to
// the follow thread alone, and marks are written inside the model's edit.
struct RouterFollow::Target {
    LabelModel* model = nullptr;
    FollowMap map;
    FollowMarks marks;
    RouterStates held; // the states last resolved
    bool whole = true; // resolve every entry at the next pass, not only what changed
    int listener = 0;  // of the document's label set
};

RouterFollow::RouterFollow(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

RouterFollow::~RouterFollow()
{
    Stop();
}

Outcome RouterFollow::Start(std::vector<RouterSettings> routers, std::vector<FollowTarget> targets)
{
    Stop();
    clients_.clear();
    {
        std::lock_guard lock(mutex_);
        latest_.clear();
        changed_ = false;
        // Stop above has set this; left true, Run would return at its first wait. edits_ is not
        // reset and counts on across restarts.
        stopping_ = false;
    }
    for (FollowTarget& given : targets) {
        auto target = std::make_unique<Target>();
        target->model = given.model;
        target->map = std::move(given.map);
        target->marks.Reset(target->map);
        // The listener and the model keep references into the Target, which stays at its heap
        // address when the unique_ptr moves into targets_.
        Target& t = *target;
        t.model->Read([&](LabelDocument& document, const FlashContents&) {
            // Edits of origin Router are passed over, or a pass that renames a label would call
            // for another full pass.
            t.listener = document.Labels().Subscribe([this, &t](const LabelEvent& event) {
                // Under the model lock; the follow thread never holds this mutex while it takes that one.
                if (event.kind == LabelEvent::Kind::Text && event.origin != EditOrigin::Router &&
                    t.map.OfSlot(event.slot)) {
                    std::lock_guard lock(mutex_);
                    t.whole = true;
                    changed_ = true;
                    wake_.notify_one();
                }
            });
        });
        t.model->SetFollows(&t.marks);
        targets_.push_back(std::move(target));
    }
    thread_ = std::thread([this] { Run(); });
    for (RouterSettings& settings : routers) {
        RouterClientOptions options;
        // Copied for the callbacks, because settings is moved into the client below.
        const std::string name = settings.name;
        options.onChange = [this, name](const RouterState& state) {
            std::lock_guard lock(mutex_);
            latest_[name] = state;
            changed_ = true;
            wake_.notify_one();
        };
        options.onStatus = [this, name](const RouterStatus& status) {
            if (!say_)
                return;
            say_("router " + name + ": " +
                 (status.connected ? std::string("connected") : "lost (" + status.lostReason + ")"));
        };
        clients_.push_back(std::make_unique<RouterClient>(std::move(settings), std::move(options)));
    }
    for (const auto& client : clients_)
        if (std::string why; !client->Start(&why)) {
            // Stop leaves clients_ filled, so client can still be named in the reason.
            Stop();
            return Failure{FailureKind::Failed, "router " + client->Settings().name + ": " + why};
        }
    return {};
}

void RouterFollow::Stop()
{
    // Clients go first, so that no callback brings new work while the thread ends. The targets go
    // last, because the thread holds plain pointers to them until it is joined.
    for (const auto& client : clients_)
        client->Stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    Release();
}

void RouterFollow::Release()
{
    for (const auto& target : targets_) {
        // The model must forget the marks, and the listener must be gone, before clear() destroys
        // the Target that both refer to.
        target->model->SetFollows(nullptr);
        target->model->Read(
            [&](LabelDocument& document, const FlashContents&) { document.Labels().Unsubscribe(target->listener); });
    }
    targets_.clear();
}

std::vector<RouterReport> RouterFollow::Status() const
{
    std::vector<RouterReport> all;
    for (const auto& client : clients_)
        all.push_back({client->Settings(), client->Status()});
    return all;
}

uint64_t RouterFollow::Edits() const
{
    std::lock_guard lock(mutex_);
    return edits_;
}

void RouterFollow::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || changed_; });
        // Stopping wins over a waiting change, which is then dropped.
        if (stopping_)
            return;
        changed_ = false;
        const RouterStates now = latest_;
        std::vector<std::pair<Target*, bool>> passes;
        for (const auto& target : targets_) {
            // Taken and cleared in one hold of the mutex: an outside edit during the pass sets it
            // again and gets a pass of its own.
            passes.emplace_back(target.get(), target->whole);
            target->whole = false;
        }
        // Resolve takes model locks, under which listeners wait for this mutex, so holding it here
        // could deadlock. Changes that arrive meanwhile gather in latest_, and the next wait
        // returns at once.
        lock.unlock();
        for (const auto& [target, whole] : passes)
            Resolve(*target, now, whole);
        lock.lock();
    }
}

void RouterFollow::Resolve(Target& target, const RouterStates& now, bool whole)
{
    const ChangeSource source{"router", "router", ""};
    bool edited = false;
    target.model->Edit(
        [&](LabelDocument& document, const FlashContents&) {
            const LabelFit fit = [&](const std::string& text) {
                return FindCuts(document.Renderer(), text, document.Labels().Style()).Text();
            };
            // Resolved inside the edit, since fit uses the document's renderer and style.
            // Comparing states is not enough after an outside edit: if a recall overwrites a
            // followed label while its router stands still, held equals now, and it takes a whole
            // pass to put the name back.
            const std::vector<FollowedText> texts = whole ? ResolveFollowMap(target.map, now, fit)
                                                          : ChangedFollowedTexts(target.map, target.held, now, fit);
            const auto when = std::chrono::system_clock::now();
            LabelSet::Batch batch(document.Labels());
            for (const FollowedText& text : texts) {
                // A text that is not known leaves both the label and its mark as they are.
                if (!text.known)
                    continue;
                const std::optional<LabelFollow> mark = target.marks.Of(text.slot);
                // Two inputs may share a name: going from one to the other leaves the text alone,
                // so renamed is false, yet the differing input gives the mark a new time. By
                // itself that does not count as an edit.
                const bool renamed = document.Labels().SetText(text.slot, LabelTextCut(text.text), EditOrigin::Router);
                // A repeat keeps the time the router named the label.
                if (renamed || !mark || !mark->since || mark->input != text.input || mark->cut != text.cut ||
                    mark->shortName != text.shortName)
                    target.marks.Named(text.slot, text.input, text.shortName, text.cut, when);
                edited = edited || renamed;
            }
        },
        &source);
    target.held = now;
    if (edited) {
        std::lock_guard lock(mutex_);
        // Counts passes that changed a text, per target: three labels renamed in one pass add 1.
        ++edits_;
    }
}
