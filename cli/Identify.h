#pragma once
#include "cli/Commands.h"

// identify: the flash chip the device has, and its wear.
struct IdentifyOptions {
    LinkOptions link;
    bool json = false; // one JSON object on standard output
};

int RunIdentify(const IdentifyOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand IdentifyCommand;
