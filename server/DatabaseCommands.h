#pragma once
#include <iosfwd>

// `panelmark-server backup FILE` and `panelmark-server restore FILE` (with
// --state-dir DIR): a consistent copy of the database made while the server
// runs, and the database replaced by such a copy while it does not. Returns
// the exit code, or -1 when the command line names neither.
int RunDatabaseCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
