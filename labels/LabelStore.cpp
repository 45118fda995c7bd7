/*
 * Runs the label flows against the device: records are read into the image, labels are rendered
 * and composed into it, the transfer writes it, and the records read back go into the set. The
 * image is shared, since contents_ and transfer_ are both built on it. A write goes through
 * EnsureRecords, Prepare, Transfer, ReadRecords and ApplyRecords in that order, and the snapshot
 * from Prepare is carried to the last step.
 */
#include "labels/LabelStore.h"

#include "platform/CodePage.h"
#include "platform/Message.h"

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

// Members are constructed in the order the class declares them, so image_ has to stay declared
// ahead of contents_, and both ahead of transfer_, which takes them.
LabelStore::LabelStore() : contents_(image_), transfer_(image_, contents_) {}

int LabelStore::Render()
{
    // renderedOnce_ forces the first full rendering even if the set's style revision equals the 0
    // that renderedStyle_ starts with.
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
        // Reached after a full rendering too: without noting each source's revision then, the next
        // call would render those slots again.
        cuts_[size_t(slot)] = FindCuts(renderer_, labels_.Text(slot), labels_.Style());
        rendered_[i] = revision;
    }
    renderedStyle_ = labels_.StyleRevision();
    renderedOnce_ = true;
    return rendered;
}

void LabelStore::Compose()
{
    // The image takes its pictures from the slots, so a slot left stale here would be stored with
    // its old picture.
    Render();
    image_.Compose(slots_, labels_);
}

bool LabelStore::Fail(const char* message, FlowObserver& observer)
{
    ShowMessage(message);
    observer.Busy(false);
    return false;
}

bool LabelStore::ReadRecords(DataFlashEngine& engine, FlowObserver& observer)
{
    observer.Busy(true);
    if (!transfer_.ReadRecords(engine, observer))
        return Fail(ReadPageErrorMessage, observer);
    observer.Busy(false);
    return true;
}

void LabelStore::ApplyRecords(const Snapshot* since)
{
    LabelSet::Batch batch(labels_);
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        // With revision 7 in the snapshot and an edit that made it 8, the whole slot is passed
        // over, its colour included.
        if (since && since->revisions[i] != labels_.Revision(slot))
            continue; // edited while the device worked: the edit stays
        // A text that the record holds as it stands keeps the characters the
        // record cannot hold; setting it again marks it as given.
        std::string text = labels_.Text(slot);
        if (auto name = image_.NameOf(slot)) {
            if (*name != StorableText(text))
                text = *name;
            labels_.SetText(slot, text, EditOrigin::ReadBack);
        } else if (const auto record = image_.NameRecordOf(slot); !NameRecord::Erased(record)) {
            const std::string stored(record.begin(), record.end());
            if (ToAnsi(text).substr(0, NameRecord::Size) != stored)
                text = FromAnsi(stored);
            labels_.SetText(slot, text, EditOrigin::ReadBack);
        }
        labels_.SetColour(slot, image_.ColourOf(slot), EditOrigin::ReadBack);
    }
}

bool LabelStore::ReadBack(DataFlashEngine& engine, FlowObserver& observer)
{
    if (!ReadRecords(engine, observer))
        return false;
    // No snapshot is given, so what the records hold replaces the labels even where they were
    // edited during the reading.
    ApplyRecords();
    return true;
}

bool LabelStore::EnsureRecords(DataFlashEngine& engine, FlowObserver& observer)
{
    // Never store records that were not read: fetch them first.
    return transfer_.HoldsRecords() || ReadRecords(engine, observer);
}

LabelStore::Snapshot LabelStore::Revisions() const
{
    Snapshot snapshot;
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        snapshot.revisions[i] = labels_.Revision(SlotBindings[i].Slot);
    return snapshot;
}

LabelStore::Snapshot LabelStore::Prepare()
{
    const Snapshot snapshot = Revisions();
    Compose();
    return snapshot;
}

WriteReport LabelStore::Transfer(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer)
{
    observer.Busy(true);
    WriteReport report = transfer_.Write(engine, mode, observer);
    // The flag changes only when something was erased. A write that fails before its first erase
    // leaves the flash as it was, and so leaves the earlier verdict standing.
    if (report.blockErases + report.pageErases > 0)
        writeIncomplete_ = !report.ok;
    if (!report.ok) {
        Fail(report.message.c_str(), observer);
        return report;
    }
    // The progress bar's last maximum: the name pages that the read-back reads.
    observer.Progress(FlowPhase::ReadBack, 0, image_.NameSize / LabelPage::Size);
    observer.Busy(false);
    return report;
}

WriteReport LabelStore::Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer)
{
    observer.Busy(true);
    if (!EnsureRecords(engine, observer)) {
        WriteReport report;
        report.mode = mode;
        report.message = ReadPageErrorMessage;
        return report;
    }
    const Snapshot snapshot = Prepare();
    WriteReport report = Transfer(engine, mode, observer);
    if (report.ok) {
        // A failed reading here does not change ok: the labels were written, and readBack alone
        // tells the caller that the set was not updated from the device.
        report.readBack = ReadRecords(engine, observer);
        if (report.readBack)
            ApplyRecords(&snapshot);
    }
    return report;
}

bool LabelStore::ReadFlash(DataFlashEngine& engine, FlowObserver& observer)
{
    if (!ReadBack(engine, observer))
        return false;
    // Forgotten before the reading starts, so that pages a failed reading did not reach count as
    // unknown instead of keeping their old contents.
    contents_.ForgetRegion(LabelFlashImage::Bitmaps);
    observer.Busy(true);
    if (!transfer_.LearnBitmaps(engine, observer))
        return Fail(ReadPageErrorMessage, observer);
    observer.Busy(false);
    return true;
}

void LabelStore::ForgetFlash()
{
    for (const auto id : {LabelFlashImage::Bitmaps, LabelFlashImage::Names, LabelFlashImage::Colours})
        contents_.ForgetRegion(id);
}

LabelState LabelStore::StateOf(int slot, const FlashContents& known)
{
    using R = LabelFlashImage::RegionId;
    // Each slot has a bitmap page of its own, but names and colours share pages. With records of
    // 32 bytes, the name of slot 10 starts at byte 320 of its region, and dividing by the page
    // size gives the page to look up. All three pages must be known before any bytes are compared.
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
