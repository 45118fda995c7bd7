/*
 * Takes each request through admission, route lookup, switcher lookup and handler, in that order,
 * and answers it at the first step that fails. Admission needs only the head of the request and
 * does its own route lookup, since the role depends on the route. Paths are matched as they were
 * written, while the decoded form is used only to widen what needs a token. The page's files come
 * last, for paths outside the API that no route takes.
 */
#include "server/routes/HttpRouter.h"

#include "server/access/AccessToken.h"
#include "server/access/TokenStore.h"
#include "server/switcher/LabelService.h"
#include "web/WebAssets.h"

#include <algorithm>

namespace
{
constexpr std::string_view ApiPrefix = "/api/v1";

// The prefix must end at a segment: "/api/v1" and "/api/v1/labels" are under it, "/api/v10" is
// not. A path shorter than the prefix fails the comparison, so the index after it stays in range.
bool UnderApi(const std::string& path)
{
    return path.compare(0, ApiPrefix.size(), ApiPrefix) == 0 &&
           (path.size() == ApiPrefix.size() || path[ApiPrefix.size()] == '/');
}

// Why a request finds no switcher: none of the name given, or (none given)
// several and none of them "default".
std::string NoSwitcher(const SwitcherRegistry& switchers, const std::string& name)
{
    std::string names;
    for (const std::string& held : switchers.Names())
        names += (names.empty() ? "" : ", ") + held;
    if (names.empty())
        return "the server drives no switcher";
    if (!name.empty())
        return "there is no switcher named \"" + name + "\" (the server's: " + names + ")";
    return "the server drives several switchers and none is named default: name one, /api/v1/devices/NAME/... (the "
           "server's: " +
           names + ")";
}

// The path as the request wrote it: the target up to its query.
std::string WrittenPath(const httplib::Request& http)
{
    // "/labels/%30?x=1" gives "/labels/%30"; a target without a query is taken whole. The path
    // httplib decoded stands in only when there is no target.
    return http.target.empty() ? http.path : http.target.substr(0, http.target.find('?'));
}
} // namespace

HttpRouter::HttpRouter(std::span<const Route> routes, TokenRegistry& tokens, LabelService& service,
                       const HttpFacts& facts)
    : tokens_(tokens), service_(service), store_(service.Store()), facts_(facts)
{
    // Pointers into the table are kept, so the table must outlive the router, as must the facts
    // held by reference.
    for (const Route& route : routes)
        routes_.push_back({&route, PathPattern(route.pattern)});
    // The named forms go in after the whole table, so the table's own patterns are tried first.
    for (const Route& route : routes)
        if (route.scope == Scope::Switcher)
            routes_.push_back({&route, PathPattern(NamedSwitcherPattern(route.pattern))});
}

// The first row that fits both path and method wins. Rows that fit the path alone add their method
// to `allowed`, so a null result with "GET, PUT" there means 405, and one with nothing there means
// that no route has the path.
const Route* HttpRouter::Find(const std::string& method, const std::string& path, PathPattern::Values* values,
                              std::string* allowed) const
{
    for (const Served& served : routes_) {
        if (!served.pattern.Match(path, values))
            continue;
        if (served.route->method == method)
            return served.route;
        if (allowed)
            *allowed += (allowed->empty() ? "" : ", ") + std::string(served.route->method);
    }
    return nullptr;
}

// Writes `who` only on success. Each 401 carries the Bearer challenge; the 403 for a low role does
// not, as the token itself was recognised.
bool HttpRouter::Authorised(const httplib::Request& http, Role needed, httplib::Response& response, Identity* who) const
{
    if (!http.has_header("Authorization")) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendError(response, 401, "this needs an access token: Authorization: Bearer <token>");
        return false;
    }
    const std::string header = http.get_header_value("Authorization");
    const std::string_view given = BearerToken(header);
    if (given.empty()) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendError(response, 401, "the Authorization header must be \"Bearer <token>\"");
        return false;
    }
    const std::optional<Identity> identity = tokens_.Identify(given);
    if (!identity) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendError(response, 401, "the access token is not one of this server's (or it was revoked)");
        return false;
    }
    // Compares roles by the order of their enumerators, so a role added to the enum must stand at
    // its rank.
    if (identity->role < needed) {
        const std::string role = RoleName(needed);
        SendError(response, 403,
                  "this needs the " + role + " role; the token \"" + identity->name + "\" is " +
                      RoleName(identity->role),
                  {{"role", role}});
        return false;
    }
    if (who)
        *who = *identity;
    return true;
}

