// address: the device address the other commands would talk to, with their
// rules (--device, else "Addr" of itf_ip.ini in the configuration directory),
// without talking to it. For scripts, which should not parse the file again.
#include "cli/Address.h"
#include "cli/Tool.h"
#include "platform/Profile.h"

#include <ostream>

int RunAddress(const AddressOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    std::string address, source, why;
    if (!ResolveDeviceAddress(options.link.device, address, source, why)) {
        err << ToolName << ": " << why << '\n';
        return ExitBadUsage;
    }
    if (!IsDottedIPv4(address)) {
        err << ToolName << ": \"" << address << "\" is not a dotted IPv4 address such as 192.168.0.201 (" << source
            << ")\n";
        return ExitBadUsage;
    }
    err << ToolName << ": device " << address << " (" << source << ")\n";
    out << address << '\n';
    return ExitSuccess;
}

namespace
{
CommandRun DefineAddress(CLI::App&)
{
    return [](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        AddressOptions options;
        options.link = global;
        return RunAddress(options, out, err);
    };
}
} // namespace

const ToolCommand AddressCommand{"address",
                                 "print the device address the other commands would talk to, and where it comes "
                                 "from, without talking to it",
                                 UsesConfig | UsesDevice, DefineAddress};
