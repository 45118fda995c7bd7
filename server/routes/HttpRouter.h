#pragma once
#include "server/access/Roles.h"
#include "server/routes/PathPattern.h"
#include "server/routes/RouteTable.h"

#include <httplib.h>

#include <span>
#include <string>
#include <vector>

class TokenRegistry;

// The routes of a table, served by method and path pattern, each with the
// role it needs. Every path under /api/v1 needs a token: without one, or
// with one that is not known (any more), 401; with a token whose role is
// below the route's, 403 naming the role; both before anything else.
// A token limited to some switchers gets 403 naming them on a route of
// another (by name, or the one a path without a name acts on) and on an
// admin's route of the whole server (backup, restore); the list of
// switchers and the event stream show it only those it reaches.
// A path that no route knows is 404, a known one with another method 405.
// The page's files answer GET on the paths no route takes. Routes match the
// path as the request wrote it, not decoded: every name of this server is
// plain ASCII, so a path with an escape ("/labels/%30") names nothing.
//
// Every route of a switcher (Scope::Switcher) is served twice: as its table
// writes it, acting on the switcher "default" (or the only one), and under
// /api/v1/devices/{name}/..., acting on the switcher named. A name no
// switcher has is 404 naming those there are.
class HttpRouter
{
  public:
    // Throws std::invalid_argument for a route whose pattern is not one. A
    // route under /api/v1 needs a role: Open is taken as Viewer there. The
    // service's database is taken as it is open now, once: asking for it
    // takes the database's lock, which a commit holds while it syncs.
    HttpRouter(std::span<const Route> routes, TokenRegistry& tokens, LabelService& service, const HttpFacts& facts);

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
    // Whether a token limited to some switchers may take the route; false
    // with the 403 naming those it may reach.
    bool Reaches(const Route& route, const PathPattern::Values& values, const Identity& identity,
                 httplib::Response& response) const;
    bool ServeAsset(const std::string& path, const httplib::Request& http, httplib::Response& response) const;

    TokenRegistry& tokens_;
    LabelService& service_;
    ServerStore* store_; // none: the HTTP server does not start
    const HttpFacts& facts_;
    std::vector<Served> routes_;
};
