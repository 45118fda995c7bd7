#pragma once
#include "server/tsl/SenderAllowList.h"
#include "server/tsl/TslDatagram.h"
#include "server/tsl/TslMap.h"
#include "server/tsl/TslProtocol.h"
#include "server/tsl/TslRouting.h"
#include "server/tsl/TslStream.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Receives the under-monitor display protocol on a UDP socket, a TCP server
// and a TCP connection of its own to a controller that listens, each as the
// options ask, served by one thread, from the senders allowed, and hands
// the texts to a handler, each with the label slot its display feeds
// (TslRouting.h says which texts go where).

// Connect: the listener connects out to the controller.
enum class TslTransport { Udp, Tcp, Connect };

// "udp", "tcp", "connect".
const char* TslTransportName(TslTransport transport);

// A text for one label slot.
struct TslText {
    uint16_t index = 0; // the display that fed the slot (TslBroadcastIndex for
                        // a broadcast that the map gives a slot)
    int slot = 0;       // one of the bound slots
    std::string text;   // UTF-8, as TslProtocol.h describes
    TslVersion version = TslVersion::V50;
    TslTransport transport = TslTransport::Udp;
    bool broadcast = false;
    std::string peer;                 // the sender, "ADDR:PORT"
    uint16_t screen = TslEveryScreen; // 5.0: SCREEN of its packet; 3.1, 4.0: TslEveryScreen
};

struct TslListenerOptions {
    // A numeric IPv4 or IPv6 address; nothing is looked up by name.
    std::string address = "127.0.0.1";
    int udpPort = -1; // -1: no UDP socket; 0: any free port
    int tcpPort = -1; // -1: no TCP server; 0: any free port
    // A controller that listens: connected to at its numeric address and
    // port (connectPort -1: none). Its texts are taken whatever `allowed`
    // says: the address was chosen here.
    std::string connectAddress;
    int connectPort = -1;
    // After a connection that ended or an attempt that failed, the next
    // attempt waits reconnectFirst, doubling up to reconnectMax; a connection
    // that brought a packet starts the wait again from reconnectFirst.
    std::chrono::milliseconds reconnectFirst{std::chrono::seconds(1)};
    std::chrono::milliseconds reconnectMax{std::chrono::seconds(30)};
    // An attempt that is neither accepted nor refused in this time fails.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
    // What the bytes are: DLE/STX or not, the versions taken.
    TslFormat format;
    // Datagrams and connections from elsewhere are dropped and counted.
    SenderAllowList allowed = SenderAllowList::Loopback();
    // Messages for another screen are dropped and counted.
    uint16_t screen = 0;
    // When not empty, the screens taken instead of `screen` (an input whose
    // screens choose the switchers they feed).
    std::vector<uint16_t> screens;
    // Open at once. A connection beyond it takes the place of the one that
    // has been quiet longest.
    size_t maxConnections = 16;
    // A connection accepted that sends nothing for this long is closed.
    // Senders that only speak on a change reconnect when they next have one.
    // (The connection to a controller that listens is kept; the system's
    // keep-alive finds a controller that went away.)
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
    // To a controller that listens.
    bool connected = false;
    uint64_t connects = 0;                                           // connections made
    uint64_t connectFailures = 0;                                    // attempts refused, failed or timed out
    uint64_t disconnects = 0;                                        // connections that ended
    std::optional<std::chrono::milliseconds> nextAttemptIn;          // while not connected
    std::optional<std::chrono::system_clock::time_point> lastPacket; // the last packet taken

    // Adds another's counts (connected: either is; lastPacket: the later).
    void Add(const TslCounters& other);
    uint64_t Dropped() const; // by the decoder
    uint64_t Dropped(TslDrop reason) const { return dropped[static_cast<size_t>(reason)]; }
    uint64_t Refused(TslRefusal reason) const { return refused[static_cast<size_t>(reason)]; }
};

class TslListener
{
  public:
    // Called on the listener's thread with the texts of one read, or of the
    // datagrams from one sender that were waiting together, in their order
    // (never none), so that a packet's names, and those of a burst, are
    // taken together; it must not call Stop().
    using TextHandler = std::function<void(std::span<const TslText>)>;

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
    const TslListenerOptions& Options() const;

    // Takes effect from the next datagram or read.
    void SetMap(TslMap map);
    TslCounters Counters() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// An input's state at the moment it is asked for.
struct TslInputStatus {
    std::string name;
    TslTransport transport = TslTransport::Udp;
    std::string address; // where it listens ("127.0.0.1:40001"), or the controller it connects to
    TslFormat format;
    uint16_t screen = 0;
    TslCounters counters;
    uint64_t repeats = 0;
    // Connected: to the controller (connect), a sender connected (tcp); UDP
    // knows no connection.
    std::optional<bool> Connected() const;
};
