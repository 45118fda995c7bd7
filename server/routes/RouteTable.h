#pragma once
// The server's routes as one table. Each row: the method, the path's pattern
// (PathPattern), the role a token needs, the handler (a named function in
// the file of its resource, beside this one) and what the route does, in a
// line. HttpRouter serves the table as it stands, in its order; the route
// list of docs/API.md is the table (a test holds the two alike), the role
// test sends every row each kind of token, and the examples test asks every
// row for a curl example of docs/API.md that runs.
#include "server/access/Roles.h"
#include "server/routes/Handler.h"

#include <span>
#include <string_view>

// What a route acts on: one switcher (the one the path names under
// /api/v1/devices/{name}/..., else "default" or the only one), or the
// server as a whole.
enum class Scope { Switcher, Server };
const char* ScopeName(Scope scope); // "switcher", "server"

struct Route {
    std::string_view method;
    std::string_view pattern;
    Role role; // Open only outside /api/v1
    Scope scope;
    RouteHandler handler;
    std::string_view summary; // a line of docs/API.md's route list
};

// Every route of the server, in the order HttpRouter tries them (the order
// of the methods a 405 allows).
std::span<const Route> ServerRoutes();

// Where a route of a switcher is also served with the switcher's name:
// "/api/v1/labels" as "/api/v1/devices/{name}/labels".
inline constexpr std::string_view SwitcherPathPrefix = "/api/v1/devices/{name}";
std::string NamedSwitcherPattern(std::string_view pattern);
