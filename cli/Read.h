#pragma once
#include "cli/Commands.h"

// read: the names and colours of the 99 sources, as a label-set file.
struct ReadOptions {
    LinkOptions link;
    std::string output; // empty or "-": standard output
    bool json = false;  // the rows as one JSON object instead of a file
};

int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand ReadCommand;
