#pragma once
#include "platform/DeviceAddress.h"
#include "platform/Instance.h"
#include "server/ServerName.h"
#include "server/http/ConnectionLimits.h"
#include "server/routers/RouterSettings.h"
#include "server/switcher/FlashBudget.h"
#include "server/switcher/SwitcherSettings.h"
#include "server/tsl/TslInputSettings.h"

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

inline constexpr const char* DefaultListen = "127.0.0.1:8021";

struct ServerOptions {
    std::string device;           // dotted IPv4; empty: "Addr" of itf_ip.ini
    int port = DefaultDevicePort; // of both ends of the link
    bool portGiven = false;       // --port given: it overrides Port of itf_ip.ini
    std::string listen = DefaultListen;
    std::string tlsCert;                 // PEM: the certificate (and its chain); with tlsKey, HTTPS
    std::string tlsKey;                  // PEM: its private key
    std::string tlsKeyPassphraseFile;    // the pass phrase of an encrypted key (owner only); empty: none
    std::string configDir;               // itf_ip.ini, Panelmark.ini, server-token, tsl-map.csv; empty: the system's
    int autoWriteMs = 0;                 // 0: off
    int tslUdp = -1;                     // -1: off
    int tslTcp = -1;                     // -1: off
    std::string tslListen = "127.0.0.1"; // numeric; TSL's own address, not --listen's
    int tslScreen = 0;                   // 5.0 messages for another screen are dropped
    std::string tslAllow = "127.0.0.0/8,::1"; // senders whose texts are taken (CIDR blocks)
    // The inputs of server.ini's [TSL NAME] sections, in the file's order;
    // --tsl-udp and --tsl-tcp add "udp" and "tcp" (TslInputs()).
    std::vector<TslInputSettings> tslInputs;
    // The routers of server.ini's [Router NAME] sections, in the file's
    // order; the follow map (follow.csv beside tsl-map.csv) names them.
    std::vector<RouterSettings> routers;
    // The switchers of server.ini's [Device NAME] sections, in the file's
    // order; none: the one switcher "default" of --device or itf_ip.ini.
    std::vector<SwitcherSettings> switchers;
    std::string stateDir;             // the wear ledgers and panelmark.db; empty: the system's
    int auditDays = 400;              // audit entries and writes older than this are removed
    std::string synchronous = "full"; // how a commit reaches the disk: "full" or "normal"
    int dailyBackups = 7;             // daily copies of the database kept beside it; 0: none made
    FlashBudgetOptions flashBudget;
    int disturbLimit = 0; // the engine's; 0: the chip's (tests take smaller ones)

    // Not on the command line: for tests.
    std::string lockName = InstanceLockName;
    int probeMs = 3000;
    std::chrono::milliseconds keepAlive{std::chrono::seconds(15)};
    ConnectionLimits connections;
};

// Parses the command line, and server.ini of the configuration directory,
// into `options` (the command line overrides the file, the file the
// defaults). Returns -1 when the server is to run, else the exit code after
// help, the version, --print-config or the reason, or after the command
// set-device.
int ParseServerOptions(int argc, char** argv, ServerOptions& options, std::ostream& out, std::ostream& err);

// Every TSL input: the shorthand's "udp" (--tsl-udp) and "tcp" (--tsl-tcp),
// framing auto, every version, base 0 and tsl-map.csv if there is one; then
// those of the [TSL NAME] sections.
std::vector<TslInputSettings> TslInputs(const ServerOptions& options);

// The settings of server.ini in `configDir` over the defaults, as a start
// with no options but --config-dir takes them; false after the reason.
bool ReadServerSettings(const std::string& configDir, ServerOptions& options, std::ostream& err);

// "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with an IPv6 one;
// a port alone ("8021" or ":8021") is every IPv4 address, 0.0.0.0; port 0
// takes any free port. False with the reason.
bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& why);
