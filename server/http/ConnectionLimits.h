#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

// How many connections the server keeps, and for how long.
struct ConnectionLimits {
    // Open at once, whatever they do. When full, the connection that has
    // waited longest for a request (or whose head is slowest) is closed to
    // make room; when every connection is busy a new one is refused (503).
    size_t maxConnections = 1024;
    // Open at once from one address (one host; a proxy counts as one). Over
    // it a new connection is refused (429).
    size_t maxPerAddress = 64;
    // A request head complete within this, from its first byte (from the
    // connection's start for its first request), else 408 and closed.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(5)};
    // A kept connection without a new request for this long is closed.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
    // A body complete within this after its head; each read of it also
    // fails after readTimeout without a byte.
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds readTimeout{std::chrono::seconds(5)};
    // A write that cannot send a byte for this long fails, and ends the
    // connection (an event stream whose reader has gone, say).
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(5)};
    size_t requestsPerConnection = 100;
};

struct ConnectionCounters {
    uint64_t open = 0;
    uint64_t waiting = 0; // of those open, waiting for a request (the first, or the next)
    uint64_t accepted = 0;
    uint64_t refusedPerAddress = 0; // 429: the address had maxPerAddress open
    uint64_t refusedFull = 0;       // 503: every connection was busy
    uint64_t evicted = 0;           // closed to make room for a new one
    uint64_t headTimeouts = 0;      // a head begun and not complete in time (408), or nothing sent at all
    uint64_t idleTimeouts = 0;      // kept connections closed after idleTimeout
    uint64_t refusedHeads = 0;      // heads answered before the library: malformed, too long, a refused body
};
