/*
 * Opens the database, starts and stops switchers, and replaces the database's contents while they
 * run. OpenStore has to come before Start, because a switcher is given its part of the store only
 * when the store is already open. Start builds a switcher, hands it its memory and style, and
 * registers it once its device start has succeeded or found no chip. RestoreStore prepares its
 * files first, then swaps the contents under nested model locks and lets ReloadLabels bring each
 * document into line with them.
 */
#include "server/switcher/LabelService.h"

#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"
#include "server/json/RequestBody.h"

#include <functional>

namespace
{
// The labels `memory` holds set in `document` (origin API), and whether the
// flash holds each as it now stands stored; the number pending.
int64_t ReloadLabels(SwitcherStore& memory, LabelDocument& document, const FlashContents& known, std::string& failure)
{
    // A slot without a stored label is skipped in both loops, so the document keeps whatever it
    // had there.
    const auto labels = memory.Labels();
    {
        LabelSet::Batch batch(document.Labels());
        for (const SlotBinding& binding : SlotBindings)
            if (const std::optional<StoredLabel>& label = labels[size_t(binding.Slot)]) {
                document.Labels().SetText(binding.Slot, label->text, EditOrigin::Api);
                document.Labels().SetColour(binding.Slot, label->colour, EditOrigin::Api);
            }
    }
    // Rendered before StateOf is asked, so that the states are those of the restored labels and
    // not of what was drawn before.
    document.Render();
    int64_t pending = 0;
    std::vector<std::pair<int, bool>> states;
    for (const SlotBinding& binding : SlotBindings)
        if (labels[size_t(binding.Slot)]) {
            states.push_back({binding.Slot, document.StateOf(binding.Slot, known) != LabelState::Written});
            pending += states.back().second ? 1 : 0;
        }
    // One failure string serves the whole restore: the marks are still attempted after an earlier
    // switcher's failure, but the first reason is the one kept.
    if (const Outcome marked = memory.SetPending(states); !marked && failure.empty())
        failure = "the labels were restored, their states in the flash not: " + marked.Why().reason;
    return pending;
}
} // namespace

LabelService::LabelService()
{
    // Subscribed before a switcher can exist, so the metrics count from the first start on.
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
    // Copied before the move below; RestoreStore uses this copy to report what it left out.
    log_ = log;
    store_.SetLog(std::move(log));
    store_.Prune(auditDays);
    return {};
}

SessionResult LabelService::Start(const SwitcherStart& start, std::string& explanation,
                                  std::shared_ptr<Switcher>* started)
{
    const std::string& name = start.name;
    const WorkerOptions& options = start.worker;
    if (switchers_.Find(name)) {
        explanation = "there is a switcher named " + name + " already";
        return SessionResult::BadAddress;
    }
    auto switcher = std::make_shared<Switcher>(name, hub_);
    if (store_.IsOpen()) {
        const Result<SwitcherStore*> memory = store_.Switcher(name, BoundSlotLayout());
        if (!memory) {
            explanation = store_.Path() + ": " + memory.Why().reason;
            return SessionResult::NoSocket;
        }
        switcher->SetMemory(*memory);
    }
    // Listed at the first start that gets this far and then reused, so a face installed later is
    // not seen by later starts.
    if (!facesListed_) {
        faces_ = FontRasteriser::ListFaces();
        facesListed_ = true;
    }
    std::string warning;
    switcher->SetStyleFile(start.styleFile);
    const LabelStyle style = StyleOf(LoadStoredSettings(start.styleFile), faces_, &warning);
    switcher->SetStyleWarning(warning);
    if (!warning.empty() && options.log)
        options.log("warning: " + warning);
    const SessionResult result = switcher->Start(style, options, explanation);
    // NoChip counts as started, and the switcher is registered all the same. After any other
    // failure the only shared pointer goes here, and the Switcher's destructor stops it.
    if (result != SessionResult::Connected && result != SessionResult::NoChip)
        return result;
    switchers_.Add(switcher);
    if (started)
        *started = std::move(switcher);
    return result;
}

void LabelService::Stop()
{
    // Walks a copy of the list, so the registry's mutex is not held while a worker finishes. The
    // switchers stay registered.
    for (const SwitcherRegistry::Entry& switcher : switchers_.All())
        switcher->Stop();
}

Result<RestoredStore> LabelService::RestoreStore(const std::string& file)
{
    RestoredStore outcome;
    const std::string path = store_.Path();
    if (!store_.IsOpen())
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
    // The copy kept by an earlier restore goes first, so there is one at most. The backup must
    // then succeed before the contents in use are touched.
    RemoveDatabaseFiles(outcome.kept);
    if (const Outcome copied = store_.Backup(outcome.kept); !copied) {
        RemoveDatabaseFiles(staged);
        return Failure{FailureKind::Failed,
                       "the database in use could not be kept, nothing is restored: " + copied.Why().reason};
    }
    // Every switcher's model lock, in the registry's order, then the swap;
    // each switcher's labels taken from the new contents under its own.
    bool replaced = false;
    std::string failure;
    const std::vector<SwitcherRegistry::Entry> all = switchers_.All();
    // A std::function, because it calls itself: one level per switcher, so that each lock is still
    // held when the next is taken. With two switchers, under(0) locks the first, under(1) the
    // second and under(2) swaps; on the way out the second's labels are reloaded and its lock let
    // go, then the first's. With no switchers, under(0) swaps at once.
    std::function<Outcome(size_t)> under = [&](size_t index) -> Outcome {
        if (index == all.size()) {
            if (const Outcome put = store_.Replace(staged); !put) {
                failure = put.Why().reason;
                return put;
            }
            replaced = true;
            return {};
        }
        Switcher& switcher = *all[index];
        Outcome inner;
        const Outcome locked = switcher.Model().Exclusive([&](LabelDocument& document, const FlashContents& known) {
            inner = under(index + 1);
            if (inner && switcher.Memory())
                outcome.pending += ReloadLabels(*switcher.Memory(), document, known, failure);
        });
        // If Exclusive fails without running its work, inner is still the default success, so
        // locked has to be looked at first.
        return !locked ? locked : inner;
    };
    const Outcome stored = under(0);
    RemoveDatabaseFiles(staged);
    // Tested apart from stored, which can also fail after the swap, on the way out through the
    // locks; the message must not say then that nothing was restored.
    if (!replaced)
        return Failure{FailureKind::Failed,
                       "nothing is restored: " + (failure.empty() ? stored.Why().reason : failure)};
    if (!stored)
        return stored.Why();
    // The new contents are in place here, but some switcher's pending marks could not be stored,
    // so the caller gets that reason instead of the report.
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
