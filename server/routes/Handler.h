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
#include "server/switcher/SwitcherSettings.h"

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
class Switcher;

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
    // A switcher added or removed while the server runs (none: it cannot):
    // the answer's status, and a sentence when it is not 200 or 201.
    std::function<int(const SwitcherSettings& settings, std::string& why)> addSwitcher;
    std::function<int(const std::string& name, std::string& why)> removeSwitcher;
};

// What a handler works on: the label service (the switchers, the events,
// the counters), the database (backup, restore, its size and warnings), the
// switcher the request acts on (its document, its device's worker) and its
// part of the database (its audit, history and shows), and the HTTP
// server's facts. HttpRouter makes it for each request once it has found
// the route, admitted the token and looked the switcher up (the one the
// path names, else "default" or the only one), before the handler runs.
struct RouteContext {
    LabelService& service;
    ServerStore& store;
    // Null only for a route of the server's own (Scope::Server) while no
    // switcher is the one a request without a name acts on.
    Switcher* switcher;
    SwitcherStore* memory;
    const HttpFacts& http;

    // The switcher of a route of a switcher (Scope::Switcher), and its part
    // of the database: never null there.
    Switcher& Unit() const { return *switcher; }
    SwitcherStore& Memory() const { return *memory; }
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
