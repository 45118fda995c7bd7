#pragma once
#include "device/DeviceGroup.h"

#include <string>

// The commands panelmark-device takes on standard input, one a line, each
// device named as the program's lines name it (its address, or ADDR:PORT):
//
//   stop NAME            the device stops as a program stopped by SIGTERM
//                        does: no more answers, its image saved
//   start NAME           it starts again on its flash, as a processor that
//                        rebooted: no target selected (and at once, without
//                        asking whether another device took its address)
//   silent NAME on|off   it receives and answers nothing, or again
//   status               every device, running, silent or stopped, with its
//                        datagrams and violations
//   quit                 the program ends as on SIGTERM
//
// Each is answered with one line, "ok" or "error: ..." (status with its
// devices after the "ok").

enum class DeviceCommandResult { Done, Refused, Quit };

DeviceCommandResult RunDeviceCommand(DeviceGroup& group, const std::string& line, std::string& reply);
