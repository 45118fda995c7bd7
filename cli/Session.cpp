/*
 * Routes the core's messages to an error stream and opens the device, turning a failed open into
 * an error line and an exit code. Session installs the message handler when constructed, so that
 * what the core reports during Open is already shown and counted.
 */
#include "cli/Session.h"

#include "platform/DeviceAddress.h"
#include "platform/Profile.h"

#include <ostream>

MessagesTo::MessagesTo(std::ostream& err)
{
    // The handler captures this object and the stream by reference, so both must outlive its
    // registration; the destructor ends that by putting the previous handler back.
    previous_ = SetMessageHandler([this, &err](const std::string& text) {
        ++count_;
        err << text << '\n' << std::flush;
    });
}

MessagesTo::~MessagesTo()
{
    SetMessageHandler(previous_);
}

void UseConfigDirectory(const std::string& directory)
{
    if (!directory.empty())
        SetProfileDirectory(directory);
}

Session::Session(std::ostream& err) : err_(err), messages_(err) {}

Session::~Session() = default;

int Session::Open(const LinkOptions& options)
{
    // Must come before ReadDeviceAddress, which looks in the directory set here.
    UseConfigDirectory(options.configDir);
    SessionOptions open;
    open.address = options.device.empty() ? ReadDeviceAddress() : options.device;
    open.port = options.port;
    open.lockName = options.lockName;
    switch (device_.Open(open)) {
    case SessionResult::Connected: return ExitSuccess;
    case SessionResult::BadAddress:
        if (!options.device.empty())
            err_ << ToolName << ": --device \"" << open.address
                 << "\" is not a dotted IPv4 address such as 192.168.0.201\n";
        else
            err_ << ToolName << ": the address \"" << open.address << "\" in " << ProfilePath(DeviceAddressFile)
                 << " is not a dotted IPv4 address; give one with --device\n";
        return ExitBadUsage;
    case SessionResult::BadPort: err_ << ToolName << ": " << device_.Explanation() << '\n'; return ExitBadUsage;
    default: err_ << ToolName << ": " << device_.Explanation() << '\n'; return ExitFailure;
    }
}
