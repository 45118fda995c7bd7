#pragma once
#include "cli/Commands.h"

// snapshot: the labels the device holds as a picture.
struct SnapshotOptions {
    LinkOptions link;
    std::string output; // a .png file, or "-": standard output
};

int RunSnapshot(const SnapshotOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand SnapshotCommand;
