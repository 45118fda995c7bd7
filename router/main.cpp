// panelmark-router: a simulated video router speaking the Videohub protocol
// or SW-P-08 to its TCP clients, its routes and names changed by commands on
// standard input, until SIGINT, SIGTERM or the command quit.

#include "platform/HelpFormat.h"
#include "platform/Version.h"
#include "router/RouterControl.h"
#include "router/RouterSimulator.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace
{
constexpr int ExitBadOptions = 2;
constexpr int ExitCannotStart = 1;
constexpr int VideohubPort = 9990;
constexpr int Swp08Port = 8910;

// CLI11 keeps references to the variables bound here, so `faults` must live until the arguments
// are parsed. The defaults in the help are taken from its values at this moment.
void AddFaultOptions(CLI::App& app, StreamFaultSettings& faults)
{
    auto probability = [&](const char* name, double& value, const char* help) {
        app.add_option(name, value, help)->type_name("P")->check(CLI::Range(0.0, 1.0))->capture_default_str();
    };
    app.add_option("--seed", faults.seed, "the seed of the faults: the same seed hits the same writes the same way")
        ->type_name("N")
        ->capture_default_str();
    probability("--drop-connection", faults.dropConnection,
                "the probability that a client's connection is closed in place of a write");
    probability("--garbage", faults.garbage,
                "the probability that junk goes out before a write (videohub: lines and a blank line; swp08: "
                "bytes between frames)");
    probability("--split", faults.split, "the probability that a write goes out in 2 to 4 pieces, 2 ms apart");
    probability("--merge", faults.merge, "the probability that a write waits (up to 20 ms) to go out with the next");
    probability("--corrupt", faults.corrupt,
                "swp08 only: the probability that one bit of a write is flipped (the client must NAK it)");
}
} // namespace

