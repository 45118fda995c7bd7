#pragma once
// A router client against the simulated router of its protocol, over
// loopback TCP, with the protocols' time limits shortened.
#include "router/RouterSimulator.h"
#include "server/routers/RouterClient.h"

#include "support/Wait.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Every wait of these tests ends after this, passed or not.
inline constexpr auto RouterWaitLimit = 10s;

inline RouterTimings QuickTimings()
{
    RouterTimings t;
    t.keepAliveEvery = 250ms;
    t.keepAliveAnswer = 1000ms;
    t.ackWithin = 300ms;
    t.firstBackoff = 50ms;
    t.lastBackoff = 400ms;
    t.connectWithin = 2000ms;
    return t;
}

// Whether the client's state holds every name and route of the table.
inline bool Holds(const RouterState& s, const RouterTable& t)
{
    if (s.inputNames.size() != size_t(t.Inputs()) || s.outputNames.size() != size_t(t.Outputs()) ||
        s.routes.size() != size_t(t.Outputs()))
        return false;
    for (int i = 0; i < t.Inputs(); ++i)
        if (s.inputNames.at(i) != t.InputName(i))
            return false;
    for (int o = 0; o < t.Outputs(); ++o)
        if (s.outputNames.at(o) != t.OutputName(o) || s.routes.at(o) != t.InputOf(o))
            return false;
    return true;
}

class RouterRig
{
  public:
    RouterRig(RouterSimulatorOptions routerOptions, RouterSettings settings, RouterTimings timings = QuickTimings())
        : router_(routerOptions), settings_(std::move(settings)), timings_(timings)
    {
        settings_.host = routerOptions.address;
        settings_.port = routerOptions.port;
    }

    RouterSimulator& Router() { return router_; }
    RouterClient& Client() { return *client_; }
    int Changes() const { return changes_; }

    // Starts the router, then the client.
    void Start()
    {
        std::string error;
        ASSERT_TRUE(router_.Start(&error)) << error;
        StartClient();
    }
    void StartClient()
    {
        RouterClientOptions options;
        options.timings = timings_;
        options.onChange = [this](const RouterState&) { ++changes_; };
        client_ = std::make_unique<RouterClient>(settings_, options);
        std::string error;
        ASSERT_TRUE(client_->Start(&error)) << error;
    }
    // Whether the client comes to hold the whole table within the limit.
    bool Synced()
    {
        return WaitUntil([&] { return Holds(client_->State(), router_.Table()); }, RouterWaitLimit);
    }
    bool Until(const std::function<bool(const RouterState&, const RouterStatus&)>& done)
    {
        return WaitUntil([&] { return done(client_->State(), client_->Status()); }, RouterWaitLimit);
    }

  private:
    RouterSimulator router_;
    RouterSettings settings_;
    RouterTimings timings_;
    std::unique_ptr<RouterClient> client_;
    std::atomic<int> changes_{0};
};
