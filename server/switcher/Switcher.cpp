/*
 * Ties one label model to one device worker and brings them up in a fixed order: style, stored
 * labels, store, edit hook, device. SetMemory has to come before Start, which looks for stored
 * labels once. Later edits reach the worker through the hook, and the destructor stops the worker.
 */
#include "server/switcher/Switcher.h"

#include "labels/model/SlotTable.h"
#include "server/store/SwitcherStore.h"

// The model is given name_, not the parameter, which has been moved from by then. This needs name_
// declared before model_, and model_ before worker_.
Switcher::Switcher(std::string name, EventHub& hub) : name_(std::move(name)), model_(hub, name_), worker_(model_, hub)
{
}

Switcher::~Switcher()
{
    Stop();
}

SessionResult Switcher::Start(const LabelStyle& style, const WorkerOptions& options, std::string& explanation)
{
    // Before the model has the store: nothing is committed, nothing fails.
    static_cast<void>(model_.Edit(
        [&](LabelDocument& document, const FlashContents&) { document.Labels().SetStyle(style, EditOrigin::Editor); }));
    if (memory_) {
        // What was committed comes back as it stood; the start-up read then
        // adopts what the flash holds for every label but the pending ones.
        const auto stored = memory_->Labels();
        std::vector<int> pending;
        static_cast<void>(model_.Edit([&](LabelDocument& document, const FlashContents&) {
            LabelSet::Batch batch(document.Labels());
            for (const SlotBinding& binding : SlotBindings) {
                const std::optional<StoredLabel>& label = stored[size_t(binding.Slot)];
                if (!label)
                    continue;
                document.Labels().SetText(binding.Slot, label->text, EditOrigin::ReadBack);
                document.Labels().SetColour(binding.Slot, label->colour, EditOrigin::ReadBack);
                if (label->pending)
                    pending.push_back(binding.Slot);
            }
        }));
        model_.SetStore(memory_);
        worker_.SetStore(memory_);
        model_.Restored(pending);
    }
    // Hooked up after the restore, so that labels put back do not reach the worker as edits, and
    // before the worker starts, so that edits made during its start do.
    model_.SetEditHook([this](EditPace pace) { worker_.Edited(pace); });
    return worker_.Start(options, explanation);
}

void Switcher::Stop()
{
    worker_.Stop();
}

void Switcher::SetStyleWarning(const std::string& warning)
{
    std::lock_guard lock(warningMutex_);
    styleWarning_ = warning;
}

std::string Switcher::StyleWarning() const
{
    std::lock_guard lock(warningMutex_);
    return styleWarning_;
}
