#include "device/DeviceStats.h"

#include <cstdio>
#include <sstream>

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
    for (const auto& [opcode, count] : s.opcodes) {
        std::snprintf(b, sizeof b, "%02X", opcode);
        out << " " << b << " x" << count;
    }
    out << "; erases " << s.erases << ", page erases " << s.pageErases << ", programs " << s.programs << ", page reads "
        << s.pageReads << "\n";
    out << "violations " << s.violations;
    for (size_t i = 0; i < ViolationKinds; ++i)
        if (s.violationsByKind[i])
            out << "; " << ViolationName(static_cast<Violation>(i)) << ": " << s.violationsByKind[i];
    out << "\n";
    return out.str();
}
