#pragma once
#include "cli/Commands.h"

// write: a label-set file rendered and written to the device.
struct WriteOptions {
    LinkOptions link;
    StyleOverrides style;
    std::string file;
    bool progress = true; // a progress bar, when standard error is a terminal
    bool full = false;    // every page, not only those that differ from what the flash holds
    bool dryRun = false;  // what would be written, by slot; nothing sent but the reads
    bool json = false;    // one JSON object on standard output
};

int RunWrite(const WriteOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand WriteCommand;
