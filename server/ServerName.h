#pragma once
// The program's name, its settings file and its exit codes: what every
// command of panelmark-server and its messages name.
#include "platform/Result.h"

// Exit codes of panelmark-server: 0 stopped by SIGTERM or SIGINT (or --help,
// --version); 1 the device, the lock or a port could not be had; 2 bad usage,
// a bad configuration file or token.
inline constexpr int ServerExitFailure = 1;
inline constexpr int ServerExitBadUsage = 2;

inline constexpr const char* ServerName = "panelmark-server";
// The server's settings file in the configuration directory.
inline constexpr const char* ServerIniName = "server.ini";

// The one map of a failure's kind to the exit code of a command: a request
// that cannot be done as asked is bad usage, any other failure a failure.
constexpr int ExitCodeOf(FailureKind kind)
{
    return kind == FailureKind::Refused ? ServerExitBadUsage : ServerExitFailure;
}
