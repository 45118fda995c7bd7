/*
 * Checks a device address given as text, then the optional configuration directory, and stores the
 * address only when both pass. A refusal goes to `err` and ends the command before anything later
 * runs.
 */
#include "server/DeviceCommand.h"

#include "platform/DeviceAddress.h"
#include "platform/Instance.h"
#include "platform/Profile.h"
#include "server/ServerName.h"
#include "server/switcher/DeviceAddressFile.h"

#include <ostream>
#include <sys/stat.h>

int SetDeviceCommand(const std::string& text, const std::string& configDir, std::ostream& out, std::ostream& err)
{
    std::string address, why;
    int port = 0;
    if (!ParseDeviceAddress(text, address, port, why)) {
        err << ServerName << ": set-device: " << why << '\n';
        return ServerExitBadUsage;
    }
    // An empty configDir skips this check; a path that stat cannot read is refused like one that
    // is no directory.
    if (struct stat st{}; !configDir.empty() && (::stat(configDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        err << ServerName << ": --config-dir: " << configDir << " is not a directory\n";
        return ServerExitBadUsage;
    }
    // Neither StoreDeviceAddress nor ProfilePath is given the directory, so this object must live
    // through both calls.
    ScopedProfileDirectory config(configDir);
    if (!StoreDeviceAddress(address, port, why)) {
        err << ServerName << ": set-device: " << why
            << (IsAdministrator()
                    ? ""
                    : " (it is for root and the members of the group " + std::string(AdministratorGroup) + ")")
            << '\n';
        return ServerExitFailure;
    }
    out << ServerName << ": device " << address << ", UDP port " << port << " in " << ProfilePath(DeviceAddressFile)
        << "; a running server opens it within seconds\n";
    return 0;
}
