/*
 * Takes the texts that listeners receive, drops the repeats and sets the rest on the labels. Start
 * builds the inputs, reloads the texts kept in the stores, and only then starts the listeners.
 * Each listener calls Take, which sorts a batch by feed, and TakeFor compares it with last_, makes
 * one edit of the model and has the new texts kept. Inputs that feed the same model share one
 * Target. Feeds point into the targets and callbacks into the inputs, so listeners must be stopped
 * before either is let go.
 */
#include "server/switcher/TslInput.h"

#include "platform/CodePage.h"
#include "server/json/RequestBody.h"
#include "server/store/ServerStore.h"
#include "server/switcher/LabelModel.h"

namespace
{
// An IPv6 address has colons of its own, so it is bracketed to set the port apart: "::1" with port
// 5000 gives "[::1]:5000".
std::string AddressText(const std::string& address, int port)
{
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}
} // namespace

// Held by unique_ptr, so its address stays the same while targets_ grows: the label subscription,
// the model and each Feed refer to it or to its feeds.
struct TslInput::Target {
    LabelModel* model = nullptr;
    TslFeeds feeds;
    int listener = 0; // of the document's label set
};

// A document an input feeds: every text (screen TslEveryScreen), or those
// of one screen and those for every screen.
struct TslInput::Feed {
    uint16_t screen = TslEveryScreen;
    Target* target = nullptr;
    SwitcherStore* store = nullptr;

    bool Takes(const TslText& text) const
    {
        return screen == TslEveryScreen || text.screen == screen || text.screen == TslEveryScreen;
    }
};

// Also held by pointer, because the listener's callback keeps a reference to it. The number is the
// input's place in inputs_ and the first part of its keys in last_.
struct TslInput::Running {
    int number = 0;
    std::string name;
    std::vector<Feed> feeds;
    std::unique_ptr<TslListener> listener;
    // Atomic because the callbacks count it while Status and Repeats read it without taking
    // mutex_.
    std::atomic<uint64_t> repeats{0};
};

TslInput::TslInput(LabelModel& model, SwitcherStore* store) : model_(model), store_(store) {}

TslInput::~TslInput()
{
    // The listeners stop first, so that no callback reaches a target that Release destroys. The
    // models must still exist here, as Release calls into each of them.
    Stop();
    Release();
}

TslInput::Target& TslInput::TargetOf(LabelModel& model)
{
    // A model fed by several inputs keeps one Target; a second one would replace the first one's
    // feeds in the model.
    for (const auto& target : targets_)
        if (target->model == &model)
            return *target;
    auto target = std::make_unique<Target>();
    target->model = &model;
    TslFeeds& feeds = target->feeds;
    model.Read([&](LabelDocument& document, const FlashContents&) {
        target->listener = document.Labels().Subscribe([&feeds](const LabelEvent& event) {
            // This input's own texts name their feeds as they are taken.
            if (event.kind == LabelEvent::Kind::Text && event.origin != EditOrigin::Tsl)
                feeds.Ended(event.slot, event.origin, std::chrono::system_clock::now());
        });
    });
    model.SetFeeds(&feeds);
    targets_.push_back(std::move(target));
    return *targets_.back();
}

void TslInput::Release()
{
    // Both links to the target are cut before it is destroyed: the model's pointer to its feeds
    // and the subscription whose callback refers to them.
    for (const auto& target : targets_) {
        target->model->SetFeeds(nullptr);
        target->model->Read(
            [&](LabelDocument& document, const FlashContents&) { document.Labels().Unsubscribe(target->listener); });
    }
    targets_.clear();
}

