/*
 * Turns one text line into one action on the device group and one reply line. The first word picks
 * the action and the second, where needed, names the device; the group does the locking and checks
 * whether a device can stop or start, and its error text becomes the refusal. Quitting only
 * returns a result, so ending the program is left to the caller.
 */
#include "device/DeviceControl.h"

#include <sstream>

DeviceCommandResult RunDeviceCommand(DeviceGroup& group, const std::string& line, std::string& reply)
{
    std::istringstream in(line);
    std::string word, name, extra;
    in >> word >> name;
    auto refuse = [&](const std::string& why) {
        reply = "error: " + why;
        return DeviceCommandResult::Refused;
    };
    auto done = [&] {
        reply = "ok";
        return DeviceCommandResult::Done;
    };
    std::string names;
    for (size_t i = 0; i < group.Size(); ++i)
        names += (i ? ", " : "") + group.Name(i);

    if (word == "stop" || word == "start" || word == "silent") {
        if (name.empty())
            return refuse(word + (word == "silent" ? " NAME on|off" : " NAME") + " (the devices: " + names + ")");
        const int index = group.Find(name);
        // Must come before the calls below, since the group uses the index on its vectors without
        // a range check.
        if (index < 0)
            return refuse("no device " + name + " (the devices: " + names + ")");
        std::string error;
        if (word == "silent") {
            in >> extra;
            if (extra != "on" && extra != "off")
                return refuse("silent NAME on|off");
            group.SetSilent(size_t(index), extra == "on");
            return done();
        }
        const bool ok =
            word == "stop" ? group.StopDevice(size_t(index), error) : group.StartDevice(size_t(index), error);
        return ok ? done() : refuse(error);
    }
    if (word == "status") {
        reply = "ok";
        for (size_t i = 0; i < group.Size(); ++i)
            reply += (i ? "; " : " ") + group.Summary(i);
        return DeviceCommandResult::Done;
    }
    if (word == "quit") {
        reply = "ok";
        return DeviceCommandResult::Quit;
    }
    // Extraction skips white space, so a line of blanks also leaves the word empty.
    if (word.empty())
        return refuse("an empty line");
    return refuse("unknown command \"" + word + "\" (stop, start, silent, status, quit)");
}
