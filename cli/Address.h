#pragma once
#include "cli/Commands.h"

// address: the device address the other commands would talk to.
struct AddressOptions {
    LinkOptions link; // only device and configDir count
};

int RunAddress(const AddressOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand AddressCommand;
