// Named tokens and their roles over the HTTP interface: every route of the
// server's table against every kind of token, and requests that carry no
// Authorization header (a browser's cross-site request) against every route.
#include "ServerFixture.h"
#include "server/access/TokenStore.h"
#include "server/routes/PathPattern.h"
#include "server/routes/RouteTable.h"
#include "support/Has.h"
#include "support/RawHttp.h"
#include "support/Succeeded.h"
#include "support/TestPorts.h"

#include <map>
#include <set>

namespace
{
// One route as a request names it, the role it needs, and a body that the
// route refuses or that changes nothing, so that a request let through
// leaves the server as it was.
struct RouteCase {
    std::string method;
    std::string path;
    Role role;
    std::string body;
};

// A value for each placeholder of the patterns: a slot that is a source, an
// id that names no show and no write.
const std::map<std::string, std::string, std::less<>> PlaceholderValues = {
    {"slot", "3"}, {"id", "999"}, {"name", "default"}};

// Every route of the server's table, as a request names it. A body that no
// route takes (no JSON, no label-set file, no database) goes with every
// method but GET.
std::vector<RouteCase> RouteCases()
{
    std::vector<RouteCase> cases;
    for (const Route& route : ServerRoutes()) {
        std::string path(route.pattern);
        for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
            const size_t close = path.find('}', open);
            const auto value = PlaceholderValues.find(path.substr(open + 1, close - open - 1));
            if (value == PlaceholderValues.end()) {
                ADD_FAILURE() << route.pattern << ": the test has no value for " << path.substr(open);
                break;
            }
            path.replace(open, close - open + 1, value->second);
        }
        cases.push_back({std::string(route.method), path, route.role, route.method == "GET" ? "" : "not a label file"});
    }
    return cases;
}

// The secrets the tests give their tokens (any 64 characters do).
const std::string ViewerSecret(64, 'v'), OperatorSecret(64, 'o'), RevokedSecret(64, 'r');

class Roles : public ServerTest
{
  protected:
    // The server with a viewer, an operator and a token that worked and was
    // revoked while the server ran.
    void StartWithTokens(int serverPort)
    {
        StartDevice(serverPort);
        StartServer(serverPort);
        std::string why;
        const std::vector<NamedToken> before = {{"wall", Role::Viewer, TokenHash(ViewerSecret), "2026-01-01T00:00:00Z"},
                                                {"desk", Role::Operator, TokenHash(OperatorSecret), ""},
                                                {"old-desk", Role::Operator, TokenHash(RevokedSecret), ""}};
        ASSERT_TRUE(Succeeded(SaveNamedTokens(dir.Path(), before)));
        ASSERT_EQ(Send("GET", "/api/v1/whoami", "Authorization: Bearer " + RevokedSecret + "\r\n").status, 200);
        ASSERT_TRUE(Succeeded(SaveNamedTokens(dir.Path(), {before[0], before[1]})));
    }

    // One request on a connection of its own: the head of the answer (an
    // event stream's body never ends). No answer ever sets a cookie or lets
    // another site read it.
    RawHttpConnection::Answer Send(const std::string& method, const std::string& path, const std::string& headers,
                                   const std::string& body = "")
    {
        RawHttpConnection connection(port);
        EXPECT_TRUE(connection.Send(RawRequest(method, path, "", headers, body)));
        RawHttpConnection::Answer answer = connection.Read(std::chrono::milliseconds(WaitLimit));
        EXPECT_EQ(answer.Header("set-cookie"), "") << method << ' ' << path;
        for (const auto& [name, value] : answer.headers)
            EXPECT_FALSE(Has(name, "access-control-")) << method << ' ' << path << ": " << name;
        return answer;
    }
};

