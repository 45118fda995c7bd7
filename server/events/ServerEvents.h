#pragma once
// What changes in the server, published as values (EventHub): a label, the
// style, a write, the device, its flash's wear, a show. Each carries what
// changed and nothing more, and the name of the switcher it belongs to
// ("default" while a server has one). The streams, the metrics and any
// later protocol subscribe to them; each makes its own form of them (the
// JSON of the event stream is made at the HTTP edge, JsonViews, once per
// event).
#include "flash/FlashWear.h"
#include "labels/model/LabelBitmap.h"
#include "labels/model/LabelDocument.h"
#include "labels/render/Cuts.h"
#include "server/events/DeviceState.h"
#include "server/routers/FollowMarks.h"
#include "server/tsl/TslFeeds.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// The switcher of a server with one.
inline constexpr const char* DefaultSwitcher = "default";

// A label as the interface shows it, every part a value: taken under the
// model lock (ViewOfLabel), shown anywhere after.
struct LabelView {
    int slot = 0;
    std::string text;
    uint32_t colour = 0;
    LabelState state = LabelState::Unknown;
    LabelInFlash flash = LabelInFlash::Unknown; // what the flash holds of it: a write stopped early leaves some erased
    LabelCuts cuts;
    std::optional<LabelBitmap> bitmap; // when asked for
    std::optional<LabelFeed> feed;     // the TSL input and display that named it
    std::optional<LabelFollow> follow; // the router it follows
};
// The label of a bound slot as the document holds it (rendered) against
// what `known` says the flash holds; its feed is the model's to add
// (LabelModel::FeedOf).
LabelView ViewOfLabel(LabelDocument& document, const FlashContents& known, int slot, bool bitmap);

// A label's text or colour changed, by `origin`; `token` names the token of
// a change made through one.
struct LabelChanged {
    LabelView label;
    EditOrigin origin = EditOrigin::Api;
    std::optional<std::string> token;
};
struct StyleChanged {
    LabelStyle style;
    std::optional<std::string> token;
};
// A write's state: at its start, as its count moves, at its end.
struct WriteChanged {
    WriteStatus write;
};
// The device went or came, its flash's state changed, or the writes the
// server starts on its own began or stopped waiting for the budget.
struct DeviceChanged {
    DeviceStatus device;
};
// The flash's wear after a write, or as read when the device came.
struct WearChanged {
    std::optional<WearFigures> wear; // none without a recognised chip
    FlashBudgetOptions budget;
    std::optional<std::chrono::system_clock::time_point> heldUntil;
};
// A show as a list of shows shows it.
struct ShowSummary {
    int64_t id = 0;
    std::string name;
    std::string saved; // when, as the interface writes a time
    bool withStyle = false;
};
enum class ShowChange { Saved, Changed, Renamed, Deleted };
const char* ShowChangeName(ShowChange change); // "saved", "changed", "renamed", "deleted"
// One show saved, changed by a file, renamed or deleted: that show alone.
struct ShowChanged {
    ShowChange change = ShowChange::Saved;
    ShowSummary show;
};

using EventChange = std::variant<LabelChanged, StyleChanged, WriteChanged, DeviceChanged, WearChanged, ShowChanged>;

struct ServerEvent {
    uint64_t id = 0; // from 1, in the order of publication
    std::string switcher = DefaultSwitcher;
    EventChange change;
};

// The event's name on the stream: "label", "style", "write", "device", "wear", "shows".
const char* EventName(const ServerEvent& event);
// About what the event and the text made of it take in memory, in bytes:
// what the hub counts against its bound.
size_t EventBytes(const ServerEvent& event);
