#pragma once
#include <iosfwd>

// `panelmark-server token add|list|revoke|show ...`: -1 when the arguments
// are not a token command, else the exit code.
int RunTokenCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
