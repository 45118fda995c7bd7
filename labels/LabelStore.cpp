#include "labels/LabelStore.h"

#include "platform/CodePage.h"
#include "platform/Message.h"

#include <algorithm>
#include <cstring>

namespace
{
// A name record that reads as erased flash.
bool Erased(std::span<const uint8_t> record)
{
    return std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0xFF; });
}
} // namespace

const char* StateName(LabelState state)
{
    switch (state) {
    case LabelState::Written: return "written";
    case LabelState::Pending: return "pending";
    case LabelState::Unknown: return "unknown";
    }
    return "";
}

LabelStore::LabelStore() : contents_(image_), transfer_(image_, contents_) {}

int LabelStore::Render()
{
    const bool all = !renderedOnce_ || renderedStyle_ != labels_.StyleRevision();
    int rendered = 0;
    if (all) {
        renderer_.RenderAllSlots(slots_, labels_);
        rendered = LabelSlotTable::SlotCount;
    } else {
        for (size_t i = 0; i < SlotBindings.size(); ++i) {
            if (rendered_[i] == labels_.Revision(SlotBindings[i].Slot))
                continue;
            renderer_.RenderSlot(slots_, labels_, SlotBindings[i].Slot);
            ++rendered;
        }
    }
    for (size_t i = 0; i < SlotBindings.size(); ++i)
        rendered_[i] = labels_.Revision(SlotBindings[i].Slot);
    renderedStyle_ = labels_.StyleRevision();
    renderedOnce_ = true;
    return rendered;
}

void LabelStore::Compose()
{
    Render();
    image_.Compose(slots_, labels_);
}

bool LabelStore::Fail(const char* message, FlowObserver& observer)
{
    ShowMessage(message);
    observer.Busy(false);
    return false;
}

bool LabelStore::ReadRecords(KW_RBF& engine, FlowObserver& observer)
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
        if (since && since->revisions[i] != labels_.Revision(slot))
            continue; // edited while the device worked: the edit stays
        if (auto name = image_.NameOf(slot)) {
            labels_.SetText(slot, *name, EditOrigin::ReadBack);
        } else {
            const auto record = image_.NameRecordOf(slot);
            const std::string stored(record.begin(), record.end());
            if (!Erased(record) && ToAnsi(labels_.Text(slot)).substr(0, NameRecord::Size) != stored)
                labels_.SetText(slot, FromAnsi(stored), EditOrigin::ReadBack);
        }
        labels_.SetColour(slot, image_.ColourOf(slot), EditOrigin::ReadBack);
    }
}

bool LabelStore::ReadBack(KW_RBF& engine, FlowObserver& observer)
{
    if (!ReadRecords(engine, observer))
        return false;
    ApplyRecords();
    return true;
}

bool LabelStore::EnsureRecords(KW_RBF& engine, FlowObserver& observer)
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

WriteReport LabelStore::Transfer(KW_RBF& engine, WriteMode mode, FlowObserver& observer)
{
    observer.Busy(true);
    WriteReport report = transfer_.Write(engine, mode, observer);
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

WriteReport LabelStore::Write(KW_RBF& engine, WriteMode mode, FlowObserver& observer)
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
        report.readBack = ReadRecords(engine, observer);
        if (report.readBack)
            ApplyRecords(&snapshot);
    }
    return report;
}

bool LabelStore::ReadFlash(KW_RBF& engine, FlowObserver& observer)
{
    if (!ReadBack(engine, observer))
        return false;
    for (int32_t k = 0; k < contents_.Pages(LabelFlashImage::Bitmaps); ++k)
        contents_.Forget(LabelFlashImage::Bitmaps, k);
    observer.Busy(true);
    if (!transfer_.LearnBitmaps(engine, observer))
        return Fail(ReadPageErrorMessage, observer);
    observer.Busy(false);
    return true;
}

void LabelStore::PageOf(int slot, uint8_t (&page)[LabelPage::Size])
{
    const LabelBitmap& bitmap = slots_[slot].Bitmap;
    std::memcpy(page, bitmap.Bytes(), LabelBitmap::ByteCount);
    std::memset(page + LabelBitmap::ByteCount, 0, sizeof page - LabelBitmap::ByteCount);
    for (size_t i = LabelHeader::Size; i < sizeof page; ++i)
        page[i] = ReverseBits(page[i]);
}

LabelState LabelStore::StateOf(int slot, const FlashContents& known)
{
    using R = LabelFlashImage::RegionId;
    const int32_t namePage = slot * NameRecord::Size / LabelPage::Size;
    const int32_t colourPage = slot * ColourRecord::Size / LabelPage::Size;
    if (!known.Known(R::Bitmaps, slot) || !known.Known(R::Names, namePage) || !known.Known(R::Colours, colourPage))
        return LabelState::Unknown;

    uint8_t page[LabelPage::Size];
    PageOf(slot, page);
    if (std::memcmp(page, known.Page(R::Bitmaps, slot), sizeof page) != 0)
        return LabelState::Pending;

    uint8_t name[NameRecord::Size];
    const size_t nameOffset = size_t(slot) * NameRecord::Size % LabelPage::Size;
    std::memcpy(name, known.Page(R::Names, namePage) + nameOffset, sizeof name);
    uint8_t wanted[NameRecord::Size];
    std::memcpy(wanted, name, sizeof wanted);
    NameRecord::Encode(std::span<uint8_t, NameRecord::Size>(wanted), labels_.Text(slot));
    if (std::memcmp(name, wanted, sizeof name) != 0)
        return LabelState::Pending;

    uint8_t colour[ColourRecord::Size];
    ColourRecord::Encode(std::span<uint8_t, ColourRecord::Size>(colour), labels_.Colour(slot));
    const size_t colourOffset = size_t(slot) * ColourRecord::Size % LabelPage::Size;
    if (std::memcmp(colour, known.Page(R::Colours, colourPage) + colourOffset, sizeof colour) != 0)
        return LabelState::Pending;
    return LabelState::Written;
}
