/*
 * Answers each HTTP request through the first fitting route, a web asset or an error in JSON.
 * Dispatch asks for the token on API paths before anything else, then tries the routes in the
 * order they were added, and looks for an asset only when none fits. The routes are read without a
 * lock, so Add belongs before the first request.
 */
#include "server/Router.h"

#include "server/AccessToken.h"
#include "server/JsonViews.h"
#include "server/RequestBody.h"
#include "web/WebAssets.h"

namespace
{
constexpr std::string_view ApiPrefix = "/api/v1";

// The next character is checked so that /api/v1 and /api/v1/labels count but /api/v10 does not.
bool UnderApi(const std::string& path)
{
    return path.compare(0, ApiPrefix.size(), ApiPrefix) == 0 &&
           (path.size() == ApiPrefix.size() || path[ApiPrefix.size()] == '/');
}

// The path as the request wrote it: the target up to its query.
std::string WrittenPath(const httplib::Request& http)
{
    return http.target.empty() ? http.path : http.target.substr(0, http.target.find('?'));
}
} // namespace

void SendJson(httplib::Response& response, int status, const nlohmann::json& body)
{
    response.status = status;
    response.set_content(JsonText(body), "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& message, const nlohmann::json& extra)
{
    nlohmann::json body = ErrorJson(message);
    // A key of `extra` replaces one of the same name in the error body.
    for (const auto& [key, value] : extra.items())
        body[key] = value;
    SendJson(response, status, body);
}

void SendError(httplib::Response& response, const BodyError& error)
{
    nlohmann::json extra = nlohmann::json::object();
    if (error.index >= 0)
        extra["index"] = error.index;
    SendError(response, error.status, error.message, extra);
}

Router::Router(std::string token) : token_(std::move(token)) {}

void Router::Add(const std::string& method, const std::string& pattern, RouteHandler handler)
{
    routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

// Sends the refusal itself, so the caller has only to return on false: 401 when the header is
// missing or holds no bearer token, 403 when the token is a different one.
bool Router::Authorised(const httplib::Request& http, httplib::Response& response) const
{
    if (!http.has_header("Authorization")) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendError(response, 401, "this needs the access token: Authorization: Bearer <token>");
        return false;
    }
    const std::string header = http.get_header_value("Authorization");
    const std::string_view given = BearerToken(header);
    if (given.empty()) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendError(response, 401, "the Authorization header must be \"Bearer <token>\"");
        return false;
    }
    if (!TokenMatches(given, token_)) {
        SendError(response, 403, "the access token is not this server's");
        return false;
    }
    return true;
}

bool Router::Admits(const httplib::Request& http, httplib::Response& response) const
{
    // Decoded or not, a path under the API needs the token.
    return !(UnderApi(http.path) || UnderApi(WrittenPath(http))) || Authorised(http, response);
}

// True means that the request is answered, which includes the 405 for a wrong method; false leaves
// the response untouched for the caller's 404.
bool Router::ServeAsset(const std::string& path, const httplib::Request& http, httplib::Response& response) const
{
    const WebAsset* asset = FindWebAsset(path);
    if (!asset)
        return false;
    if (http.method != "GET" && http.method != "HEAD") {
        response.set_header("Allow", "GET, HEAD");
        SendError(response, 405, http.method + " is not allowed on " + path);
        return true;
    }
    response.status = 200;
    response.set_content(std::string(asset->body), std::string(asset->contentType));
    return true;
}

void Router::Dispatch(const httplib::Request& http, const std::string& body, httplib::Response& response) const
{
    if (!Admits(http, response))
        return;
    // Routes see the path still percent-encoded, so patterns and params work on the text as sent.
    const std::string path = WrittenPath(http);
    const std::string method = http.method == "HEAD" ? "GET" : http.method;
    std::string allowed;
    for (const Route& route : routes_) {
        std::smatch match;
        if (!std::regex_match(path, match, route.pattern))
            continue;
        // A path that fits with another method is not the end: the methods are collected, and if
        // no later route fits, they make the 405 and its Allow header, such as "GET, PATCH".
        if (route.method != method) {
            allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        ApiRequest request{http, body, {}};
        // Starts at 1 because match 0 is the whole path; the params thus follow the order of the
        // pattern's groups.
        for (size_t i = 1; i < match.size(); ++i)
            request.params.push_back(match[i].str());
        request.origin = http.get_header_value("X-Panelmark-Origin") == "web" ? EditOrigin::Web : EditOrigin::Api;
        route.handler(request, response);
        return;
    }
    if (!allowed.empty()) {
        response.set_header("Allow", allowed);
        SendError(response, 405, http.method + " is not allowed on " + path + " (allowed: " + allowed + ")");
        return;
    }
    if (!UnderApi(path) && ServeAsset(path, http, response))
        return;
    SendError(response, 404, "there is nothing at " + path);
}
