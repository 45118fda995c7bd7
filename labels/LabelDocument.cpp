/*
 * Keeps label pictures in step with text and style, and moves labels between the set and the flash
 * records without talking to a device itself. Revision counters drive it: rendering compares them
 * to find stale slots, and a snapshot of them lets records read later spare labels edited in
 * between. Prepare comes before a write, ApplyRecords after the reading that follows it. StateOf
 * compares the slot bitmaps as they stand, so Render has to run first.
 */
#include "labels/LabelDocument.h"

#include "platform/CodePage.h"

#include <cstring>

const char* StateName(LabelState state)
{
    switch (state) {
    case LabelState::Written: return "written";
    case LabelState::Pending: return "pending";
    case LabelState::Unknown: return "unknown";
    }
    return "";
}

// A new style makes every picture stale, so all slots are redrawn, those without a source
// included. Otherwise a source's slot is redrawn when its revision differs from the one noted at
// its last rendering: two edited labels give 2, and a second call straight after gives 0.
int LabelDocument::Render()
{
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
    // Taken before rendering, so that an edit made from here on shows as a changed revision and
    // ApplyRecords keeps it.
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
            const std::string stored(record.begin(), record.end());
            // A record filled to its last byte can vouch for that many bytes of the text and no
            // more. With records of 32 bytes, a text of 40 whose first 32 match stays at 40
            // instead of being cut.
            if (ToAnsi(text).substr(0, NameRecord::Size) != stored)
                text = FromAnsi(stored);
            labels_.SetText(slot, text, EditOrigin::ReadBack);
        }
        labels_.SetColour(slot, records.ColourOf(slot), EditOrigin::ReadBack);
    }
}

LabelState LabelDocument::StateOf(int slot, const FlashContents& known) const
{
    using R = LabelFlashImage::RegionId;
    const int32_t nameOffset = slot * NameRecord::Size;
    const int32_t colourOffset = slot * ColourRecord::Size;
    if (!known.Known(R::Bitmaps, slot) || !known.Known(R::Names, nameOffset / LabelPage::Size) ||
        !known.Known(R::Colours, colourOffset / LabelPage::Size))
        return LabelState::Unknown;

    uint8_t page[LabelPage::Size];
    EncodePage(slots_[slot].Bitmap, page);
    if (std::memcmp(page, known.Page(R::Bitmaps, slot), sizeof page) != 0)
        return LabelState::Pending;

    // The name's bytes after its terminator are whatever the record held.
    const uint8_t* name = known.At(R::Names, nameOffset);
    // Encoding over a copy of the stored record makes the leftover bytes compare equal; starting
    // from a blank buffer, they would turn a written name into a pending one.
    uint8_t wanted[NameRecord::Size];
    std::memcpy(wanted, name, sizeof wanted);
    NameRecord::Encode(wanted, labels_.Text(slot));
    if (std::memcmp(name, wanted, sizeof wanted) != 0)
        return LabelState::Pending;

    uint8_t colour[ColourRecord::Size];
    ColourRecord::Encode(colour, labels_.Colour(slot));
    if (std::memcmp(colour, known.At(R::Colours, colourOffset), sizeof colour) != 0)
        return LabelState::Pending;
    return LabelState::Written;
}
