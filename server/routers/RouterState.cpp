/*
 * Lookups in a router's table, where a port without an entry gives a null pointer or nullopt, and
 * the names and total of the drop counters.
 */
#include "server/routers/RouterState.h"

#include <numeric>

const std::string* RouterState::InputName(int input) const
{
    const auto it = inputNames.find(input);
    // Points into the map, so it holds only while this state and that entry exist.
    return it == inputNames.end() ? nullptr : &it->second;
}

std::optional<int> RouterState::InputOf(int output) const
{
    const auto it = routes.find(output);
    return it == routes.end() ? std::nullopt : std::optional<int>(it->second);
}

const char* RouterDropName(RouterDrop reason)
{
    switch (reason) {
    case RouterDrop::Oversized: return "oversized";
    case RouterDrop::Malformed: return "malformed";
    case RouterDrop::OutOfRange: return "range";
    case RouterDrop::Truncated: return "truncated";
    case RouterDrop::Checksum: return "checksum";
    case RouterDrop::ByteCount: return "count";
    case RouterDrop::Framing: return "framing";
    case RouterDrop::Garbage: return "garbage";
    case RouterDrop::OtherTable: return "table";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

uint64_t RouterCounters::Dropped() const
{
    // The uint64_t start value sets the type of the sum; a plain 0 would add in int.
    return std::accumulate(dropped.begin(), dropped.end(), uint64_t{0});
}
