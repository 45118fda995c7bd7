#pragma once
#include <iosfwd>
#include <string>

// panelmark-server set-device ADDR[:PORT] [--config-dir DIR]: `text` checked
// and written to itf_ip.ini of `configDir` (the system's when empty). Returns
// the exit code: 0 written, 1 it could not be, 2 bad usage.
int SetDeviceCommand(const std::string& text, const std::string& configDir, std::ostream& out, std::ostream& err);
