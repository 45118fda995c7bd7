// panelmark-server: the multiviewer labels over HTTP and TSL UMD.
#include "server/Program.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    return RunServer(argc, argv, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
}
