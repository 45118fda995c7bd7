#include "server/switcher/LabelService.h"

#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"
#include "server/json/RequestBody.h"

LabelService::LabelService() : model_(hub_), worker_(model_, hub_)
{
    hub_.Subscribe([this](const ServerEvent& event) { metrics_.Count(event); });
}

LabelService::~LabelService()
{
    Stop();
}

Outcome LabelService::OpenStore(const std::string& path, StoreSync sync, int auditDays, ServerStore::Log log)
{
    if (Outcome opened = store_.Open(path, sync); !opened)
        return opened;
    log_ = log;
    store_.SetLog(std::move(log));
    store_.Prune(auditDays);
    const Result<SwitcherStore*> memory = store_.Switcher(DefaultSwitcherName, BoundSlotLayout());
    if (!memory) {
        store_.Close();
        return Failure{memory.Why().kind, path + ": " + memory.Why().reason};
    }
    memory_ = *memory;
    return {};
}

SessionResult LabelService::Start(const WorkerOptions& options, std::string& explanation)
{
    faces_ = FontRasteriser::ListFaces();
    std::string warning;
    const LabelStyle style = StyleOf(LoadStoredSettings(), faces_, &warning);
    SetStyleWarning(warning);
    if (!warning.empty() && options.log)
        options.log("warning: " + warning);
    // Before the model has the store: nothing is committed, nothing fails.
    static_cast<void>(model_.Edit(
        [&](LabelDocument& store, const FlashContents&) { store.Labels().SetStyle(style, EditOrigin::Editor); }));
    if (SwitcherStore* memory = Memory()) {
        // What was committed comes back as it stood; the start-up read then
        // adopts what the flash holds for every label but the pending ones.
        const auto stored = memory->Labels();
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
        model_.SetStore(memory);
        worker_.SetStore(memory);
        model_.Restored(pending);
    }
    model_.SetEditHook([this](EditPace pace) { worker_.Edited(pace); });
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

Result<RestoredStore> LabelService::RestoreStore(const std::string& file)
{
    RestoredStore outcome;
    const std::string path = store_.Path();
    if (!memory_)
        return Failure{FailureKind::Failed, "the server has no database"};
    // Read into a database of the program's, beside the one in use, so that
    // the swap below cannot fail for the file's sake.
    const std::string staged = path + ".restore";
    std::string why;
    if (!RestoreDatabase(file, staged, CheckLabelText, outcome.report, why)) {
        // The reason names the server's own file: the client knows its upload.
        for (const std::string& name : {file, staged})
            for (size_t at; (at = why.find(name)) != std::string::npos;)
                why.replace(at, name.size(), "the file");
        return Failure{FailureKind::Refused, why};
    }
    outcome.kept = path + ".before-restore";
    RemoveDatabaseFiles(outcome.kept);
    if (const Outcome copied = store_.Backup(outcome.kept); !copied) {
        RemoveDatabaseFiles(staged);
        return Failure{FailureKind::Failed,
                       "the database in use could not be kept, nothing is restored: " + copied.Why().reason};
    }
    bool replaced = false;
    std::string failure;
    const Outcome stored = model_.Exclusive([&](LabelDocument& document, const FlashContents& known) {
        if (const Outcome put = store_.Replace(staged); !put) {
            failure = put.Why().reason;
            return;
        }
        replaced = true;
        const auto labels = memory_->Labels();
        {
            LabelSet::Batch batch(document.Labels());
            for (const SlotBinding& binding : SlotBindings)
                if (const std::optional<StoredLabel>& label = labels[size_t(binding.Slot)]) {
                    document.Labels().SetText(binding.Slot, label->text, EditOrigin::Api);
                    document.Labels().SetColour(binding.Slot, label->colour, EditOrigin::Api);
                }
        }
        document.Render();
        std::vector<std::pair<int, bool>> pending;
        for (const SlotBinding& binding : SlotBindings)
            if (labels[size_t(binding.Slot)]) {
                pending.push_back({binding.Slot, document.StateOf(binding.Slot, known) != LabelState::Written});
                outcome.pending += pending.back().second ? 1 : 0;
            }
        if (const Outcome marked = memory_->SetPending(pending); !marked)
            failure = "the labels were restored, their states in the flash not: " + marked.Why().reason;
    });
    RemoveDatabaseFiles(staged);
    if (!replaced)
        return Failure{FailureKind::Failed, "nothing is restored: " + (stored ? failure : stored.Why().reason)};
    if (!stored)
        return stored.Why();
    if (!failure.empty())
        return Failure{FailureKind::Failed, failure};
    if (log_ && !outcome.report.leftOut.empty()) {
        std::string list;
        for (const std::string& item : outcome.report.leftOut)
            list += (list.empty() ? "" : ", ") + item;
        log_("the restore left out what the file held besides this program's tables (none of it ran): " + list);
    }
    return outcome;
}
