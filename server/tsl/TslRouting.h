#pragma once
#include "server/tsl/TslMap.h"
#include "server/tsl/TslProtocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Where the texts of decoded display messages go, and why a message goes
// nowhere. No sockets: the listeners and the fuzz pass run this same code.
//
// A message is taken when
// - it is for this server's screen (--tsl-screen), or for every screen
//   (SCREEN 0xFFFF; 3.1 messages, which have no screen, count as such);
// - its display feeds a slot in the map. The broadcast index 0xFFFF is a
//   display like the others: it feeds a slot only when the map has a row
//   for 65535, so a broadcast changes at most that one label;
// - its text holds no control character (labels/model/LabelCharacters.h).

// Why a message (or a sender) was turned away; counted beside the decoder's
// drops.
enum class TslRefusal {
    Sender,    // a datagram or connection from an address not allowed
    Screen,    // a message for another screen
    Broadcast, // a message for every display, which the map does not name
    Control,   // a text holding a control character
};
inline constexpr size_t TslRefusalKinds = 4;

// "sender", "screen", "broadcast", "control".
const char* TslRefusalName(TslRefusal reason);

struct TslRouted {
    struct Text {
        size_t message = 0; // in the messages routed
        uint16_t index = 0; // the display
        int slot = 0;
        bool broadcast = false;
    };
    std::vector<Text> texts;
    uint64_t unmapped = 0; // messages of a display that feeds no slot
    std::array<uint64_t, TslRefusalKinds> refused{};

    uint64_t Refused(TslRefusal reason) const { return refused[static_cast<size_t>(reason)]; }
};

// Appends the route of each of `messages` (or counts why it has none).
void RouteTslMessages(const std::vector<TslMessage>& messages, const TslMap& map, uint16_t screen, TslRouted& out);
// The same for messages of any of `screens` (or of every screen).
void RouteTslMessages(const std::vector<TslMessage>& messages, const TslMap& map, std::span<const uint16_t> screens,
                      TslRouted& out);
