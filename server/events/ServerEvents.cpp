/*
 * Builds label views from the document, names events for the stream and estimates their memory
 * cost. The naming and the estimate both visit the EventChange variant with one lambda per
 * alternative, so a new kind of event must be added to both before the code compiles. EventBytes
 * adds HeldBytes, the text and arrays behind the value, to the fixed size; KeptEvent stores the
 * result once, when it is built.
 */
#include "server/events/ServerEvents.h"

namespace
{
// Joins several lambdas into one visitor whose call operator is chosen by the argument's type.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

size_t Sum(const std::vector<std::string>& texts)
{
    // Counts characters only, not the string objects or their spare capacity.
    size_t bytes = 0;
    for (const std::string& text : texts)
        bytes += text.size();
    return bytes;
}

// What the value holds beyond its own size.
size_t HeldBytes(const EventChange& change)
{
    return std::visit(
        Overloaded{
            [](const LabelChanged& c) {
                return c.label.text.size() + (c.label.bitmap ? sizeof(LabelBitmap) : 0) + c.token.value_or("").size();
            },
            [](const StyleChanged& c) { return c.style.FontName.size() + c.token.value_or("").size(); },
            [](const WriteChanged& c) {
                // Only the parts that vary in length are added; the numbers and flags are already
                // in the size of the event itself.
                const WriteStatus& w = c.write;
                return w.token.size() + w.phase.size() + w.message.size() + w.summary.size() + Sum(w.badPages) +
                       Sum(w.notes);
            },
            [](const DeviceChanged& c) {
                const DeviceStatus& d = c.device;
                return d.address.size() + d.chipName.size() + d.flashProblem.size() +
                       (d.wear ? d.wear->sectors.size() * sizeof(SectorWearFigures) : 0);
            },
            [](const WearChanged& c) { return c.wear ? c.wear->sectors.size() * sizeof(SectorWearFigures) : 0; },
            [](const ShowChanged& c) { return c.show.name.size() + c.show.saved.size(); },
        },
        change);
}
} // namespace

LabelView ViewOfLabel(LabelDocument& document, const FlashContents& known, int slot, bool bitmap)
{
    LabelView view;
    view.slot = slot;
    view.text = document.Labels().Text(slot);
    view.colour = document.Labels().Colour(slot);
    view.state = document.StateOf(slot, known);
    view.flash = document.InFlashOf(slot, known);
    view.cuts = document.Cuts(slot);
    // The bitmap is copied only on request. The view's feed and follow stay empty here.
    if (bitmap)
        view.bitmap = document.Slots()[slot].Bitmap;
    return view;
}

const char* ShowChangeName(ShowChange change)
{
    switch (change) {
    case ShowChange::Saved: return "saved";
    case ShowChange::Changed: return "changed";
    case ShowChange::Renamed: return "renamed";
    case ShowChange::Deleted: return "deleted";
    }
    return "";
}

const char* EventName(const ServerEvent& event)
{
    return std::visit(Overloaded{
                          [](const LabelChanged&) { return "label"; },
                          [](const StyleChanged&) { return "style"; },
                          [](const WriteChanged&) { return "write"; },
                          [](const DeviceChanged&) { return "device"; },
                          [](const WearChanged&) { return "wear"; },
                          [](const ShowChanged&) { return "shows"; },
                      },
                      event.change);
}

size_t EventBytes(const ServerEvent& event)
{
    // Its text (JSON, a bitmap in base64) is taken as at most twice what
    // the value holds, and a few hundred bytes of names and numbers.
    constexpr size_t TextFrame = 512;
    // Held bytes count three times, once for the value and twice for its text: 100 held bytes add
    // 300, plus the 512 of the frame and the size of ServerEvent.
    const size_t held = event.switcher.size() + HeldBytes(event.change);
    return sizeof(ServerEvent) + held + 2 * held + TextFrame;
}
