#pragma once
#include "link/LinkCounters.h"

#include <cstdint>

// What a session's exchanges with the device counted: the link's counters and
// the engine's chip reads started again. The front ends read them here, from
// DeviceSession::Counters(), and know nothing of the link.
struct ExchangeCounters : LinkCounters {
    uint64_t restartedReads = 0;
};
