#pragma once
#include "labels/model/SlotTable.h"
#include "labels/model/Style.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Who changed a label: the editor's boxes, the server's page or its API, a
// router controller over TSL, a label-set file, the device (a read-back),
// the factory defaults, or a video router whose routes the label follows.
enum class EditOrigin { Editor, Web, Api, Tsl, File, ReadBack, Defaults, Router };
inline constexpr size_t EditOriginCount = static_cast<size_t>(EditOrigin::Router) + 1;
// "editor", "web", "api", "tsl", "csv", "read", "defaults", "router"
const char* OriginName(EditOrigin origin);

struct LabelEvent {
    enum class Kind {
        Text,    // a source's text changed
        Colour,  // a source's colour changed
        Style,   // the style changed
        Settled, // the changes so far are complete: a view renders now
    };
    Kind kind;
    int slot = NoSlot; // for Text and Colour
    EditOrigin origin = EditOrigin::Editor;
};

// The label set: the text and font colour of each of the 99 sources and the
// one style they share. It is the one home of a label: the renderer and the
// flash image read it, the editor's boxes, the tool's files and the server's
// JSON are views of it. Every change is announced to the listeners at once;
// an assignment equal to the value held announces nothing. Changes made inside
// a Batch end with one Settled event when the outermost batch ends (a change
// outside any batch is followed by its own). Not thread-safe: one thread, or
// the owner's lock.
class LabelSet
{
  public:
    static constexpr const char* DesignText = "Name";    // what every source holds before anything is read
    static constexpr uint32_t DesignColour = 0x00FFFFFF; // white; colours are 0x00BBGGRR

    LabelSet();

    // For a bound slot; an unbound slot throws std::out_of_range.
    const std::string& Text(int slot) const;
    uint32_t Colour(int slot) const;
    const LabelStyle& Style() const { return style_; }

    // True while nothing has given the slot a text (no edit, no defaults, no
    // read-back that found a name): it holds the placeholder DesignText, which
    // is nobody's label.
    bool HoldsPlaceholder(int slot) const { return !At(slot).given; }

    // Grow with every change of the slot's text or colour, and of the style.
    uint64_t Revision(int slot) const;
    uint64_t StyleRevision() const { return styleRevision_; }

    // False when the value is already held: nothing is announced (the text
    // still counts as given).
    bool SetText(int slot, const std::string& text, EditOrigin origin);
    bool SetColour(int slot, uint32_t colour, EditOrigin origin);
    bool SetStyle(const LabelStyle& style, EditOrigin origin);

    // The factory labels: every colour white, then the default texts in the
    // order the editor's "Default" loads them (the inputs, clip players,
    // picture-in-picture and buses, then the input boards, then the
    // auxiliary outputs), one batch.
    void RestoreDefaults(EditOrigin origin = EditOrigin::Defaults);

    using Listener = std::function<void(const LabelEvent&)>;
    int Subscribe(Listener listener);
    void Unsubscribe(int id);

    // Groups changes into one Settled event.
    class Batch
    {
      public:
        explicit Batch(LabelSet& set);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        LabelSet& set_;
    };

  private:
    struct Label {
        std::string text = DesignText;
        uint32_t colour = DesignColour;
        uint64_t revision = 0;
        bool given = false; // a text was set, even one equal to DesignText
    };
    Label& At(int slot);
    const Label& At(int slot) const;
    void Announce(const LabelEvent& event);
    void EndBatch();

    std::array<Label, BoundSlotCount> labels_;
    LabelStyle style_;
    uint64_t styleRevision_ = 0;
    uint64_t nextRevision_ = 1;
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;
    int batchDepth_ = 0;
    bool changedInBatch_ = false;
    EditOrigin lastOrigin_ = EditOrigin::Editor;
};
