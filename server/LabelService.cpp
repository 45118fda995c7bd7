#include "server/LabelService.h"

#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"

LabelService::LabelService() : model_(hub_, metrics_), worker_(model_, hub_, metrics_) {}

LabelService::~LabelService()
{
    Stop();
}

bool LabelService::OpenStore(const std::string& path, StoreSync sync, int auditDays, std::string& why)
{
    if (!store_.Open(path, sync, why))
        return false;
    store_.Prune(auditDays);
    return true;
}

SessionResult LabelService::Start(const WorkerOptions& options, std::string& explanation)
{
    faces_ = FontRasteriser::ListFaces();
    std::string warning;
    const LabelStyle style = StyleOf(LoadStoredSettings(), faces_, &warning);
    SetStyleWarning(warning);
    if (!warning.empty() && options.log)
        options.log("warning: " + warning);
    model_.Edit(
        [&](LabelDocument& store, const FlashContents&) { store.Labels().SetStyle(style, EditOrigin::Editor); });
    if (store_.IsOpen()) {
        // What was committed comes back as it stood; the start-up read then
        // adopts what the flash holds for every label but the pending ones.
        const auto stored = store_.Labels();
        std::vector<int> pending;
        model_.Edit([&](LabelDocument& document, const FlashContents&) {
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
        });
        model_.SetStore(&store_);
        worker_.SetStore(&store_);
        worker_.Restored(pending);
    }
    model_.SetEditHook([this] { worker_.Edited(); });
    return worker_.Start(options, explanation);
}

void LabelService::SetStyleWarning(const std::string& warning)
{
    std::lock_guard lock(warningMutex_);
    styleWarning_ = warning;
}

std::string LabelService::StyleWarning() const
{
    std::lock_guard lock(warningMutex_);
    return styleWarning_;
}

void LabelService::Stop()
{
    worker_.Stop();
}
