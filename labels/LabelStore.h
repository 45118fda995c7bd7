#pragma once
#include "labels/Cuts.h"
#include "labels/FlashContents.h"
#include "labels/FlashImage.h"
#include "labels/FlowObserver.h"
#include "labels/LabelSet.h"
#include "labels/Renderer.h"
#include "labels/SlotTable.h"
#include "labels/Transfer.h"

#include <array>
#include <cstdint>

class DataFlashEngine;

// Whether the flash holds a label as it stands: its text, its colour and its
// picture in the current style.
enum class LabelState { Written, Pending, Unknown };
const char* StateName(LabelState state); // "written", "pending", "unknown"

// The label store: the label set, the 256 slot bitmaps, the renderer, the
// flash image and what the flash holds, and the flows that move labels
// between them and the device. Built in one place and used by the editor,
// the tool, the server, the tests and the benchmarks. The flows report their
// failures through ShowMessage, one message each.
class LabelStore
{
  public:
    LabelStore();
    LabelStore(const LabelStore&) = delete;
    LabelStore& operator=(const LabelStore&) = delete;

    LabelSet& Labels() { return labels_; }
    const LabelSet& Labels() const { return labels_; }
    LabelSlotTable& Slots() { return slots_; }
    const LabelSlotTable& Slots() const { return slots_; }
    LabelRenderer& Renderer() { return renderer_; }
    LabelFlashImage& Image() { return image_; }
    const LabelFlashImage& Image() const { return image_; }
    const FlashContents& Contents() const { return contents_; }
    LabelTransfer& Transfer() { return transfer_; }

    // Renders every slot whose label changed since its last rendering (every
    // slot after a change of style, and at the first call), and finds what is
    // cut of each label it renders. Returns how many slots.
    int Render();
    // What the multiviewer does not show of the slot's label as last rendered
    // (nothing for a slot without a source).
    const LabelCuts& Cuts(int slot) const { return cuts_[size_t(slot)]; }
    // Renders, then composes the image from the slots and the set.
    void Compose();

    // The read-back: the name and colour regions into the buffers, then each
    // source's name (when its record holds one) and colour into the set.
    bool ReadBack(DataFlashEngine& engine, FlowObserver& observer);

    // The write: the name and colour regions first when the buffers do not
    // hold them, then the rendered and composed image, verified, then the
    // read-back.
    WriteReport Write(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer);

    // The same in steps, for a caller that lets edits go on while the device
    // works: only the steps that take `engine` talk to the device, and only
    // Prepare and ApplyRecords touch the set.
    struct Snapshot {
        std::array<uint64_t, BoundSlotCount> revisions{};
    };
    bool EnsureRecords(DataFlashEngine& engine, FlowObserver& observer);
    // Every source's revision as it is now; Prepare takes it, then composes.
    Snapshot Revisions() const;
    Snapshot Prepare();
    WriteReport Transfer(DataFlashEngine& engine, WriteMode mode, FlowObserver& observer);
    bool ReadRecords(DataFlashEngine& engine, FlowObserver& observer);
    // Names and colours from the buffers into the set, origin ReadBack. A
    // name that is the text as the record stores it (StorableText) leaves the
    // text as it is, with its characters above U+00FF. A record without a
    // name leaves the text as it is, except that a record of 32 characters
    // without terminator (not erased flash) is taken as those 32 characters
    // when the text is not already stored as them; an erased record leaves a
    // placeholder a placeholder. Sources changed since `since` (when given)
    // keep their edits.
    void ApplyRecords(const Snapshot* since = nullptr);

    // Everything the flash holds in the three regions read afresh: the
    // read-back, then every bitmap page.
    bool ReadFlash(DataFlashEngine& engine, FlowObserver& observer);

    // Nothing of the three regions is known any more (the device went away:
    // it may come back with other contents): every state is unknown until
    // the flash is read again.
    void ForgetFlash();

    // Against what `known` says the flash holds (the store's own contents, or
    // a copy of them). The slot must be rendered.
    LabelState StateOf(int slot, const FlashContents& known);

    // A write failed after it had begun to erase: the device may hold no
    // labels until a write succeeds.
    bool WriteIncomplete() const { return writeIncomplete_; }

  private:
    bool Fail(const char* message, FlowObserver& observer);

    LabelSet labels_;
    LabelSlotTable slots_;
    LabelRenderer renderer_;
    LabelFlashImage image_;
    FlashContents contents_;
    LabelTransfer transfer_;
    std::array<uint64_t, BoundSlotCount> rendered_{};
    std::array<LabelCuts, LabelSlotTable::SlotCount> cuts_{};
    uint64_t renderedStyle_ = 0;
    bool renderedOnce_ = false;
    bool writeIncomplete_ = false;
};
