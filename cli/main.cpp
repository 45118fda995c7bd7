// panelmark-cli: label sets as files, scripted writes, verification and
// pictures of the labels.
#include "cli/Commands.h"

#include <iostream>

int main(int argc, char** argv)
{
    return RunCommandLine(argc, argv, std::cout, std::cerr);
}
