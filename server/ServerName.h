#pragma once
// The program's name, its settings file and its exit codes: what every
// command of panelmark-server and its messages name.

// Exit codes of panelmark-server: 0 stopped by SIGTERM or SIGINT (or --help,
// --version); 1 the device, the lock or a port could not be had; 2 bad usage,
// a bad configuration file or token.
inline constexpr int ServerExitFailure = 1;
inline constexpr int ServerExitBadUsage = 2;

inline constexpr const char* ServerName = "panelmark-server";
// The server's settings file in the configuration directory.
inline constexpr const char* ServerIniName = "server.ini";
