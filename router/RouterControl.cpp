/*
 * Carries out one line of text as a command on the router simulator and puts "ok" or "error: "
 * with the reason in `reply`. The first word picks the branch, which reads its arguments from the
 * same stream, turns ports from 1-based to 0-based and calls the router. The returned
 * ControlResult tells the caller whether it was done, refused or a request to quit; nothing is
 * shut down here.
 */
#include "router/RouterControl.h"

#include <sstream>
#include <vector>

namespace
{
// A port as panels number it, from 1; the 0-based port.
bool Port(const std::string& text, int& port)
{
    // Five digits at most keep stoi within an int. "0" becomes -1 and is refused below; the upper
    // bound is left to the router's own answer.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text) - 1;
    return port >= 0;
}

// Reading the number stops before the blank that follows it, so just that one is removed: "input 3
// CAM 1" names the port "CAM 1".
std::string Rest(std::istringstream& in)
{
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ')
        rest.erase(0, 1);
    return rest;
}
} // namespace

ControlResult RunRouterCommand(RouterSimulator& router, const std::string& line, std::string& reply)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    auto refuse = [&](const std::string& why) {
        reply = "error: " + why;
        return ControlResult::Refused;
    };
    auto done = [&] {
        reply = "ok";
        return ControlResult::Done;
    };
    const RouterTable table = router.Table();
    const std::string range =
        " (outputs 1 to " + std::to_string(table.Outputs()) + ", inputs 1 to " + std::to_string(table.Inputs()) + ")";
    if (word == "route" || word == "salvo") {
        std::vector<std::pair<int, int>> routes;
        std::string output, input;
        while (in >> output) {
            int o = 0, i = 0;
            // An odd count fails here: "salvo 1 2 3" is refused before the router is called, so
            // its first pair is not applied either.
            if (!(in >> input) || !Port(output, o) || !Port(input, i))
                return refuse(word + " takes pairs of an output and an input");
            routes.emplace_back(o, i);
        }
        if (routes.empty() || (word == "route" && routes.size() != 1))
            return refuse(word == "route" ? "route OUT IN" : "salvo OUT IN [OUT IN ...]");
        if (!router.SetRoutes(routes))
            return refuse("no such port" + range);
        return done();
    }
    if (word == "input" || word == "output") {
        std::string number;
        int port = 0;
        if (!(in >> number) || !Port(number, port))
            return refuse(word + " N NAME");
        const std::string name = Rest(in);
        // A missing name is passed on as an empty string.
        if (!(word == "input" ? router.SetInputName(port, name) : router.SetOutputName(port, name)))
            return refuse("no such " + word + range);
        return done();
    }
    if (word == "drop") {
        router.DropConnections();
        return done();
    }
    if (word == "silent") {
        std::string state;
        in >> state;
        if (state != "on" && state != "off")
            return refuse("silent on|off");
        router.SetSilent(state == "on");
        return done();
    }
    if (word == "status") {
        const RouterSimulatorStats s = router.Stats();
        reply = "ok clients " + std::to_string(s.open) + " accepted " + std::to_string(s.accepted) + " dropped " +
                std::to_string(s.dropped) + " requests " + std::to_string(s.peers.requests) + " refused " +
                std::to_string(s.peers.refused) + " unacknowledged " + std::to_string(s.peers.unacknowledged);
        return ControlResult::Done;
    }
    if (word == "quit") {
        reply = "ok";
        return ControlResult::Quit;
    }
    // A line of blanks alone ends here too, since it yields no word.
    if (word.empty())
        return refuse("an empty line");
    return refuse("unknown command \"" + word + "\" (route, salvo, input, output, drop, silent, status, quit)");
}
