#pragma once
#include "router/RouterPeer.h"
#include "router/RouterTable.h"
#include "router/StreamFaults.h"
#include "router/Swp08Peer.h"
#include "router/VideohubPeer.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A simulated video router on TCP: a listener and a thread of its own that
// serve several clients at once, each through a peer of the protocol
// (VideohubPeer, Swp08Peer), with the faults of a real link drawn for every
// write (StreamFaults). Tests run it in-process and change its routes and
// names while it runs; panelmark-router wraps it.

enum class SimulatedProtocol { Videohub, Swp08 };

struct RouterSimulatorOptions : StreamFaultSettings {
    SimulatedProtocol protocol = SimulatedProtocol::Videohub;
    std::string address = "127.0.0.1"; // a numeric IPv4 address
    int port = 0;                      // 0: any free port, see Port()
    int inputs = 16;
    int outputs = 16;
    size_t maxClients = 16; // a connection beyond them is closed at once
    VideohubRouterSettings videohub;
    Swp08RouterSettings swp08;
    // One line per connection, fault and client request; none when empty.
    std::function<void(const std::string&)> log;
};

struct RouterSimulatorStats {
    uint64_t accepted = 0; // connections
    uint64_t open = 0;
    uint64_t refused = 0; // beyond maxClients
    uint64_t closedByClient = 0;
    uint64_t dropped = 0; // closed by the fault, by DropConnections, or for a client that took nothing
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t writes = 0;
    uint64_t garbage = 0; // writes with junk before them
    uint64_t split = 0;
    uint64_t merged = 0;
    uint64_t corrupted = 0;
    PeerCounters peers; // of every connection, closed ones included
};

class RouterSimulator
{
  public:
    explicit RouterSimulator(RouterSimulatorOptions options);
    ~RouterSimulator(); // stops
    RouterSimulator(const RouterSimulator&) = delete;
    RouterSimulator& operator=(const RouterSimulator&) = delete;

    // Binds the listener (SO_REUSEADDR: a router restarted takes its port
    // again at once) and starts the thread. False with a reason when the
    // address or port cannot be had or an option is out of range.
    bool Start(std::string* error = nullptr);
    // Closes every connection and the listener, joins the thread. The table
    // stays: a router started again has the same routes and names.
    void Stop();
    bool Running() const;
    int Port() const;

    // Changes at the router's front panel: told to every client. False when
    // a port is out of range (nothing changes then). A salvo is told as one
    // message where the protocol has one (Videohub's block).
    bool SetRoute(int output, int input);
    bool SetRoutes(const std::vector<std::pair<int, int>>& outputToInput);
    bool SetInputName(int input, const std::string& name);
    bool SetOutputName(int output, const std::string& name);

    // Closes every client's connection (the router's network cable pulled
    // for a moment).
    void DropConnections();
    // A silent router takes and sends nothing and accepts no connection:
    // it hangs, with its connections open.
    void SetSilent(bool silent);

    RouterTable Table() const;
    RouterSimulatorStats Stats() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};
