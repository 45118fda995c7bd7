#include "server/LabelModel.h"

#include "server/EventHub.h"
#include "server/JsonViews.h"
#include "server/Metrics.h"

#include <array>

LabelModel::LabelModel(EventHub& hub, Metrics& metrics) : hub_(hub), metrics_(metrics), known_(LabelFlashImage{})
{
    listener_ = document_.Labels().Subscribe([this](const LabelEvent& event) {
        switch (event.kind) {
        case LabelEvent::Kind::Text:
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

void LabelModel::Edit(const Access& edit)
{
    std::lock_guard lock(mutex_);
    try {
        edit(document_, known_);
    } catch (...) {
        Flush();
        throw;
    }
    Flush();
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
    known_ = held;
    Flush();
}

void LabelModel::Flush()
{
    if (changed_.empty() && !styleChanged_)
        return;
    document_.Render();
    bool unwritten = styleChanged_;
    if (styleChanged_)
        hub_.Publish("style", JsonText(StyleJson(document_.Labels().Style())));
    std::array<int, EditOriginCount> counts{};
    for (const auto& [slot, origin] : changed_) {
        nlohmann::json label = LabelJson(document_, known_, slot);
        label["origin"] = OriginName(origin);
        hub_.Publish("label", JsonText(label));
        ++counts[size_t(origin)];
        unwritten = unwritten || origin != EditOrigin::ReadBack;
    }
    for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i])
            metrics_.CountEdits(EditOrigin(i), counts[i]);
    changed_.clear();
    styleChanged_ = false;
    if (unwritten && editHook_)
        editHook_();
}
