/*
 * Puts the label model, the device worker and the database together, brings back the stored labels
 * at start and exchanges the database on a restore. OpenStore has to come before Start, which
 * restores labels only from an open store. Start loads the document first and only then connects
 * the store and the edit hook, so that loading is not itself recorded as an edit. RestoreStore
 * prepares a copy beside the database, keeps a backup of the one in use and then swaps, so a
 * failure before the swap leaves the database as it was.
 */
#include "server/LabelService.h"

#include "labels/model/Settings.h"
#include "labels/render/FontRasteriser.h"

#include <filesystem>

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
    // Set while the model has no store and no edit hook: the style is neither committed nor
    // reported to the worker as an edit. SetStore later takes it as the committed one.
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
                // The stored labels are indexed by slot number. A slot without an entry is passed
                // over and keeps what the document holds.
                const std::optional<StoredLabel>& label = stored[size_t(binding.Slot)];
                if (!label)
                    continue;
                // ReadBack marks the values as nothing new for the flash; those that still have to
                // be written are listed in `pending` and handed to the worker.
                document.Labels().SetText(binding.Slot, label->text, EditOrigin::ReadBack);
                document.Labels().SetColour(binding.Slot, label->colour, EditOrigin::ReadBack);
                if (label->pending)
                    pending.push_back(binding.Slot);
            }
        });
        // Only now, after the labels are in: with the store set earlier, the edit above would
        // commit every restored label again as a change from the device.
        model_.SetStore(&store_);
        worker_.SetStore(&store_);
        worker_.Restored(pending);
    }
    // Connected after the style and the labels are loaded, because a change of style calls the
    // hook, and before the worker starts, so that later edits reach it.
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

namespace
{
// The counts of what a database of this program's schema holds; false with
// the reason when it is not one.
bool CountRows(const std::string& file, RestoreOutcome& outcome)
{
    SqliteConnection db;
    if (!db.Open(file, false, outcome.why))
        return false;
    // Each query is paired with the field it fills. A query that yields no number, as when its
    // table is missing, marks the file as not a Panelmark database.
    const std::pair<const char*, int64_t*> counts[] = {{"SELECT count(*) FROM labels", &outcome.labels},
                                                       {"SELECT count(*) FROM shows", &outcome.shows},
                                                       {"SELECT count(*) FROM writes", &outcome.writes},
                                                       {"SELECT count(*) FROM audit", &outcome.audit}};
    for (const auto& [sql, count] : counts) {
        const std::optional<int64_t> value = db.QueryInt(sql, outcome.why);
        if (!value) {
            outcome.why = "the file is not a Panelmark database (" + outcome.why + "); nothing is restored";
            return false;
        }
        *count = *value;
    }
    return true;
}
} // namespace

RestoreOutcome LabelService::RestoreStore(const std::string& file)
{
    RestoreOutcome outcome;
    const std::string path = store_.Path();
    // Returns the outcome as filled so far, with the status added: 400 when the uploaded file is
    // at fault, 500 when the server could not do its part.
    const auto fail = [&](int status, const std::string& why) {
        outcome.status = status;
        outcome.why = why;
        return outcome;
    };
    {
        // Read from the upload itself, before the migration, so the outcome names the schema the
        // file came with. A file that cannot be opened is not refused here but by RestoreDatabase
        // below.
        SqliteConnection uploaded;
        std::string why;
        if (uploaded.Open(file, false, why))
            outcome.schema = uploaded.QueryInt("PRAGMA user_version", why).value_or(0);
    }
    // Checked and migrated beside the database, so that the swap below
    // cannot fail for the file's sake.
    const std::string staged = path + ".restore";
    std::error_code error;
    // Clears what an earlier attempt may have left. The error is ignored, since usually there is
    // no such file.
    std::filesystem::remove(staged, error);
    std::string why;
    if (!RestoreDatabase(file, staged, why)) {
        std::filesystem::remove(staged, error);
        // The reason names the server's own file: the client knows its upload.
        for (const std::string& name : {file, staged})
            for (size_t at; (at = why.find(name)) != std::string::npos;)
                why.replace(at, name.size(), "the file");
        return fail(400, why);
    }
    // Counts the staged copy, not the upload, so the tables are looked for after the migration.
    if (!CountRows(staged, outcome)) {
        std::filesystem::remove(staged, error);
        return fail(400, outcome.why);
    }
    outcome.kept = path + ".before-restore";
    // Only one such copy is kept: a second restore replaces the backup made by the first.
    std::filesystem::remove(outcome.kept, error);
    if (!store_.Backup(outcome.kept, why)) {
        std::filesystem::remove(staged, error);
        return fail(500, "the database in use could not be kept, nothing is restored: " + why);
    }
    // Tells a failed swap from a failure after it: without it, an error in SetPending would be
    // answered as "nothing is restored" although the database had been exchanged.
    bool replaced = false;
    std::string failure;
    const bool stored = model_.Exclusive(
        [&](LabelDocument& document, const FlashContents& known) {
            if (!store_.Replace(staged, failure))
                return;
            replaced = true;
            const auto labels = store_.Labels();
            {
                LabelSet::Batch batch(document.Labels());
                for (const SlotBinding& binding : SlotBindings)
                    if (const std::optional<StoredLabel>& label = labels[size_t(binding.Slot)]) {
                        // Api rather than ReadBack, because the flash need not hold these labels;
                        // LabelModel treats every origin but ReadBack as unwritten.
                        document.Labels().SetText(binding.Slot, label->text, EditOrigin::Api);
                        document.Labels().SetColour(binding.Slot, label->colour, EditOrigin::Api);
                    }
            }
            document.Render();
            std::vector<std::pair<int, bool>> pending;
            for (const SlotBinding& binding : SlotBindings)
                if (labels[size_t(binding.Slot)]) {
                    // Any state but Written counts as pending. With three stored labels of which
                    // the flash holds one, outcome.pending ends at 2.
                    pending.push_back({binding.Slot, document.StateOf(binding.Slot, known) != LabelState::Written});
                    outcome.pending += pending.back().second ? 1 : 0;
                }
            if (!store_.SetPending(pending, failure))
                failure = "the labels were restored, their states in the flash not: " + failure;
        },
        failure);
    std::filesystem::remove(staged, error);
    if (!replaced)
        return fail(500, "nothing is restored: " + failure);
    // Reached with the new database in use: the 500 here reports what went wrong after the swap,
    // not that the old data is back.
    if (!stored || !failure.empty())
        return fail(500, failure);
    return outcome;
}
