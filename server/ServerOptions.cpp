#include "server/ServerOptions.h"

#include "flash/FlashWear.h"
#include "platform/HelpFormat.h"
#include "platform/Version.h"
#include "server/DeviceAddressFile.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <ostream>

namespace
{
const char* const Footer = R"(Every route under /api/v1/ needs the token that the server prints with the
page's address at its start (kept in server-token in the configuration
directory). Exit codes: 0 stopped by SIGTERM or SIGINT; 1 the device, the lock
or a port could not be had; 2 bad usage, a bad configuration file or token.)";
} // namespace

bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& why)
{
    why = "\"" + text + "\" is not ADDR:PORT with a numeric address (e.g. 127.0.0.1:8021 or [::1]:8021)";
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    const std::string portText = text.substr(colon + 1);
    if (portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(portText);
    if (port > 65535)
        return false;
    std::string host = text.substr(0, colon);
    unsigned char parsed[sizeof(in6_addr)];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, host.c_str(), parsed) != 1)
            return false;
    } else if (::inet_pton(AF_INET, host.c_str(), parsed) != 1) {
        return false;
    }
    address = host;
    why.clear();
    return true;
}

int ParseServerOptions(int argc, char** argv, ServerOptions& options, std::ostream& out, std::ostream& err)
{
    CLI::App app{"panelmark-server: the multiviewer labels for browsers (HTTP, JSON, Server-Sent Events) and for "
                 "control systems (HTTP, TSL UMD), with one owner of the device."};
    app.footer(Footer);
    app.name(ServerName); // the usage line names the program, not the path it was run from
    UseCleanHelp(app);
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(ServerName) + " " + PanelmarkVersion,
                         "print the program's name and version, and exit");
    app.add_option("--device", options.device,
                   "the device's IPv4 address (default: Addr of itf_ip.ini, which may change while the server runs; "
                   "without it the server waits for one)")
        ->type_name("ADDR");
    app.add_option("--port", options.port,
                   "UDP port of both ends of the device link, 1 to 65535 (default: Port of itf_ip.ini)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    app.add_option("--listen", options.listen, "where HTTP is served; a network address serves the network")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--config-dir", options.configDir,
                   "where itf_ip.ini, Panelmark.ini, server-token and tsl-map.csv are (default: " PANELMARK_CONFIG_DIR
                   ")")
        ->type_name("DIR");
    app.add_option("--auto-write", options.autoWriteMs,
                   "write what changed this many milliseconds after the last edit (default: only on request)")
        ->type_name("MS")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--state-dir", options.stateDir,
                   "where the flash's wear ledgers and the database panelmark.db are (default: " PANELMARK_STATE_DIR
                   ")")
        ->type_name("DIR");
    app.add_option("--audit-days", options.auditDays, "keep the audit trail and the history of writes this many days")
        ->type_name("DAYS")
        ->check(CLI::Range(1, 36500))
        ->capture_default_str();
    app.add_option("--daily-backups", options.dailyBackups,
                   "keep this many daily copies of the database beside it (panelmark.db.daily-YYYY-MM-DD); 0: "
                   "make none")
        ->type_name("N")
        ->check(CLI::Range(0, 3650))
        ->capture_default_str();
    app.add_option("--synchronous", options.synchronous,
                   "full: every commit is on the disk before its answer (survives a power cut); normal: faster, "
                   "survives a crash of the program but maybe not a power cut")
        ->check(CLI::IsMember({"full", "normal"}))
        ->capture_default_str();
    app.add_option("--flash-burst", options.flashBudget.burst,
                   "erases of a flash page that writes the server starts on its own may make at once, before they "
                   "wait for the budget")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--flash-life-years", options.flashBudget.lifeYears,
                   "the flash's life that the budget of erases keeps: it refills at the chip's endurance over this "
                   "many years")
        ->type_name("YEARS")
        ->check(CLI::Range(0.1, 1000.0))
        ->capture_default_str();
    app.add_option("--disturb-limit", options.disturbLimit,
                   "for tests: operations of a sector within which writes keep each of its pages rewritten "
                   "(default: the chip's; a larger one is taken as the chip's)")
        ->type_name("L")
        ->check(CLI::Range(MinDisturbLimit, 1000000000));
    app.add_option("--tsl-udp", options.tslUdp, "receive TSL UMD 3.1 and 5.0 on this UDP port (default: off)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    app.add_option("--tsl-tcp", options.tslTcp, "receive TSL UMD 5.0 on this TCP port (default: off)")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    app.add_option("--tsl-listen", options.tslListen, "where TSL is received (a numeric address; not the --listen one)")
        ->type_name("ADDR")
        ->capture_default_str();
    app.add_option("--tsl-allow", options.tslAllow,
                   "the senders whose TSL texts are taken, as CIDR blocks; others are dropped and counted")
        ->type_name("CIDR,...")
        ->capture_default_str();
    app.add_option("--tsl-screen", options.tslScreen,
                   "take TSL 5.0 messages for this screen only (and those for every screen, 65535)")
        ->type_name("N")
        ->check(CLI::Range(0, 65534))
        ->capture_default_str();
    std::string newDevice;
    CLI::App* setDevice = app.add_subcommand(
        "set-device", "writes the device's address to itf_ip.ini (Addr, Port), where a running server takes it up");
    setDevice->add_option("address", newDevice, "the device's IPv4 address, and its UDP port (default 21248)")
        ->type_name("ADDR[:PORT]")
        ->required();
    setDevice->add_option("--config-dir", options.configDir, "where itf_ip.ini is (default: " PANELMARK_CONFIG_DIR ")")
        ->type_name("DIR");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? 0 : ServerExitBadUsage;
    }
    if (setDevice->parsed())
        return SetDeviceCommand(newDevice, options.configDir, out, err);
    options.portGiven = app.count("--port") > 0;
    return -1; // --listen is checked where the server starts, before anything else
}
