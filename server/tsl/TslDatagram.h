#pragma once
#include "server/tsl/TslProtocol.h"

#include <cstdint>
#include <span>

// Decodes one UDP datagram as `format` says. A datagram is one 5.0 packet
// (or several back to back), wrapped in DLE/STX or not, or a run of 3.1 and
// 4.0 messages. What it is, is told by its shape (TslDatagram.cpp says how);
// a datagram whose shape is broken is dropped whole, with one reason, while
// in a sound run of 3.1 and 4.0 messages a 4.0 message whose checksum is
// wrong is dropped alone.
void DecodeTslDatagram(std::span<const uint8_t> datagram, const TslFormat& format, TslDecoded& out);