Outcome TslInput::Start(std::vector<TslInputConfig> inputs)
{
    // The order matters: listeners stopped, then the inputs whose feeds point at the targets, then
    // the targets themselves.
    Stop();
    inputs_.clear();
    Release();
    {
        std::lock_guard lock(mutex_);
        last_.clear();
    }
    for (TslInputConfig& config : inputs) {
        auto input = std::make_unique<Running>();
        input->number = int(inputs_.size());
        input->name = config.name;
        // Without screens there is one feed for every text, null fields falling back to the
        // constructor's model and store. Screen feeds have no such fallback: their target must be
        // set, and a null store means that nothing is kept.
        if (config.screens.empty())
            input->feeds.push_back({TslEveryScreen, &TargetOf(config.target ? *config.target : model_),
                                    config.store ? config.store : store_});
        else
            for (const TslScreenFeed& screen : config.screens)
                input->feeds.push_back({screen.screen, &TargetOf(*screen.target), screen.store});
        // The feed's index is part of the key in last_, so it has to be the same index that Take
        // later passes to TakeFor.
        for (size_t f = 0; f < input->feeds.size(); ++f) {
            const Feed& feed = input->feeds[f];
            if (!feed.store)
                continue;
            const std::vector<TslKeptText> kept = feed.store->TslTexts(input->name);
            {
                std::lock_guard lock(mutex_);
                for (const TslKeptText& text : kept)
                    last_[{input->number, f, uint16_t(text.display), text.slot}] = text.text;
            }
            // A label that still holds what its display last sent was named by it before the start.
            TslFeeds& feeds = feed.target->feeds;
            // A slot already named by an earlier input or text keeps that name. The kept text is
            // cut before comparing because TakeFor sets labels to the cut text; a long text would
            // otherwise never match its own label.
            feed.target->model->Read([&](LabelDocument& document, const FlashContents&) {
                for (const TslKeptText& text : kept)
                    if (!feeds.Of(text.slot) && document.Labels().Text(text.slot) == LabelTextCut(text.text)) {
                        LabelFeed before;
                        before.input = input->name;
                        before.display = uint16_t(text.display);
                        feeds.Fed(text.slot, before);
                    }
            });
        }
        // Taken before the move below: the pointer moves into inputs_, the object stays where it
        // is.
        Running& running = *input;
        input->listener =
            std::make_unique<TslListener>(std::move(config.listen), std::move(config.map),
                                          [this, &running](std::span<const TslText> texts) { Take(running, texts); });
        inputs_.push_back(std::move(input));
    }
    // One listener that fails stops them all, also those already running, and empties inputs_. The
    // targets stay until the next Start or the destructor.
    for (const auto& input : inputs_)
        if (std::string why; !input->listener->Start(&why)) {
            Stop();
            inputs_.clear();
            return Failure{FailureKind::Unavailable, "input " + input->name + ": " + why};
        }
    return {};
}

Outcome TslInput::Start(const TslListenerOptions& options, TslMap map)
{
    std::vector<TslInputConfig> one;
    one.push_back({"tsl", options, std::move(map), nullptr, nullptr});
    return Start(std::move(one));
}

void TslInput::Stop()
{
    // The inputs are kept, so their status and counts can still be read after a stop.
    for (const auto& input : inputs_)
        input->listener->Stop();
}

int TslInput::UdpPort() const
{
    for (const auto& input : inputs_)
        if (input->listener->UdpPort() >= 0)
            return input->listener->UdpPort();
    return -1;
}

int TslInput::TcpPort() const
{
    for (const auto& input : inputs_)
        if (input->listener->TcpPort() >= 0)
            return input->listener->TcpPort();
    return -1;
}

std::vector<TslInputStatus> TslInput::Status() const
{
    std::vector<TslInputStatus> all;
    for (const auto& input : inputs_) {
        const TslListener& l = *input->listener;
        const TslListenerOptions& o = l.Options();
        TslInputStatus status;
        status.name = input->name;
        // The first port that is not negative decides, in the order connect, TCP, UDP. For the
        // last two the listener's own port is shown when it has one, otherwise the configured one.
        if (o.connectPort >= 0) {
            status.transport = TslTransport::Connect;
            status.address = AddressText(o.connectAddress, o.connectPort);
        } else if (o.tcpPort >= 0) {
            status.transport = TslTransport::Tcp;
            status.address = AddressText(o.address, l.TcpPort() >= 0 ? l.TcpPort() : o.tcpPort);
        } else {
            status.address = AddressText(o.address, l.UdpPort() >= 0 ? l.UdpPort() : o.udpPort);
        }
        status.format = o.format;
        status.screen = o.screen;
        status.counters = l.Counters();
        status.repeats = input->repeats;
        all.push_back(std::move(status));
    }
    return all;
}

