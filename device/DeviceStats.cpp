/*
 * Turns a snapshot of counters into text for people. FormatStats builds its lines in a fixed order
 * and puts FormatWear's line between the chip commands and the violations. Both functions fill a
 * stream of their own and change nothing they are given.
 */
#include "device/DeviceStats.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

std::string FormatWear(const ChipCounters& s)
{
    // Index of the largest count. Ties go to the lowest index, so {2, 5, 5} gives 1.
    auto most = [](const std::vector<uint32_t>& counts) {
        return size_t(std::max_element(counts.begin(), counts.end()) - counts.begin());
    };
    std::ostringstream out;
    // The result has no newline either, so FormatStats shows no blank line for a chip without page
    // counts.
    if (s.erasesByPage.empty())
        return "";
    const size_t busiest = most(s.erasesByPage);
    const size_t oldest = most(s.mostSinceRewriteByPage);
    out << "wear: busiest page " << busiest << " " << s.erasesByPage[busiest] << " erase cycles; page " << oldest
        << " went longest unrewritten, " << s.mostSinceRewriteByPage[oldest] << " operations of its sector";
    // Indexes 0 and 1 are the two parts of sector 0, so every later index is one ahead of its
    // sector number: index 5 prints as sector 4.
    for (size_t sector = 0; sector < s.operationsBySector.size(); ++sector)
        if (s.operationsBySector[sector] > 0)
            out << "; sector "
                << (sector == 0   ? "0a"
                    : sector == 1 ? "0b"
                                  : std::to_string(sector - 1))
                << " " << s.operationsBySector[sector] << " operations";
    out << "\n";
    return out.str();
}

std::string FormatStats(const DeviceStats& s)
{
    std::ostringstream out;
    out << "datagrams " << s.datagrams << ": writes " << s.writes << ", reads " << s.reads << ", status queries "
        << s.statusQueries << ", malformed " << s.malformed << "\n";
    out << "replies: acks " << s.acks << ", read replies " << s.readReplies << ", status replies " << s.statusReplies
        << ", repeated " << s.repeated << ", silenced " << s.silencedReplies << "\n";
    out << "faults: dropped requests " << s.droppedRequests << ", dropped replies " << s.droppedReplies
        << ", delayed replies " << s.delayedReplies << ", duplicated replies " << s.duplicatedReplies << "\n";
    out << "chip commands " << s.chipCommands << ", by opcode:";
    char b[8];
    // Two digits with a leading zero, so opcode 3 prints as 03.
    for (const auto& [opcode, count] : s.opcodes) {
        std::snprintf(b, sizeof b, "%02X", opcode);
        out << " " << b << " x" << count;
    }
    out << "; erases " << s.erases << ", page erases " << s.pageErases << ", programs " << s.programs
        << ", auto rewrites " << s.rewrites << ", page reads " << s.pageReads << "\n";
    // DeviceStats derives from ChipCounters, so the whole record can be passed as its chip part.
    out << FormatWear(s);
    out << "violations " << s.violations;
    // The array index is the numeric value of the Violation, which is why the cast finds the name.
    for (size_t i = 0; i < ViolationKinds; ++i)
        if (s.violationsByKind[i])
            out << "; " << ViolationName(static_cast<Violation>(i)) << ": " << s.violationsByKind[i];
    out << "\n";
    return out.str();
}
