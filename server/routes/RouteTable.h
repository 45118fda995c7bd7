#pragma once
// The server's routes as one table. Each row: the method, the path's pattern
// (PathPattern), the role a token needs, the handler (a named function in
// the file of its resource, beside this one) and what the route does, in a
// line. The router serves the table as it stands, in its order; the route
// list of docs/API.md is the table (a test holds the two alike), the role
// test sends every row each kind of token, and the examples test asks every
// row for a curl example of docs/API.md that runs.
//
// A handler works on a RouteContext, which the router makes for the request
// once it has found the route and admitted the token, before the handler
// runs: the place where a path that names one of several label services
// would have it looked up.
#include "server/Metrics.h"
#include "server/Roles.h"
#include "server/http/ConnectionLimits.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

class LabelService;
class ServerStore;
struct ApiRequest;

// What the routes learn from the HTTP server that serves them.
struct HttpFacts {
    bool insecure = false;                           // the token crosses the network in clear
    size_t maxStreams = 256;                         // event streams open at once
    std::chrono::milliseconds keepAlive{15000};      // a comment line on a quiet stream
    std::function<ConnectionCounters()> connections; // the HTTP connections, for /metrics
    std::function<void(MetricsGauges&)> moreGauges;  // what /metrics adds from parts the server does not know
};

// What a handler works on: the label service (the document, the device's
// worker, the events, the counters), its database, and the HTTP server's
// facts.
struct RouteContext {
    LabelService& service;
    ServerStore& store;
    const HttpFacts& http;
};

using RouteHandler = void (*)(const RouteContext& context, const ApiRequest& request, httplib::Response& response);

struct Route {
    std::string_view method;
    std::string_view pattern;
    Role role; // Open only outside /api/v1
    RouteHandler handler;
    std::string_view summary; // a line of docs/API.md's route list
};

// Every route of the server, in the order the router tries them (the order
// of the methods a 405 allows).
std::span<const Route> ServerRoutes();
