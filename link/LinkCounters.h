#pragma once
#include <cstdint>

// What a command link counts over its life.
struct LinkCounters {
    uint64_t recoveredWrites = 0; // writes whose lost acknowledgement the status query settled
    uint64_t writeFailures = 0;
    uint64_t readFailures = 0;
    uint64_t staleDatagrams = 0; // stale or not matching, read and dropped
    uint64_t resentReads = 0;    // read requests sent again within their exchange
};
