#pragma once
#include "server/http/BoundedHttpServer.h"
#include "server/metrics/Metrics.h"
#include "server/routes/HttpRouter.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class LabelService;

struct HttpOptions {
    std::string address = "127.0.0.1";                             // numeric, IPv4 or IPv6
    int port = 8021;                                               // 0: any free port
    size_t maxBody = 1 << 20;                                      // a longer body is refused (413)
    size_t maxStreams = 256;                                       // event streams open at once
    std::chrono::milliseconds keepAlive{std::chrono::seconds(15)}; // a comment line on a quiet stream
    ConnectionLimits connections;                                  // how many, for how long
    std::shared_ptr<const TlsContext> tls;                         // null: plain HTTP
};

// Whether a server on `address` (numeric) is reached from this host only.
bool IsLoopbackAddress(const std::string& address);

// The HTTP interface on cpp-httplib: the table of routes (docs/API.md), and
// the page. Every connection has a thread of
// its own (BoundedHttpServer), so event streams and slow clients never keep
// a request from being answered.
class TokenRegistry;

class HttpServer
{
  public:
    // What /metrics, /healthz and the device add from parts the server does
    // not know (the TSL inputs).
    using MoreGauges = std::function<void(MetricsGauges&)>;

    // The service's database is open before: without it Start refuses.
    HttpServer(LabelService& service, TokenRegistry& tokens, HttpOptions options, MoreGauges more = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // How the admin's routes add and remove switchers (HttpFacts); before Start.
    void SetSwitcherControl(decltype(HttpFacts::addSwitcher) add, decltype(HttpFacts::removeSwitcher) remove)
    {
        facts_.addSwitcher = std::move(add);
        facts_.removeSwitcher = std::move(remove);
    }
    // Binds and serves on a thread of its own. Unavailable: the port cannot
    // be had; Failed: no database.
    Outcome Start();
    // Ends every event stream, then the server; requests that run finish.
    void Stop();
    int Port() const { return port_; }
    ConnectionCounters Connections() const { return server_.Counters(); }

  private:
    // The longest body the request's route takes.
    size_t BodyLimit(const httplib::Request& head) const;

    void Serve(const httplib::Request& http, httplib::Response& response, const httplib::ContentReader* reader);

    LabelService& service_;
    HttpOptions options_;
    HttpFacts facts_; // before the router, which hands them to the routes
    HttpRouter router_;
    BoundedHttpServer server_;
    std::thread thread_;
    int port_ = -1;
};