TslCounters TslInput::Counters() const
{
    TslCounters sum;
    for (const auto& input : inputs_)
        sum.Add(input->listener->Counters());
    return sum;
}

uint64_t TslInput::Repeats() const
{
    uint64_t sum = 0;
    for (const auto& input : inputs_)
        sum += input->repeats;
    return sum;
}

void TslInput::Take(Running& input, std::span<const TslText> texts)
{
    // Feeds are independent: with feeds for screens 1 and 2, a text for every screen goes to both,
    // and its repeat is counted once for each. The pointers refer into the caller's span and are
    // not kept after the call.
    for (size_t f = 0; f < input.feeds.size(); ++f) {
        std::vector<const TslText*> taken;
        for (const TslText& text : texts)
            if (input.feeds[f].Takes(text))
                taken.push_back(&text);
        if (!taken.empty())
            TakeFor(input, f, taken);
    }
}

void TslInput::TakeFor(Running& input, size_t feedNumber, const std::vector<const TslText*>& texts)
{
    const Feed& feed = input.feeds[feedNumber];
    // A repeat (the text its display last sent, also before a restart) stops
    // here: nothing is rendered, committed or written for it.
    std::vector<const TslText*> fresh;
    {
        // Held for the comparison only, not during the edit or the store's write.
        std::lock_guard lock(mutex_);
        for (const TslText* text : texts) {
            // A display not heard before is inserted and counts as new. After "CAM 1", another
            // "CAM 1" is a repeat, while "CAM 2" replaces it and goes on.
            const auto [last, first] =
                last_.try_emplace({input.number, feedNumber, text->index, text->slot}, text->text);
            if (!first && last->second == text->text) {
                ++input.repeats;
                continue;
            }
            last->second = text->text;
            fresh.push_back(text);
        }
    }
    if (fresh.empty())
        return;
    // The texts handed on together come from one sender.
    const std::string& peer = fresh.front()->peer;
    // Cut at the last colon, which drops the port and leaves an IPv6 address whole.
    const ChangeSource source{"tsl", peer.substr(0, peer.rfind(':')), "tsl"};
    const auto since = std::chrono::system_clock::now();
    std::vector<TslKeptText> kept;
    for (const TslText* text : fresh)
        kept.push_back({input.name, text->index, text->slot, text->text});
    // Kept in the edit's own transaction when the input keeps its texts where
    // the labels are (so the input waits for one commit, not two). A commit
    // that failed keeps the edit and its texts in memory, pending, for the
    // next one; the controller sends them again meanwhile.
    LabelModel& model = *feed.target->model;
    const bool withEdit = feed.store && feed.store == model.Store();
    static_cast<void>(model.Edit(
        [&](LabelDocument& store, const FlashContents&) {
            LabelSet::Batch batch(store.Labels());
            for (const TslText* text : fresh) {
                // The origin keeps the subscription made in TargetOf from ending the feed that is
                // named just below.
                if (!store.Labels().SetText(text->slot, LabelTextCut(text->text), EditOrigin::Tsl))
                    ++input.repeats;
                // Named by this display now, whether or not the label held the text already.
                LabelFeed named;
                named.input = input.name;
                named.display = text->index;
                if (text->version == TslVersion::V50) // only 5.0 has screens
                    named.screen = text->screen;
                named.since = since;
                feed.target->feeds.Fed(text->slot, named);
            }
            if (withEdit)
                model.KeepTslTexts(kept);
        },
        &source));
    // Elsewhere once the edit is made (its write may have begun): a text not
    // kept is taken again when it repeats.
    if (!feed.store || withEdit)
        return;
    if (!feed.store->SaveTslTexts(kept)) {
        // The lock was released since the comparison, so an entry is forgotten only if it still
        // holds this text; a newer one stays.
        std::lock_guard lock(mutex_);
        for (const TslText* text : fresh)
            if (const auto last = last_.find({input.number, feedNumber, text->index, text->slot});
                last != last_.end() && last->second == text->text)
                last_.erase(last);
    }
}
