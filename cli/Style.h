#pragma once
#include "cli/Commands.h"
#include "cli/LabelSetFile.h"
#include "labels/Renderer.h"

#include <iosfwd>
#include <string>

// The label style as the editor would render with it: "Panelmark.ini" of the
// configuration directory (empty: the system's), then the overrides. False
// with a message when the override names a face that is not installed.
bool ResolveStyle(const std::string& configDir, const StyleOverrides& overrides, LabelStyle& style, std::string& error);

// The prologue of the commands that render a label-set file: the file read
// and checked, the style resolved. ExitSuccess, or the exit code after the
// message.
int LoadSetAndStyle(const std::string& file, const std::string& configDir, const StyleOverrides& overrides,
                    LabelSet& set, LabelStyle& style, std::ostream& err);

// One line describing a style, for the reports.
std::string DescribeStyle(const LabelStyle& style);
