#pragma once
#include <iosfwd>

// The program panelmark-server: parses the command line, starts the server,
// prints the page's address on `out`, and serves until SIGTERM or SIGINT.
// Returns the exit code.
//
// The address carries the access token only at the start that made it and
// only when `out` is a terminal (`outIsTerminal`): the person who started
// the server sees it there. Under the service standard output is the
// system's journal, kept and read by others: it never holds the secret, and
// `panelmark-server token show` prints it to whoever may read the file.
int RunServer(int argc, char** argv, std::ostream& out, std::ostream& err, bool outIsTerminal = false);
