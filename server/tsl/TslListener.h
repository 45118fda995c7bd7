#pragma once
#include "server/tsl/SenderAllowList.h"
#include "server/tsl/TslMap.h"
#include "server/tsl/TslProtocol.h"
#include "server/tsl/TslRouting.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Receives the under-monitor display protocol on a UDP socket (3.1 and 5.0)
// and a TCP server (5.0, framed), both on one address, served by one thread,
// from the senders allowed, and hands each text to a handler with the label
// slot its display feeds (TslRouting.h says which texts go where).

enum class TslTransport { Udp, Tcp };

// A text for one label slot.
struct TslText {
    uint16_t index = 0; // the display that fed the slot (TslBroadcastIndex for
                        // a broadcast that the map gives a slot)
    int slot = 0;       // one of the bound slots
    std::string text;   // UTF-8, as TslProtocol.h describes
    TslVersion version = TslVersion::V50;
    TslTransport transport = TslTransport::Udp;
    bool broadcast = false;
    std::string peer; // the sender, "ADDR:PORT"
};

struct TslListenerOptions {
    // A numeric IPv4 or IPv6 address; nothing is looked up by name.
    std::string address = "127.0.0.1";
    int udpPort = -1; // -1: no UDP socket; 0: any free port
    int tcpPort = -1; // -1: no TCP server; 0: any free port
    // Datagrams and connections from elsewhere are dropped and counted.
    SenderAllowList allowed = SenderAllowList::Loopback();
    // Messages for another screen are dropped and counted.
    uint16_t screen = 0;
    // Open at once. A connection beyond it takes the place of the one that
    // has been quiet longest.
    size_t maxConnections = 16;
    // A connection that sends nothing for this long is closed. Senders that
    // only speak on a change reconnect when they next have one.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(1)};
};

struct TslCounters {
    uint64_t datagrams = 0;                          // UDP datagrams received
    uint64_t tcpBytes = 0;                           // bytes received on connections
    uint64_t packets = 0;                            // 5.0 packets and 3.1 datagrams taken
    uint64_t messages = 0;                           // display messages with a text
    uint64_t texts = 0;                              // texts handed on, one per slot fed
    uint64_t unmapped = 0;                           // display messages whose display feeds no slot
    uint64_t ignored = 0;                            // control-data messages and screen-control packets
    std::array<uint64_t, TslDropKinds> dropped{};    // by TslDrop
    std::array<uint64_t, TslRefusalKinds> refused{}; // by TslRefusal
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0; // from a sender not allowed
    uint64_t connectionsEvicted = 0; // quiet longest when a new one came to a full listener
    uint64_t connectionsTimedOut = 0;
    uint64_t connectionsOpen = 0;

    uint64_t Dropped() const; // by the decoder
    uint64_t Dropped(TslDrop reason) const { return dropped[static_cast<size_t>(reason)]; }
    uint64_t Refused(TslRefusal reason) const { return refused[static_cast<size_t>(reason)]; }
};

class TslListener
{
  public:
    // Called on the listener's thread, one text at a time; it must not call
    // Stop().
    using TextHandler = std::function<void(const TslText&)>;

    TslListener(TslListenerOptions options, TslMap map, TextHandler handler);
    ~TslListener(); // stops
    TslListener(const TslListener&) = delete;
    TslListener& operator=(const TslListener&) = delete;

    // Binds the sockets the options ask for and starts the thread. False with
    // a reason when an address or port is refused; nothing is left open then.
    bool Start(std::string* error = nullptr);
    // Closes every socket and joins the thread; returns as soon as the
    // thread has seen the request. Safe to call twice.
    void Stop();
    bool Running() const;

    // The bound ports; -1 for a transport that is off.
    int UdpPort() const;
    int TcpPort() const;

    // Takes effect from the next datagram or read.
    void SetMap(TslMap map);
    TslCounters Counters() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};
