#pragma once
#include <iosfwd>

// The program panelmark-server: parses the command line, starts the server,
// prints the page's address with the token on `out`, and serves until SIGTERM
// or SIGINT. Returns the exit code.
int RunServer(int argc, char** argv, std::ostream& out, std::ostream& err);
