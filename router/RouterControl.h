#pragma once
#include "router/RouterSimulator.h"

#include <string>

// The commands panelmark-router takes on standard input, one a line, ports
// numbered from 1 as router panels number them:
//
//   route OUT IN               input IN to output OUT
//   salvo OUT IN [OUT IN ...]  several routes, told as one change
//   input N NAME               input N's name (the rest of the line)
//   output N NAME              output N's name
//   drop                       every client's connection closed
//   silent on|off              the router hangs, or comes back
//   status                     the clients and the counts
//   quit                       the program ends
//
// Each is answered with one line, "ok" or "error: ..." (status with its
// line).

enum class ControlResult { Done, Refused, Quit };

ControlResult RunRouterCommand(RouterSimulator& router, const std::string& line, std::string& reply);
