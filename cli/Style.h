#pragma once
#include "cli/Commands.h"
#include "labels/Renderer.h"

#include <string>

// The label style as the editor would render with it: "Panelmark.ini" of the
// configuration directory (empty: the system's), then the overrides. False
// with a message when the override names a face that is not installed.
bool ResolveStyle(const std::string& configDir, const StyleOverrides& overrides, LabelStyle& style, std::string& error);

// One line describing a style, for the reports.
std::string DescribeStyle(const LabelStyle& style);
