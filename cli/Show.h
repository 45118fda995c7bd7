#pragma once
#include "cli/Commands.h"

// show: the shows that panelmark-server keeps, through its HTTP interface
// (--server URL): list, save, recall, diff.
struct ShowOptions {
    LinkOptions link;
    std::string action; // list, save, recall, diff
    std::string name;   // the show's, for all but list
    bool withStyle = false;
    bool json = false;
};

int RunShow(const ShowOptions& options, std::ostream& out, std::ostream& err);
extern const ToolCommand ShowCommand;
