#pragma once
#include "server/routers/RouterSession.h"
#include "server/routers/RouterSettings.h"
#include "server/routers/RouterState.h"

#include <functional>
#include <memory>
#include <string>

// A client of one router over TCP, as control panels are: it connects to
// the router its settings name, reads its dump, keeps its state, checks the
// link, and connects again after the connection failed or ended, waiting
// 1 s, then twice as long after every failure, up to 30 s. One thread of its
// own; the state and the status are read from any thread.

struct RouterClientOptions {
    RouterTimings timings;
    // Called on the client's thread after a read that changed the state,
    // with the state as it now is; it must not call Stop().
    std::function<void(const RouterState&)> onChange;
    // Called on the client's thread when a connection is made or ends.
    std::function<void(const RouterStatus&)> onStatus;
};

// The session of the settings' protocol.
std::unique_ptr<RouterSession> MakeRouterSession(const RouterSettings& settings, const RouterTimings& timings);

// A router as the server runs it, at the moment it is asked for: for the
// page, /healthz and the metrics.
struct RouterReport {
    RouterSettings settings;
    RouterStatus status;
};

class RouterClient
{
  public:
    RouterClient(RouterSettings settings, RouterClientOptions options = {});
    ~RouterClient(); // stops
    RouterClient(const RouterClient&) = delete;
    RouterClient& operator=(const RouterClient&) = delete;

    // Starts the thread, which connects at once. False with a reason when it
    // cannot start (no thread, no wake pipe); a router that cannot be reached
    // is no failure here but a status.
    bool Start(std::string* error = nullptr);
    // Closes the connection and joins the thread. Safe to call twice.
    void Stop();
    bool Running() const;

    const RouterSettings& Settings() const;
    RouterState State() const;
    RouterStatus Status() const;

  private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
};
