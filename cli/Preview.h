#pragma once
#include "cli/Commands.h"

// preview: the labels of a label-set file as a picture, without a device.
struct PreviewOptions {
    LinkOptions link; // only configDir and quiet count
    StyleOverrides style;
    std::string file;
    std::string output; // a .png file, or "-": standard output
};

int RunPreview(const PreviewOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand PreviewCommand;
