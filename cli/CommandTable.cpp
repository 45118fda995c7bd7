// The table of panelmark-cli's commands: each adds itself here with one line.
#include "cli/Address.h"
#include "cli/Identify.h"
#include "cli/Preview.h"
#include "cli/Read.h"
#include "cli/Show.h"
#include "cli/Snapshot.h"
#include "cli/Verify.h"
#include "cli/Write.h"

const std::vector<const ToolCommand*> ToolCommands = {
    &IdentifyCommand, &ReadCommand,     &WriteCommand,   &VerifyCommand,
    &PreviewCommand,  &SnapshotCommand, &AddressCommand, &ShowCommand,
};