int main(int argc, char** argv)
{
    // The defaults in the help come from this object, so it has to hold them before the options
    // are added.
    RouterSimulatorOptions options;
    CLI::App app{"Simulated video router for tests: the Videohub protocol or SW-P-08 over TCP, several clients at "
                 "once.\nCommands on standard input change it while it runs, one a line, ports from 1: route OUT "
                 "IN, salvo OUT IN [OUT IN ...], input N NAME, output N NAME, drop, silent on|off, status, quit; "
                 "each is answered \"ok\" or \"error: ...\" on standard output.",
                 "panelmark-router"};
    UseCleanHelp(app);
    app.footer("Exit codes: 0 stopped by SIGINT, SIGTERM or quit; 1 the address or port could not be had; 2 bad "
               "usage.");
    std::string protocol;
    // The check lets just these two names through, which is why the protocol can later be chosen
    // with a single comparison.
    app.add_option("--protocol", protocol, "the protocol: videohub or swp08")
        ->required()
        ->check(CLI::IsMember({"videohub", "swp08"}))
        ->type_name("NAME");
    app.add_option("--inputs", options.inputs, "the router's inputs (sources), 1 to 4096")
        ->type_name("N")
        ->check(WholeNumberIn(1, 4096))
        ->capture_default_str();
    app.add_option("--outputs", options.outputs, "the router's outputs (destinations), 1 to 4096")
        ->type_name("M")
        ->check(WholeNumberIn(1, 4096))
        ->capture_default_str();
    // 0 stands for not given, which the range check keeps a user from typing. The help has to
    // state the default in words, because it depends on the protocol.
    int port = 0;
    app.add_option("--port", port, "the TCP port (default: 9990 for videohub, 8910 for swp08)")
        ->type_name("P")
        ->check(WholeNumberIn(1, 65535));
    app.add_option("--listen", options.address, "the IPv4 address to listen on")
        ->type_name("ADDR")
        ->capture_default_str();
    app.add_option("--matrix", options.swp08.matrix, "swp08: the matrix it is, 0 to 255")
        ->type_name("N")
        ->check(WholeNumberIn(0, 255))
        ->capture_default_str();
    app.add_option("--level", options.swp08.level, "swp08: the level it is, 0 to 255")
        ->type_name("N")
        ->check(WholeNumberIn(0, 255))
        ->capture_default_str();
    // 0 cannot be typed here; it stays in the settings when the option is absent and means as many
    // as 128 bytes hold.
    app.add_option("--names-per-message", options.swp08.namesPerMessage,
                   "swp08: names in one names response (default: as many as 128 bytes hold)")
        ->type_name("N")
        ->check(WholeNumberIn(1, 255));
    AddFaultOptions(app, options);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "print one line per connection and fault");
    app.set_version_flag("--version", std::string("panelmark-router ") + PanelmarkVersion,
                         "print the program's name and version, and exit");
    // The checks that follow the parsing are in the same try block, so that their errors are
    // printed and end the program just as the parser's own do.
    try {
        app.parse(argc, argv);
        in_addr parsed{};
        // inet_pton returns 1 just for four decimal parts, so "localhost" and "127.1" are refused
        // here, before a socket is tried. The parsed address itself is not used.
        if (::inet_pton(AF_INET, options.address.c_str(), &parsed) != 1)
            throw CLI::ValidationError("--listen",
                                       "\"" + options.address + "\" is not a dotted IPv4 address such as 127.0.0.1");
        if (protocol == "videohub" && options.corrupt > 0)
            throw CLI::ValidationError("--corrupt", "applies to swp08 only: nothing in the Videohub protocol "
                                                    "could tell a corrupted write");
        // This asks whether the option was given, not for its value, so "--matrix 0" is refused
        // for videohub although 0 is the default.
        if (protocol == "videohub" &&
            (app.count("--matrix") || app.count("--level") || app.count("--names-per-message")))
            throw CLI::ValidationError("--matrix, --level, --names-per-message", "apply to swp08 only");
    } catch (const CLI::CallForHelp& e) {
        // In CLI11 the requests for help and version are ParseErrors too, so they must be caught
        // ahead of it; otherwise --help would end with code 2 and not 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // exit is called for the message it prints; its own code is dropped in favour of the one
        // the footer promises.
        app.exit(e);
        return ExitBadOptions;
    }
    options.protocol = protocol == "swp08" ? SimulatedProtocol::Swp08 : SimulatedProtocol::Videohub;
    // A given port wins; otherwise swp08 gets 8910 and videohub 9990.
    options.port = port ? port : options.protocol == SimulatedProtocol::Swp08 ? Swp08Port : VideohubPort;
    // The log goes to standard error, which keeps standard output for the command replies that a
    // script may read.
    if (verbose)
        options.log = [](const std::string& line) { std::cerr << "panelmark-router: " << line << std::endl; };

    // The signals are taken by sigwait below, never by a handler; every
    // thread started from here on has them blocked too.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This has to come before Start, because a thread inherits the mask of the one that creates
    // it. A stop signal that arrives while the router is starting stays pending, and sigwait then
    // takes it at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    RouterSimulator router(options);
    std::string error;
    if (!router.Start(&error)) {
        std::cerr << "panelmark-router: " << error << std::endl;
        return ExitCannotStart;
    }
    // The port is asked of the router once it has started. std::endl flushes, so a program waiting
    // on a pipe for this line gets it immediately.
    std::cout << "panelmark-router: listening on " << options.address << ":" << router.Port() << " (" << protocol
              << ", " << options.inputs << " inputs, " << options.outputs << " outputs)" << std::endl;

    // Standard input on a thread of its own; quit stops the program as
    // SIGTERM does. At the end of the input the router goes on.
    const pthread_t mainThread = pthread_self();
    std::thread commands([&router, mainThread] {
        std::string line, reply;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const ControlResult result = RunRouterCommand(router, line, reply);
            // The reply is written and flushed before quit is acted on, so quit is answered too.
            std::cout << reply << std::endl;
            if (result == ControlResult::Quit) {
                // The signal is blocked in the main thread, so it does not kill the program but
                // stays pending there until sigwait returns it, even if the main thread has not
                // got that far yet.
                pthread_kill(mainThread, SIGTERM);
                return;
            }
        }
    });
    // The thread may sit in getline for as long as the input stays open, so joining it could hang
    // the stop; destroying it while still joinable would call std::terminate.
    commands.detach();

    int signal = 0;
    // Which signal came makes no difference: SIGINT, SIGTERM and quit all continue here and end
    // with code 0.
    sigwait(&stopSignals, &signal);
    router.Stop();
    // The figures are read after Stop, so that the last line covers the whole run.
    const RouterSimulatorStats s = router.Stats();
    std::cout << "panelmark-router: stopped; " << s.accepted << " connections, " << s.peers.requests << " requests, "
              << s.peers.refused << " refused, " << s.dropped << " connections dropped, " << s.peers.unacknowledged
              << " frames never acknowledged" << std::endl;
    return 0;
}
