/*
 * Keeps the slot bitmaps in step with the label set by comparing revisions, and compares them with
 * what the flash is known to hold. Prepare notes the revisions, renders and composes; given that
 * snapshot, ApplyRecords can tell later edits from values it may overwrite. The questions about
 * the flash encode a slot's bitmap into a page and diff it together with text and colour. They do
 * not render, so Render must have run since the last change.
 */
#include "labels/model/LabelDocument.h"

#include "labels/image/SlotDiff.h"
#include "platform/CodePage.h"

const char* StateName(LabelState state)
{
    switch (state) {
    case LabelState::Written: return "written";
    case LabelState::Pending: return "pending";
    case LabelState::Unknown: return "unknown";
    }
    return "";
}

int LabelDocument::Render()
{
    // Label and style revisions start at 0, as do the values remembered here, so without
    // renderedOnce_ the first call would find nothing to draw.
    const bool all = !renderedOnce_ || renderedStyle_ != labels_.StyleRevision();
    int rendered = 0;
    if (all) {
        renderer_.RenderAllSlots(slots_, labels_);
        rendered = LabelSlotTable::SlotCount;
    }
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        const uint64_t revision = labels_.Revision(slot);
        if (!all) {
            if (rendered_[i] == revision)
                continue;
            renderer_.RenderSlot(slots_, labels_, slot);
            ++rendered;
        }
        // Cuts depend on the style as well as the text, so a full rendering finds them anew for
        // each source.
        cuts_[size_t(slot)] = FindCuts(renderer_, labels_.Text(slot), labels_.Style());
        rendered_[i] = revision;
    }
    renderedStyle_ = labels_.StyleRevision();
    renderedOnce_ = true;
    return rendered;
}

LabelDocument::Snapshot LabelDocument::Revisions() const
{
    Snapshot snapshot;
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        snapshot.revisions[i] = labels_.Revision(SlotBindings[i].Slot);
    return snapshot;
}

LabelDocument::Prepared LabelDocument::Prepare()
{
    Prepared prepared;
    // An edit made after Prepare returns raises its source's revision above the one noted here,
    // which is how ApplyRecords recognises it.
    prepared.since = Revisions();
    Render();
    prepared.labels = ComposeLabels(slots_, labels_);
    return prepared;
}

void LabelDocument::ApplyRecords(const LabelFlashImage& records, const Snapshot* since)
{
    LabelSet::Batch batch(labels_);
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        // One revision covers both text and colour, so an edit of either keeps the whole source
        // from being overwritten.
        if (since && since->revisions[i] != labels_.Revision(slot))
            continue; // edited while the device worked: the edit stays
        // A text that the record holds as it stands keeps the characters the
        // record cannot hold; setting it again marks it as given.
        std::string text = labels_.Text(slot);
        if (auto name = records.NameOf(slot)) {
            if (*name != StorableText(text))
                text = *name;
            labels_.SetText(slot, text, EditOrigin::ReadBack);
        } else if (const auto record = records.NameRecordOf(slot); !NameRecord::Erased(record)) {
            if (!NameRecord::Holds(record, text))
                text = FromAnsi(std::string(record.begin(), record.end()));
            labels_.SetText(slot, text, EditOrigin::ReadBack);
        }
        labels_.SetColour(slot, records.ColourOf(slot), EditOrigin::ReadBack);
    }
}

LabelState LabelDocument::StateOf(int slot, const FlashContents& known) const
{
    using R = LabelFlashImage::RegionId;
    // Slot times record size is the record's byte offset, and dividing by the page size gives the
    // page it starts in. A bitmap has a page of its own, so there the slot is the page number.
    if (!known.Known(R::Bitmaps, slot) || !known.Known(R::Names, slot * NameRecord::Size / LabelPage::Size) ||
        !known.Known(R::Colours, slot * ColourRecord::Size / LabelPage::Size))
        return LabelState::Unknown;
    std::array<uint8_t, LabelPage::Size> page;
    EncodePage(slots_[slot].Bitmap, page);
    const IntendedSlot intended{page, labels_.Text(slot), labels_.Colour(slot)};
    return DiffSlot(intended, HeldSlot::Of(known, slot)).Equal() ? LabelState::Written : LabelState::Pending;
}

LabelInFlash LabelDocument::InFlashOf(int slot, const FlashContents& known) const
{
    // Asked first because StateOf has no value for erased flash; what remains undecided is then
    // either Written or Old.
    if (const std::optional<LabelInFlash> said = ErasedOrUnknown(known, slot))
        return *said;
    return StateOf(slot, known) == LabelState::Written ? LabelInFlash::Written : LabelInFlash::Old;
}

bool LabelDocument::NameMayBeRecordForm(int slot, const FlashContents& known) const
{
    using R = LabelFlashImage::RegionId;
    const std::string& text = labels_.Text(slot);
    // The colour page need not be known, as a difference in colour plays no part in the answer.
    if (!BindingOfSlot(slot) || text.find('?') == std::string::npos || !known.Known(R::Bitmaps, slot) ||
        !known.Known(R::Names, slot * NameRecord::Size / LabelPage::Size))
        return false;
    std::array<uint8_t, LabelPage::Size> page;
    EncodePage(slots_[slot].Bitmap, page);
    const SlotDiff diff = DiffSlot({page, text, labels_.Colour(slot)}, HeldSlot::Of(known, slot));
    return !diff.name && diff.picture && diff.picture->pixels > 0;
}
