/*
 * Sorts decoded display messages into label slots, or counts why a message gets none. The tests
 * run in a fixed order, screen, then map, then characters, and the first to fail settles the
 * message, so each message adds either one entry to texts or one to a counter. Results are added
 * to what the caller's TslRouted already holds.
 */
#include "server/tsl/TslRouting.h"

#include "labels/model/LabelCharacters.h"
#include "labels/model/SlotTable.h"

#include <algorithm>

const char* TslRefusalName(TslRefusal reason)
{
    switch (reason) {
    case TslRefusal::Sender: return "sender";
    case TslRefusal::Screen: return "screen";
    case TslRefusal::Broadcast: return "broadcast";
    case TslRefusal::Control: return "control";
    }
    return "unknown";
}

void RouteTslMessages(const std::vector<TslMessage>& messages, const TslMap& map, uint16_t screen, TslRouted& out)
{
    RouteTslMessages(messages, map, std::span<const uint16_t>(&screen, 1), out);
}

void RouteTslMessages(const std::vector<TslMessage>& messages, const TslMap& map, std::span<const uint16_t> screens,
                      TslRouted& out)
{
    auto refuse = [&](TslRefusal reason) { ++out.refused[static_cast<size_t>(reason)]; };
    for (size_t i = 0; i < messages.size(); ++i) {
        const TslMessage& m = messages[i];
        if (m.screen != TslEveryScreen && std::find(screens.begin(), screens.end(), m.screen) == screens.end()) {
            refuse(TslRefusal::Screen);
            continue;
        }
        const bool broadcast = m.index == TslBroadcastIndex;
        const int slot = map.SlotOf(m.index);
        if (slot == NoSlot) {
            if (broadcast)
                refuse(TslRefusal::Broadcast);
            else
                ++out.unmapped;
            continue;
        }
        if (std::string why; !CheckLabelCharacters(m.text, why)) {
            refuse(TslRefusal::Control);
            continue;
        }
        // The entry names its message by position, so the caller must keep the same messages
        // vector, in the same order, while it uses texts.
        out.texts.push_back({i, m.index, slot, broadcast});
    }
}
