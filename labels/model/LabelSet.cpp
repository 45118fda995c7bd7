/*
 * Holds the labels by binding index and takes each real change through the same steps: store the
 * value, draw a revision from one shared counter, announce it. Announce calls the listeners, then
 * either marks the open batch as changed or sends Settled at once. Batch objects count their
 * nesting, and the outermost one to end sends the delayed Settled.
 */
#include "labels/model/LabelSet.h"

#include <stdexcept>
#include <vector>

const char* OriginName(EditOrigin origin)
{
    switch (origin) {
    case EditOrigin::Editor: return "editor";
    case EditOrigin::Web: return "web";
    case EditOrigin::Api: return "api";
    case EditOrigin::Tsl: return "tsl";
    case EditOrigin::File: return "csv";
    case EditOrigin::ReadBack: return "read";
    case EditOrigin::Defaults: return "defaults";
    case EditOrigin::Router: return "router";
    }
    return "";
}

LabelSet::LabelSet() = default;

LabelSet::Label& LabelSet::At(int slot)
{
    const int index = BindingIndexOfSlot(slot);
    if (index < 0)
        throw std::out_of_range("slot " + std::to_string(slot) + " has no source");
    return labels_[size_t(index)];
}

const LabelSet::Label& LabelSet::At(int slot) const
{
    // The cast is sound because the other overload only looks the label up and changes nothing.
    return const_cast<LabelSet*>(this)->At(slot);
}

const std::string& LabelSet::Text(int slot) const
{
    return At(slot).text;
}

uint32_t LabelSet::Colour(int slot) const
{
    return At(slot).colour;
}

uint64_t LabelSet::Revision(int slot) const
{
    return At(slot).revision;
}

bool LabelSet::SetText(int slot, const std::string& text, EditOrigin origin)
{
    Label& label = At(slot);
    // Set before the comparison: a source deliberately named "Name" would otherwise return early
    // and still count as a placeholder.
    label.given = true;
    if (label.text == text)
        return false;
    label.text = text;
    // Value and revision are stored before the announcement, so listeners already read the new
    // state. The counter starts at 1, which sets the first change apart from the initial 0.
    label.revision = nextRevision_++;
    Announce({LabelEvent::Kind::Text, slot, origin});
    return true;
}

bool LabelSet::SetColour(int slot, uint32_t colour, EditOrigin origin)
{
    Label& label = At(slot);
    if (label.colour == colour)
        return false;
    label.colour = colour;
    label.revision = nextRevision_++;
    Announce({LabelEvent::Kind::Colour, slot, origin});
    return true;
}

bool LabelSet::SetStyle(const LabelStyle& style, EditOrigin origin)
{
    if (style_ == style)
        return false;
    style_ = style;
    styleRevision_ = nextRevision_++;
    Announce({LabelEvent::Kind::Style, NoSlot, origin});
    return true;
}

void LabelSet::RestoreDefaults(EditOrigin origin)
{
    // The order in which "Default" has always loaded the texts.
    static constexpr SourceSection Order[] = {SourceSection::Inputs, SourceSection::Clips, SourceSection::Buses,
                                              SourceSection::Boards, SourceSection::Aux};
    Batch batch(*this);
    for (const SlotBinding& binding : SlotBindings)
        SetColour(binding.Slot, DesignColour, origin);
    // Within a section the texts load in table order. A section absent from Order would get its
    // colour but no default text.
    for (SourceSection section : Order)
        for (const SlotBinding& binding : SlotBindings)
            if (binding.Section == section)
                SetText(binding.Slot, std::string(binding.DefaultText), origin);
}

int LabelSet::Subscribe(Listener listener)
{
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void LabelSet::Unsubscribe(int id)
{
    listeners_.erase(id);
}

void LabelSet::Announce(const LabelEvent& event)
{
    // A listener may subscribe or unsubscribe others while it runs.
    std::vector<Listener> listeners;
    // The round runs on copies: a listener removed meanwhile is still called, and one added waits
    // for the next event.
    listeners.reserve(listeners_.size());
    for (auto& [id, listener] : listeners_)
        listeners.push_back(listener);
    for (auto& listener : listeners)
        listener(event);
    lastOrigin_ = event.origin;
    if (batchDepth_ > 0) {
        changedInBatch_ = true;
        return;
    }
    // Settled is not followed by another Settled, or this call would recurse without end.
    if (event.kind != LabelEvent::Kind::Settled)
        Announce({LabelEvent::Kind::Settled, NoSlot, event.origin});
}

LabelSet::Batch::Batch(LabelSet& set) : set_(set)
{
    ++set_.batchDepth_;
}

LabelSet::Batch::~Batch()
{
    set_.EndBatch();
}

void LabelSet::EndBatch()
{
    if (--batchDepth_ > 0 || !changedInBatch_)
        return;
    // Cleared before announcing, since a listener may open a batch of its own; with the flag still
    // set, even an empty one would send Settled again.
    changedInBatch_ = false;
    Announce({LabelEvent::Kind::Settled, NoSlot, lastOrigin_});
}
