#pragma once
// A route's handler: what it is given (the request as the route sees it,
// and the context it works on) and how it answers (JSON, an error). Every
// handler is a named function in the file of its resource; the table of
// routes (RouteTable.h) names them.
#include "labels/model/LabelSet.h"
#include "platform/Result.h"
#include "server/access/Roles.h"
#include "server/http/ConnectionLimits.h"
#include "server/metrics/Metrics.h"
#include "server/routes/PathPattern.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class LabelService;
class ServerStore;
class SwitcherStore;

// One request as a route sees it: the body read whole (at most the limit),
// the values of the route's placeholders, and who it comes from.
struct ApiRequest {
    const httplib::Request& http;
    const std::string& body;
    PathPattern::Values params;
    EditOrigin origin = EditOrigin::Api; // Web when X-Panelmark-Origin says "web"
    Identity who;                        // whose token it carries (an open route: nobody's)

    // The value of the placeholder `name` of the route's pattern.
    const std::string& Param(std::string_view name) const;
};

// What the routes learn from the HTTP server that serves them.
struct HttpFacts {
    bool insecure = false;                           // the token crosses the network in clear
    size_t maxStreams = 256;                         // event streams open at once
    std::chrono::milliseconds keepAlive{15000};      // a comment line on a quiet stream
    std::function<ConnectionCounters()> connections; // the HTTP connections, for /metrics
    // What /metrics, /healthz and the device add from parts the server does
    // not know (the TSL inputs).
    std::function<void(MetricsGauges&)> moreGauges;
};

// What a handler works on: the label service (the document, the device's
// worker, the events, the counters), the database (backup, restore, its
// size and warnings) and the switcher's part of it (its audit, history and
// shows), and the HTTP server's facts. HttpRouter makes it for each request
// once it has found the route and admitted the token, before the handler
// runs: the one place where a path that names one of several switchers
// would have it looked up.
struct RouteContext {
    LabelService& service;
    ServerStore& store;
    SwitcherStore& switcher;
    const HttpFacts& http;
};

using RouteHandler = void (*)(const RouteContext& context, const ApiRequest& request, httplib::Response& response);

void SendJson(httplib::Response& response, int status, const nlohmann::json& body);
// {"error": message} and any `extra` fields ("line", "index").
void SendError(httplib::Response& response, int status, const std::string& message,
               const nlohmann::json& extra = nlohmann::json::object());
struct BodyError;
void SendError(httplib::Response& response, const BodyError& error);

// The one map of a failure's kind to an HTTP status: Refused 400, NotFound
// 404, Conflict and Busy 409, Failed 500, DeviceFailed 502, Unavailable 503,
// TimedOut 504.
int HttpStatusOf(FailureKind kind);
// {"error": reason} with the status of its kind.
void SendFailure(httplib::Response& response, const Failure& failure);
