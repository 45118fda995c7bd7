#pragma once
#include "labels/model/LabelSet.h"
#include "server/Roles.h"
#include "server/routes/PathPattern.h"
#include "server/routes/RouteTable.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

class TokenRegistry;

// The routes of a table, served by method and path pattern, each with the
// role it needs. Every path under /api/v1 needs a token: without one, or
// with one that is not known (any more), 401; with a token whose role is
// below the route's, 403 naming the role; both before anything else.
// A path that no route knows is 404, a known one with another method 405.
// The page's files answer GET on the paths no route takes. Routes match the
// path as the request wrote it, not decoded: every name of this server is
// plain ASCII, so a path with an escape ("/labels/%30") names nothing.
class Router
{
  public:
    // Throws std::invalid_argument for a route whose pattern is not one. A
    // route under /api/v1 needs a role: Open is taken as Viewer there.
    Router(std::span<const Route> routes, TokenRegistry& tokens, LabelService& service, const HttpFacts& facts);

    void Dispatch(const httplib::Request& http, const std::string& body, httplib::Response& response) const;
    // Whether the request may go on: true for a path that needs no token, or
    // with this server's token; else false with the 401 or 403 answer. Only
    // the head is read, so it can be asked before the body.
    bool Admits(const httplib::Request& http, httplib::Response& response, Identity* who = nullptr) const;

  private:
    struct Served {
        const Route* route;
        PathPattern pattern;
    };
    const Route* Find(const std::string& method, const std::string& path, PathPattern::Values* values,
                      std::string* allowed) const;
    bool Authorised(const httplib::Request& http, Role needed, httplib::Response& response, Identity* who) const;
    bool ServeAsset(const std::string& path, const httplib::Request& http, httplib::Response& response) const;

    TokenRegistry& tokens_;
    LabelService& service_;
    const HttpFacts& facts_;
    std::vector<Served> routes_;
};

void SendJson(httplib::Response& response, int status, const nlohmann::json& body);
// {"error": message} and any `extra` fields ("line", "index").
void SendError(httplib::Response& response, int status, const std::string& message,
               const nlohmann::json& extra = nlohmann::json::object());
struct BodyError;
void SendError(httplib::Response& response, const BodyError& error);
