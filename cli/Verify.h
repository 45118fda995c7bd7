#pragma once
#include "cli/Commands.h"

// verify: the device against what a label-set file renders to.
struct VerifyOptions {
    LinkOptions link;
    StyleOverrides style;
    std::string file;
    bool json = false; // one JSON object on standard output
};

int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand VerifyCommand;
