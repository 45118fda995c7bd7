#pragma once
#include "link/DeviceChannel.h"
#include "platform/DeviceAddress.h"
#include "platform/WakePipe.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// What a shared socket counted over its life.
struct SharedSocketCounters {
    uint64_t datagrams = 0;      // read from the socket, from anyone
    uint64_t strangers = 0;      // from an address and port no channel has: dropped
    uint64_t queueOverflows = 0; // the oldest of a full channel's queue, dropped for a new one
};

// One UDP socket on the local port for every device of a program with
// several (a server's switchers), each reached through a channel of its own. A
// datagram goes to the channel whose device address and port sent it; one
// from an address and port no channel has (another address, or another port
// of a device's address) is dropped and counted. Each channel keeps its own
// queue, bounded at MaxQueued datagrams (a full one drops its oldest and
// counts it), so a device that floods, falls silent or restarts touches no
// other channel, and the links of different devices wait for their replies
// at the same time, each on its own thread.
//
// A thread of the socket's own sleeps in poll() until datagrams come and
// sorts them into the channels' queues under the socket's lock; every
// channel's call that looks at its queue first sorts, under the same lock,
// whatever the socket holds by then. So "queued" means the same as for a
// socket of one's own: a datagram that had arrived when a link drops what is
// queued is dropped, whether the thread had sorted it yet or not.
//
// Made by its owner (nothing process-wide stands for the device) and handed
// to each device's DeviceSession. Channels may outlive it: theirs is then a
// closed socket, and every exchange fails at once.
class SharedDeviceSocket
{
  public:
    // Binds any local address on `port` with address reuse, as DeviceSocket
    // binds it (a device simulator on a loopback address may share the
    // port), and starts sorting. A bind that fails shows "Can't bind to the
    // socket." and leaves the socket open but unbound.
    explicit SharedDeviceSocket(int port = DefaultDevicePort);
    ~SharedDeviceSocket(); // stops sorting and shuts the socket down (closed with the last channel)
    SharedDeviceSocket(const SharedDeviceSocket&) = delete;
    SharedDeviceSocket& operator=(const SharedDeviceSocket&) = delete;

    bool IsOpen() const;
    bool Bound() const; // it holds the port it was built with
    int Port() const { return port_; }

    // The channel to the device at `address` (dotted decimal; anything else
    // aims at the all-ones address, as for DeviceSocket) and `port`; null
    // while another channel has that address and port. Closed it leaves the
    // device a stranger again.
    std::unique_ptr<DeviceChannel> OpenChannel(const std::string& address, int port);
    SharedSocketCounters Counters() const;
    // What the channel of `address`:`port` dropped for a full queue; 0 when
    // none is open.
    uint64_t QueueOverflows(const std::string& address, int port) const;

    // Datagrams a channel holds unread at most: far more than any exchange
    // waits for (a reply, its duplicates, a late status reply).
    static constexpr size_t MaxQueued = 64;
    // A datagram longer than this is kept as its length only: no link's
    // buffer takes it, and its read fails.
    static constexpr int MaxDatagramBytes = 1500;

    struct Hub; // the socket, the channels' queues and the lock, shared with the channels

  private:
    void Sort();

    int port_;
    std::shared_ptr<Hub> hub_;
    WakePipe wake_;
    std::atomic<bool> stop_{false};
    std::thread sorter_;
};