bool HttpRouter::Admits(const httplib::Request& http, httplib::Response& response, Identity* who) const
{
    // Decoded or not, a path under the API needs a token; the role is the
    // route's (a path no route takes needs any token, then answers 404/405).
    const std::string path = WrittenPath(http);
    // Both forms are tested: "/%61pi/v1/labels" is under the API only once decoded, and still
    // needs a token although it matches no route.
    if (!UnderApi(http.path) && !UnderApi(path))
        return true;
    PathPattern::Values values;
    // HEAD is looked up as GET here and in Dispatch; the two must agree, or a request would be
    // admitted by one route's role and served by another.
    const Route* route = Find(http.method == "HEAD" ? "GET" : http.method, path, &values, nullptr);
    const Role needed = route ? std::max(route->role, Role::Viewer) : Role::Viewer;
    Identity identity;
    if (!Authorised(http, needed, response, &identity))
        return false;
    // An empty list of devices means a token without limits, so the check is left out.
    if (route && !identity.devices.empty() && !Reaches(*route, values, identity, response))
        return false;
    if (who)
        *who = std::move(identity);
    return true;
}

bool HttpRouter::Reaches(const Route& route, const PathPattern::Values& values, const Identity& identity,
                         httplib::Response& response) const
{
    // Sends the 403 and returns false, so that the checks below can read as "reaches it, or
    // refuse".
    const auto refuse = [&](const std::string& what) {
        SendError(response, 403,
                  "the token \"" + identity.name + "\" may reach only the switchers " + identity.DevicesText() + "; " +
                      what,
                  {{"devices", identity.devices}});
        return false;
    };
    const auto named = std::find_if(values.begin(), values.end(), [](const auto& v) { return v.first == "name"; });
    // Asks only about the token's reach. Whether a switcher of that name exists is settled in
    // Dispatch.
    if (named != values.end())
        return identity.Reaches(named->second) || refuse("not " + named->second);
    if (route.scope == Scope::Switcher) {
        // The switcher a path without a name acts on; none: the 404 follows.
        const SwitcherRegistry::Entry target = service_.Switchers().Default();
        return !target || identity.Reaches(target->Name()) || refuse("not " + target->Name());
    }
    // What an admin does to the server as a whole (a backup, a restore) is
    // every switcher's.
    return route.role < Role::Admin || refuse("not the whole server");
}

// True means that the request was answered, be it with the file or with a 405. False leaves the
// response untouched for the caller's 404.
bool HttpRouter::ServeAsset(const std::string& path, const httplib::Request& http, httplib::Response& response) const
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

void HttpRouter::Dispatch(const httplib::Request& http, const std::string& body, httplib::Response& response) const
{
    Identity who;
    // Admits has already written the 401 or 403. It comes before the search for a route, so under
    // the API a caller without a token cannot tell a real path from a missing one.
    if (!Admits(http, response, &who))
        return;
    const std::string path = WrittenPath(http);
    const std::string method = http.method == "HEAD" ? "GET" : http.method;
    std::string allowed;
    PathPattern::Values values;
    if (const Route* route = Find(method, path, &values, &allowed)) {
        // The values and the identity move into the request here, so the name below is sought in
        // its params.
        ApiRequest request{http, body, std::move(values), EditOrigin::Api, std::move(who)};
        request.origin = http.get_header_value("X-Panelmark-Origin") == "web" ? EditOrigin::Web : EditOrigin::Api;
        // What the handler works on, made before it runs: the switcher is
        // held until it has answered, even when it is removed meanwhile.
        SwitcherRegistry& switchers = service_.Switchers();
        const auto named = std::find_if(request.params.begin(), request.params.end(),
                                        [](const auto& value) { return value.first == "name"; });
        const SwitcherRegistry::Entry switcher =
            named != request.params.end() ? switchers.Find(named->second) : switchers.Default();
        // A name that finds nothing is a 404 on any route. Without a name, only a route of a
        // switcher needs one; a route of the server goes on with null.
        if (!switcher && (route->scope == Scope::Switcher || named != request.params.end()))
            return SendError(response, 404, NoSwitcher(switchers, named != request.params.end() ? named->second : ""),
                             {{"devices", switchers.Names()}});
        const RouteContext context{service_, *store_, switcher.get(), switcher ? switcher->Memory() : nullptr, facts_};
        route->handler(context, request, response);
        return;
    }
    if (!allowed.empty()) {
        response.set_header("Allow", allowed);
        SendError(response, 405, http.method + " is not allowed on " + path + " (allowed: " + allowed + ")");
        return;
    }
    // An unknown path under the API skips the files and gets the JSON 404.
    if (!UnderApi(path) && ServeAsset(path, http, response))
        return;
    SendError(response, 404, "there is nothing at " + path);
}
