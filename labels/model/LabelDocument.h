#pragma once
#include "labels/image/FlashContents.h"
#include "labels/image/FlashImage.h"
#include "labels/image/FlashSurvey.h"
#include "labels/model/LabelSet.h"
#include "labels/model/SlotTable.h"
#include "labels/render/Cuts.h"
#include "labels/render/Renderer.h"

#include <array>
#include <cstdint>

// Whether the flash holds a label as it stands: its text, its colour and its
// picture in the current style.
enum class LabelState { Written, Pending, Unknown };
const char* StateName(LabelState state); // "written", "pending", "unknown"

// The label document: the label set, the 256 slot bitmaps drawn from it, the
// renderer and what is cut of each label. It talks to no device: a write
// takes a composed image from it (Prepare), and the records read back come
// into it (ApplyRecords). Whoever drives the device holds the flash side
// (DeviceFlash); the server keeps the document under its model lock.
class LabelDocument
{
  public:
    LabelDocument() = default;
    LabelDocument(const LabelDocument&) = delete;
    LabelDocument& operator=(const LabelDocument&) = delete;

    LabelSet& Labels() { return labels_; }
    const LabelSet& Labels() const { return labels_; }
    LabelSlotTable& Slots() { return slots_; }
    const LabelSlotTable& Slots() const { return slots_; }
    LabelRenderer& Renderer() { return renderer_; }

    // Renders every slot whose label changed since its last rendering (every
    // slot after a change of style, and at the first call), and finds what is
    // cut of each label it renders. Returns how many slots.
    int Render();
    // What the multiviewer does not show of the slot's label as last rendered
    // (nothing for a slot without a source).
    const LabelCuts& Cuts(int slot) const { return cuts_[size_t(slot)]; }

    // Each source's revision, as it was when a write was prepared or the
    // flash was read.
    struct Snapshot {
        std::array<uint64_t, BoundSlotCount> revisions{};
    };
    // Every source's revision as it is now.
    Snapshot Revisions() const;

    // What a write sends, as a value: the revisions, then every label rendered
    // and composed.
    struct Prepared {
        Snapshot since;
        ComposedLabels labels;
    };
    Prepared Prepare();

    // Names and colours from the records read (the flash side's name and
    // colour buffers) into the set, origin ReadBack. A name that is the text
    // as the record stores it (StorableText) leaves the text as it is, with
    // its characters above U+00FF. A record without a name leaves the text as
    // it is, except that a record of 32 characters without terminator (not
    // erased flash) is taken as those 32 characters when the text is not
    // already stored as them; an erased record leaves a placeholder a
    // placeholder. Sources changed since `since` (when given) keep their edits.
    void ApplyRecords(const LabelFlashImage& records, const Snapshot* since = nullptr);

    // Against what `known` says the flash holds (the flash side's contents,
    // or a snapshot of them). The slot must be rendered.
    LabelState StateOf(int slot, const FlashContents& known) const;
    // What the flash holds of the slot against its label as rendered now:
    // written, another label (old), erased, or not known (ErasedOrUnknown).
    LabelInFlash InFlashOf(int slot, const FlashContents& known) const;

    // Whether the source's text may be only the record's form of the label
    // the flash holds: the text holds '?', the flash's name record holds it,
    // and the flash's picture (known) is not what the text draws. A name read
    // back from a device that another text beyond Latin-1 was written to
    // looks so: the record holds '?' for what it cannot hold, the picture the
    // whole text. The slot must be rendered.
    bool NameMayBeRecordForm(int slot, const FlashContents& known) const;

  private:
    LabelSet labels_;
    LabelSlotTable slots_;
    LabelRenderer renderer_;
    std::array<uint64_t, BoundSlotCount> rendered_{};
    std::array<LabelCuts, LabelSlotTable::SlotCount> cuts_{};
    uint64_t renderedStyle_ = 0;
    bool renderedOnce_ = false;
};