// A route of the API without a role would be any token's, and one outside
// it with a role would need none at all: the router takes a token only under
// /api/v1.
TEST(RouteTable, EveryRouteUnderTheApiNeedsARoleAndNoOtherDoes)
{
    const std::set<std::string_view> methods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const Route& route : ServerRoutes()) {
        SCOPED_TRACE(std::string(route.method) + " " + std::string(route.pattern));
        const bool underApi = route.pattern.starts_with("/api/v1/");
        EXPECT_EQ(route.role == Role::Open, !underApi) << "its role is " << RoleName(route.role);
        EXPECT_TRUE(methods.count(route.method));
        EXPECT_TRUE(route.handler);
        EXPECT_NO_THROW(PathPattern{route.pattern});
        EXPECT_TRUE(seen.insert({route.method, route.pattern}).second) << "the table has it twice";
    }
    EXPECT_GE(seen.size(), 30u);
}

TEST_F(Roles, EveryRouteAnswersEachKindOfTokenAsItsRoleSays)
{
    StartWithTokens(TestPorts::ServerRoles.At(0));

    struct Bearer {
        const char* kind;
        std::string secret;       // empty: no Authorization header
        std::optional<Role> role; // none: not a token of this server
    };
    const std::vector<Bearer> bearers = {
        {"no token", "", std::nullopt},
        {"viewer", ViewerSecret, Role::Viewer},
        {"operator", OperatorSecret, Role::Operator},
        {"admin", server->Token(), Role::Admin},
        {"revoked", RevokedSecret, std::nullopt},
    };
    for (const RouteCase& c : RouteCases()) {
        for (const Bearer& bearer : bearers) {
            SCOPED_TRACE(c.method + " " + c.path + " with " + bearer.kind);
            const std::string authorization =
                bearer.secret.empty() ? "" : "Authorization: Bearer " + bearer.secret + "\r\n";
            const RawHttpConnection::Answer answer = Send(c.method, c.path, authorization, c.body);
            if (c.role == Role::Open) {
                EXPECT_TRUE(answer.status == 200 || answer.status == 503) << answer.status;
            } else if (!bearer.role) {
                EXPECT_EQ(answer.status, 401);
                EXPECT_EQ(answer.Header("www-authenticate"), "Bearer");
            } else if (*bearer.role < c.role) {
                EXPECT_EQ(answer.status, 403);
                const json body = json::parse(answer.body, nullptr, false);
                EXPECT_EQ(body.value("role", ""), RoleName(c.role)) << answer.body;
                EXPECT_TRUE(Has(body.value("error", ""), std::string("needs the ") + RoleName(c.role) + " role"))
                    << answer.body;
            } else {
                // Let through: the route's own answer (2xx, or its 4xx for the body or the missing show).
                EXPECT_TRUE(answer.status >= 200 && answer.status < 500 && answer.status != 401 && answer.status != 403)
                    << answer.status << ' ' << answer.body;
            }
        }
    }
}

