#pragma once
#include "server/routers/FollowMap.h"
#include "server/routers/RouterState.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// What each label that follows a router is to say, from the follow map and
// the routers' states: pure functions, no clock, no sockets.
//
// A slot that follows a destination shows the name of the input routed to
// it; one that follows an input, that input's name. The text is the prefix,
// the name and the suffix, with the router's name made fit for a label:
// every control character (which no label holds) becomes '?', and trailing
// blanks are dropped. When the label does not show that text whole and the
// input has a short name in the map, the short name takes the router's place;
// when neither fits, the text with the router's name stays, and says so.

// The routers' states by name, as the routers' settings spell the names.
using RouterStates = std::map<std::string, RouterState>;

// What of the label of `text` the label would not show; empty when it shows
// all of it. The server passes the renderer's (LabelCuts::Text of FindCuts).
using LabelFit = std::function<std::string(const std::string& text)>;

struct FollowedText {
    int slot = 0;
    std::string router;
    FollowKind kind = FollowKind::Destination;
    int port = 0;           // the destination or the input followed, 0-based
    int input = -1;         // the input whose name the label shows; -1 when the router has not said what is routed
    bool known = false;     // the router's state names that input: `text` holds
    std::string text;       // the label's text
    bool shortName = false; // the map's short name took the router's place
    std::string cut;        // what the label does not show of `text`; empty when it fits

    bool operator==(const FollowedText&) const = default;
};

// The router's name of an input as a label takes it: control characters as
// '?', trailing blanks dropped.
std::string LabelTextOfRouterName(const std::string& name);

// Every entry of the map, in increasing slot. A slot whose router has no
// state, no route for the destination or no name for the input is not
// known: the label keeps whatever it has.
std::vector<FollowedText> ResolveFollowMap(const FollowMap& map, const RouterStates& states, const LabelFit& fit);

// The slots whose text `after` gives and that differ from what `before`
// gave them (or that `before` did not know), in increasing slot. A slot that
// `after` does not know is not among them: it keeps its text. So a router
// that sends its whole table again changes nothing, and one reconnected with
// a changed table gives only what changed.
std::vector<FollowedText> ChangedFollowedTexts(const FollowMap& map, const RouterStates& before,
                                               const RouterStates& after, const LabelFit& fit);
