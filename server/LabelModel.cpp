/*
 * Collects what an edit does to the label document and, still under the same lock, turns it into a
 * store commit, events, edit counts and a call of the edit hook. The document's listener fills
 * changed_ and styleChanged_ while a callback runs; Edit and Sync then go through Flush, which
 * commits, renders, publishes and empties both. The listener takes no lock itself, so the document
 * may be changed only inside Edit or Sync. Changes flushed before SetStore are not kept for a
 * later commit.
 */
#include "server/LabelModel.h"

#include "server/EventHub.h"
#include "server/JsonViews.h"
#include "server/Metrics.h"
#include "server/store/ServerStore.h"

#include <array>

LabelModel::LabelModel(EventHub& hub, Metrics& metrics) : hub_(hub), metrics_(metrics), known_(LabelFlashImage{})
{
    listener_ = document_.Labels().Subscribe([this](const LabelEvent& event) {
        switch (event.kind) {
        case LabelEvent::Kind::Text:
        // The last origin wins per slot: a text set by ReadBack and then a colour set by File
        // leave one entry with File, and so one event.
        case LabelEvent::Kind::Colour: changed_[event.slot] = event.origin; break;
        case LabelEvent::Kind::Style: styleChanged_ = true; break;
        case LabelEvent::Kind::Settled: break;
        }
    });
}

LabelModel::~LabelModel()
{
    document_.Labels().Unsubscribe(listener_);
}

void LabelModel::SetEditHook(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    editHook_ = std::move(hook);
}

void LabelModel::Read(const Access& access)
{
    std::lock_guard lock(mutex_);
    document_.Render();
    access(document_, known_);
}

void LabelModel::SetStore(ServerStore* store)
{
    std::lock_guard lock(mutex_);
    store_ = store;
    style_ = JsonText(StyleJson(document_.Labels().Style()));
}

bool LabelModel::Edit(const Access& edit, const ChangeSource* source, std::string* failure)
{
    std::lock_guard lock(mutex_);
    try {
        edit(document_, known_);
    } catch (...) {
        // What the callback changed before it threw is already in the document, so it is still
        // committed and published. The exception is what the caller sees, even if this commit
        // fails.
        Flush(source);
        throw;
    }
    return Flush(source, failure);
}

void LabelModel::Sync(const std::function<void(LabelDocument& document)>& step, const FlashContents& held)
{
    std::lock_guard lock(mutex_);
    try {
        step(document_);
    } catch (...) {
        known_ = held;
        Flush();
        throw;
    }
    // Set before Flush, which builds the label events from known_; the other way round they would
    // describe the flash as it was before the step.
    known_ = held;
    Flush();
}

namespace
{
// The audit's name of an edit's origin.
std::string AuditOrigin(EditOrigin origin)
{
    switch (origin) {
    case EditOrigin::ReadBack: return "device";
    case EditOrigin::File: return "csv";
    default: return OriginName(origin);
    }
}
} // namespace

bool LabelModel::Commit(const ChangeSource* source, std::string* failure)
{
    if (!store_)
        return true;
    // Slots of a failed commit join this one, and so are published again too. With slot 3 in both
    // maps, try_emplace keeps the newer origin in changed_.
    for (const auto& [slot, origin] : retry_)
        changed_.try_emplace(slot, origin);
    std::vector<LabelValue> values;
    for (const auto& [slot, origin] : changed_) {
        // The placeholder is no one's label: nothing to keep.
        if (document_.Labels().HoldsPlaceholder(slot))
            continue;
        LabelValue value{slot, document_.Labels().Text(slot), document_.Labels().Colour(slot), {}, false};
        value.fromDevice = origin == EditOrigin::ReadBack;
        // A value read back from the device is never credited to the person whose request happens
        // to carry it; it gets the origin "device" instead.
        if (source && !value.fromDevice)
            value.source = *source;
        else
            value.source.origin = AuditOrigin(origin);
        values.push_back(std::move(value));
    }
    std::optional<std::pair<std::string, std::string>> style;
    ChangeSource styleSource = source ? *source : ChangeSource{};
    styleSource.origin = "style";
    if (styleChanged_)
        style.emplace(style_, JsonText(StyleJson(document_.Labels().Style())));
    std::string why;
    if (!store_->Commit(values, style, styleSource, why)) {
        retry_.insert(changed_.begin(), changed_.end());
        if (failure)
            *failure = "the edit could not be stored: " + why;
        return false;
    }
    retry_.clear();
    if (style)
        style_ = style->second;
    return true;
}

bool LabelModel::Flush(const ChangeSource* source, std::string* failure)
{
    if (changed_.empty() && !styleChanged_)
        return true;
    // The result is only remembered here: events and counts follow a failed commit too, because
    // the document has changed either way.
    const bool committed = Commit(source, failure);
    document_.Render();
    bool unwritten = styleChanged_;
    // A change made through a token names it; what the device held, none.
    if (styleChanged_) {
        nlohmann::json style = StyleJson(document_.Labels().Style());
        if (source)
            style["token"] = source->token;
        hub_.Publish("style", JsonText(style));
    }
    std::array<int, EditOriginCount> counts{};
    for (const auto& [slot, origin] : changed_) {
        nlohmann::json label = LabelJson(document_, known_, slot);
        label["origin"] = OriginName(origin);
        if (source && origin != EditOrigin::ReadBack)
            label["token"] = source->token;
        hub_.Publish("label", JsonText(label));
        ++counts[size_t(origin)];
        unwritten = unwritten || origin != EditOrigin::ReadBack;
    }
    for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i])
            metrics_.CountEdits(EditOrigin(i), counts[i]);
    changed_.clear();
    styleChanged_ = false;
    // Runs with mutex_ held, which is not recursive: a hook that calls Read or Edit would
    // deadlock. Changes that are all read-backs do not reach it.
    if (unwritten && editHook_)
        editHook_();
    return committed;
}