TEST_F(Roles, WhoAmINamesTheTokenAndTheAuditAndEventsCarryIt)
{
    StartWithTokens(TestPorts::ServerRoles.At(1));
    const std::vector<std::pair<std::string, json>> who = {
        {ViewerSecret, {{"name", "wall"}, {"role", "viewer"}}},
        {OperatorSecret, {{"name", "desk"}, {"role", "operator"}}},
        {server->Token(), {{"name", "admin"}, {"role", "admin"}}},
    };
    for (const auto& [secret, expected] : who)
        EXPECT_EQ(CallApi(port, secret, "GET", "/api/v1/whoami").object, expected);

    EventReader events(port, ViewerSecret);
    ASSERT_TRUE(events.WaitOpen());
    const Reply edit = CallApi(port, OperatorSecret, "PUT", "/api/v1/labels/4", R"({"text":"Desk"})");
    ASSERT_EQ(edit.status, 200) << edit.body;
    const bool bold = Get("/api/v1/style").object.value("bold", false);
    ASSERT_EQ(Put("/api/v1/style", {{"bold", !bold}}).status, 200);
    ASSERT_TRUE(events.WaitFor(2));
    std::map<std::string, std::string> tokenOf; // event name: token
    for (const EventReader::Event& event : events.Events())
        tokenOf[event.name] = event.data.value("token", "");
    EXPECT_EQ(tokenOf["label"], "desk");
    EXPECT_EQ(tokenOf["style"], "admin");

    const json audit = Get("/api/v1/audit").object;
    ASSERT_TRUE(audit.contains("entries")) << audit.dump();
    std::map<std::string, std::string> auditTokens; // origin: token
    for (const json& entry : audit["entries"])
        auditTokens[entry["origin"]] = entry["token"];
    EXPECT_EQ(auditTokens["api"], "desk");
    EXPECT_EQ(auditTokens["style"], "admin");

    // A write says whose it is, in its answer and its events.
    const Reply write = CallApi(port, OperatorSecret, "POST", "/api/v1/write", R"({"mode":"changed"})");
    ASSERT_EQ(write.status, 202) << write.body;
    EXPECT_EQ(write.object.value("token", ""), "desk");
    const json ended = WaitForWriteEnd(write.object.value("id", 0u));
    EXPECT_EQ(ended.value("token", ""), "desk") << ended.dump();
    StopServer();
    for (const EventReader::Event& event : events.Events()) {
        if (event.name == "write") {
            EXPECT_EQ(event.data.value("token", ""), "desk") << event.data.dump();
        }
    }
}

// A browser that another site drives sends the cookies it has and no
// Authorization header; a preflight asks whether it may send more. Neither
// gets anything: no route takes a credential from anywhere but the header,
// and no answer allows another origin.
TEST_F(Roles, CrossSiteRequestsAreRefusedOnEveryRouteForEveryRole)
{
    StartWithTokens(TestPorts::ServerRoles.At(2));
    for (const RouteCase& c : RouteCases()) {
        for (const std::string& secret : {ViewerSecret, OperatorSecret, server->Token()}) {
            SCOPED_TRACE(c.method + " " + c.path);
            const std::string foreign = "Origin: http://elsewhere.example\r\n";
            const RawHttpConnection::Answer cookie = Send(
                c.method, c.path, foreign + "Cookie: token=" + secret + "; panelmark-token=" + secret + "\r\n", c.body);
            if (c.role != Role::Open) {
                EXPECT_EQ(cookie.status, 401);
            }
            const RawHttpConnection::Answer preflight =
                Send("OPTIONS", c.path,
                     foreign + "Access-Control-Request-Method: " + c.method +
                         "\r\nAccess-Control-Request-Headers: authorization\r\n");
            EXPECT_TRUE(preflight.status == 401 || preflight.status == 405) << preflight.status;
        }
    }
}
} // namespace

// The style is the admin's, also when it comes with a show: an operator
// recalls a show of labels alone, and is told the role a show with a style
// needs.
TEST_F(Roles, AShowThatHoldsAStyleIsRecalledByAnAdminOnly)
{
    StartWithTokens(TestPorts::ServerRoles.At(3));
    const Reply labelsOnly = CallApi(port, OperatorSecret, "POST", "/api/v1/shows", R"({"name":"Labels"})");
    const Reply withStyle = CallApi(port, OperatorSecret, "POST", "/api/v1/shows", R"({"name":"Styled","style":true})");
    ASSERT_EQ(labelsOnly.status, 201) << labelsOnly.body;
    ASSERT_EQ(withStyle.status, 201) << withStyle.body;
    const auto recall = [&](const std::string& secret, const Reply& show) {
        return CallApi(port, secret, "POST", "/api/v1/shows/" + std::to_string(show.object.value("id", 0)) + "/recall");
    };
    EXPECT_LT(recall(OperatorSecret, labelsOnly).status, 300);
    const Reply refused = recall(OperatorSecret, withStyle);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.object.value("role", ""), "admin") << refused.body;
    EXPECT_LT(recall(server->Token(), withStyle).status, 300);
}
