#pragma once
#include <iosfwd>

// `panelmark-server device add|remove|list ...`: the [Device NAME] sections
// of server.ini, and a SIGHUP to the running server of that directory so
// that it takes them at once. -1 when the arguments are not such a command,
// else the exit code.
int RunSwitcherCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
