/*
 * Takes the process from its command line to its exit code. The command handlers get the arguments
 * first, then the options are parsed, the signals blocked and the Server started. From then on the
 * main thread only waits for signals: SIGHUP reloads the settings, and another one ends the wait
 * and stops the server.
 */
#include "server/Program.h"

#include "platform/Profile.h"
#include "server/DatabaseCommands.h"
#include "server/Server.h"
#include "server/SwitcherCommand.h"
#include "server/TokenCommand.h"
#include "server/access/AccessToken.h"
#include "server/access/TokenStore.h"

#include <csignal>
#include <ostream>
#include <pthread.h>

int RunServer(int argc, char** argv, std::ostream& out, std::ostream& err, bool outIsTerminal)
{
    // A code of 0 or more ends the program with it; a negative one passes the arguments on to the
    // next handler.
    if (const int code = RunDatabaseCommand(argc, argv, out, err); code >= 0)
        return code;
    if (const int code = RunTokenCommand(argc, argv, out, err); code >= 0)
        return code;
    if (const int code = RunSwitcherCommand(argc, argv, out, err); code >= 0)
        return code;
    ServerOptions options;
    if (const int code = ParseServerOptions(argc, argv, options, out, err); code >= 0)
        return code;

    // Every thread started from here on leaves the two signals to sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Threads inherit this mask, so it is set before Start makes them; a thread with SIGTERM
    // unblocked could take it and end the process without Stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Server server;
    // Unlike the calls above, 0 means success here and the program goes on.
    if (const int code = server.Start(options, err))
        return code;
    const bool showToken = server.MadeToken() && outIsTerminal;
    if (!showToken)
        err << ServerName << ": the page asks for the access token of " << ProfilePath(TokenFileName) << "; "
            << ServerName << " token show" << (options.configDir.empty() ? "" : " --config-dir " + options.configDir)
            << " prints the page's address with it" << std::endl;
    for (const std::string& page : server.PageAddresses(showToken))
        out << ServerName << ": serving " << page << std::endl;

    int signal = 0;
    // SIGHUP: server.ini again (its switchers), then on.
    while (sigwait(&stopSignals, &signal) == 0 && signal == SIGHUP) {
        err << ServerName << ": SIGHUP, reading " << ServerIniName << " again" << std::endl;
        server.Reload(err);
    }
    err << ServerName << ": " << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ", stopping" << std::endl;
    server.Stop();
    return 0;
}
