// identify: which flash chip the device has, or why none answers.
#include "cli/Tool.h"
#include "platform/Profile.h"

#include <ostream>

int RunIdentify(const IdentifyOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    MessagesTo messages(err);
    DeviceSession session;
    if (const int code = OpenDevice(options.link, session, err))
        return code;
    const ChipInfo& chip = *session.Chip();
    const long bytes = static_cast<long>(chip.blockCount) * ChipBlockSize;
    out << session.Address() << ": chip " << ChipIdText(chip.id) << ", " << chip.name << ", " << chip.blockCount
        << " blocks of " << ChipBlockSize << " bytes (" << bytes / (1024 * 1024) << " MiB)\n";
    return ExitSuccess;
}
