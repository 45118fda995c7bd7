#include "link/SharedDeviceSocket.h"

#include "platform/Message.h"
#include "platform/Tick.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{
// A device's address and port as one key, both as the socket gives them.
uint64_t PeerKey(const sockaddr_in& endpoint)
{
    return (uint64_t{endpoint.sin_addr.s_addr} << 16) | endpoint.sin_port;
}

sockaddr_in Endpoint(const std::string& address, int port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<uint16_t>(port));
    // Anything but dotted decimal gives the all-ones address, as inet_addr does.
    endpoint.sin_addr.s_addr = ::inet_addr(address.c_str());
    return endpoint;
}

struct Datagram {
    int length = 0;             // as it came
    std::vector<uint8_t> bytes; // empty when longer than MaxDatagramBytes
};
} // namespace

struct SharedDeviceSocket::Hub {
    struct Queue {
        std::deque<Datagram> datagrams;
        std::condition_variable arrived; // a datagram came, or the socket closed
        uint64_t overflows = 0;
        bool waiting = false; // its channel waits on `arrived`
        bool called = false;  // it is among the waiters to wake
    };
    using QueuePtr = std::shared_ptr<Queue>;
    // The waiters to wake once the lock is let go: woken under it, a waiter
    // would wake only to wait for the lock. Each queue is shared with its
    // channel, so one closed meanwhile is woken harmlessly.
    using Calls = std::vector<QueuePtr>;

    ~Hub()
    {
        if (handle != -1)
            ::close(handle);
    }

    // Reads every datagram the socket holds into the queue of its sender,
    // dropping the strangers', and calls the waiters of the queues that got
    // one; with `mutex` held. At most MaxSortedAtOnce a call: a flood holds
    // the lock no longer. Nothing once closed (a socket shut down reads as
    // empty datagrams without end).
    void SortQueued(Calls& calls)
    {
        if (closed)
            return;
        for (int i = 0; i < MaxSortedAtOnce; ++i) {
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t n = ::recvfrom(handle, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return; // none left, or none can be read now
            }
            ++counters.datagrams;
            const auto found = queues.find(PeerKey(sender));
            if (found == queues.end()) {
                ++counters.strangers;
                continue;
            }
            if (n == 0)
                continue; // it carries nothing
            Queue& queue = *found->second;
            if (queue.datagrams.size() >= MaxQueued) {
                queue.datagrams.pop_front(); // the oldest is the least likely to answer anything
                ++queue.overflows;
                ++counters.queueOverflows;
            }
            Datagram& datagram = queue.datagrams.emplace_back();
            datagram.length = static_cast<int>(n);
            if (n <= MaxDatagramBytes)
                datagram.bytes.assign(buffer, buffer + n);
            Call(found->second, calls);
        }
    }

    static void Call(const QueuePtr& queue, Calls& calls)
    {
        if (!queue->waiting || queue->called)
            return;
        queue->called = true;
        calls.push_back(queue);
    }

    // Without the lock.
    static void Wake(Calls& calls)
    {
        for (const QueuePtr& queue : calls)
            queue->arrived.notify_one();
        calls.clear();
    }

    // Sleeps at most `ms` for a datagram of `queue` or the socket's end,
    // with `lock` held on entry and on return.
    static void Await(std::unique_lock<std::mutex>& lock, Queue& queue, uint32_t ms)
    {
        queue.waiting = true;
        queue.arrived.wait_for(lock, std::chrono::milliseconds(ms));
        queue.waiting = false;
        queue.called = false;
    }

    static constexpr int MaxSortedAtOnce = 4096;

    int handle = -1;
    bool bound = false;
    std::atomic<bool> closed{false}; // the owner has gone: nothing is sent or read any more

    std::mutex mutex; // guards everything below
    std::unordered_map<uint64_t, QueuePtr> queues;
    SharedSocketCounters counters;
    uint8_t buffer[MaxDatagramBytes];
};

namespace
{
// One device's channel: its endpoint, its queue in the hub.
class SharedChannel final : public DeviceChannel
{
  public:
    using Hub = SharedDeviceSocket::Hub;

    SharedChannel(std::shared_ptr<Hub> hub, const sockaddr_in& endpoint)
        : hub_(std::move(hub)), endpoint_(endpoint), key_(PeerKey(endpoint)), queue_(std::make_shared<Hub::Queue>())
    {
    }
    ~SharedChannel() override
    {
        if (!registered_)
            return;
        const std::lock_guard<std::mutex> lock(hub_->mutex);
        hub_->queues.erase(key_);
    }
    SharedChannel(const SharedChannel&) = delete;
    SharedChannel& operator=(const SharedChannel&) = delete;

    // Its queue in the hub's table, with the hub's lock held: false while
    // another channel has the address and port.
    bool Register()
    {
        registered_ = hub_->queues.emplace(key_, queue_).second;
        return registered_;
    }

    bool IsOpen() const override { return hub_->handle != -1 && !hub_->closed; }

    unsigned PendingBytes() const override
    {
        if (!IsOpen())
            return 0;
        return Sorted([&] { return queue_->datagrams.empty() ? 0 : queue_->datagrams.front().length; });
    }

    unsigned WaitForData(uint32_t limitMs) override
    {
        return static_cast<unsigned>(Wait(limitMs, [&] { return queue_->datagrams.front().length; }));
    }

    int Send(const void* data, int length) override
    {
        if (!IsOpen())
            return 0;
        // The kernel keeps datagrams of threads that send at once whole.
        return static_cast<int>(::sendto(hub_->handle, data, static_cast<size_t>(length), 0,
                                         reinterpret_cast<const sockaddr*>(&endpoint_), sizeof endpoint_));
    }

    using DeviceChannel::Receive;
    int Receive(void* buffer, int capacity, uint32_t limitMs) override
    {
        return Wait(limitMs, [&] { return Pop(buffer, capacity); });
    }

    int TakeQueued(void* buffer, int capacity) override
    {
        if (!IsOpen())
            return 0;
        return Sorted([&] { return queue_->datagrams.empty() ? 0 : Pop(buffer, capacity); });
    }

  private:
    // What `look` gives, with the lock held, once the socket's datagrams are
    // sorted; the waiters of the others woken after.
    template <typename Look> int Sorted(Look look) const
    {
        Hub::Calls calls;
        int result = 0;
        {
            const std::lock_guard<std::mutex> lock(hub_->mutex);
            hub_->SortQueued(calls);
            result = look();
        }
        Hub::Wake(calls);
        return result;
    }

    // Waits at most `limitMs` for a datagram in the queue, then gives what
    // `take` makes of it (with the lock held); 0 when none came.
    template <typename Take> int Wait(uint32_t limitMs, Take take)
    {
        if (!IsOpen())
            return 0;
        Hub::Calls calls;
        std::unique_lock<std::mutex> lock(hub_->mutex);
        const uint32_t start = TickCount();
        int result = 0;
        for (;;) {
            hub_->SortQueued(calls);
            if (!queue_->datagrams.empty()) {
                result = take();
                break;
            }
            const uint32_t elapsed = TicksSince(start);
            if (elapsed > limitMs || hub_->closed)
                break;
            if (!calls.empty()) { // the others' datagrams first
                lock.unlock();
                Hub::Wake(calls);
                lock.lock();
                continue;
            }
            Hub::Await(lock, *queue_, limitMs - elapsed + 1);
        }
        lock.unlock();
        Hub::Wake(calls);
        return result;
    }

    // The oldest datagram out of the queue, with the lock held: its length,
    // or -1 when it does not fit `capacity` (it is dropped all the same).
    int Pop(void* buffer, int capacity)
    {
        Datagram datagram = std::move(queue_->datagrams.front());
        queue_->datagrams.pop_front();
        if (datagram.length > capacity || datagram.bytes.empty())
            return -1;
        std::memcpy(buffer, datagram.bytes.data(), datagram.bytes.size());
        return datagram.length;
    }

    std::shared_ptr<Hub> hub_;
    const sockaddr_in endpoint_;
    const uint64_t key_;
    const Hub::QueuePtr queue_; // its contents guarded by the hub's lock
    bool registered_ = false;
};
} // namespace

SharedDeviceSocket::SharedDeviceSocket(int port) : port_(port), hub_(std::make_shared<Hub>())
{
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (handle < 0)
        return;
    hub_->handle = handle;
    const int reuse = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    hub_->bound = ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    if (!hub_->bound)
        ShowMessage("Can't bind to the socket.");
    if (!wake_.Open()) { // nothing would sort while the channels wait
        ::close(handle);
        hub_->handle = -1;
        return;
    }
    sorter_ = std::thread([this] { Sort(); });
}

SharedDeviceSocket::~SharedDeviceSocket()
{
    if (sorter_.joinable()) {
        stop_ = true;
        wake_.Wake();
        sorter_.join();
    }
    if (hub_->handle == -1)
        return;
    Hub::Calls calls;
    {
        const std::lock_guard<std::mutex> lock(hub_->mutex);
        hub_->closed = true;
        for (auto& [key, queue] : hub_->queues)
            Hub::Call(queue, calls);
    }
    Hub::Wake(calls);
    // The descriptor stays the channels' until the last of them closes:
    // nothing they still send can reach another descriptor of that number.
    ::shutdown(hub_->handle, SHUT_RDWR);
}

void SharedDeviceSocket::Sort()
{
    Hub& hub = *hub_;
    Hub::Calls calls;
    RunPollLoop(
        wake_, stop_,
        [&](std::vector<pollfd>& fds, PollTimeout&) {
            fds.push_back(pollfd{hub.handle, POLLIN, 0});
        },
        [&](const std::vector<pollfd>& fds) {
            if (fds[1].revents == 0)
                return;
            if (fds[1].revents & POLLERR) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(hub.handle, SOL_SOCKET, SO_ERROR, &error, &length); // read, and so cleared
            }
            {
                const std::lock_guard<std::mutex> lock(hub.mutex);
                hub.SortQueued(calls);
            }
            Hub::Wake(calls);
        });
}

bool SharedDeviceSocket::IsOpen() const
{
    return hub_->handle != -1;
}

bool SharedDeviceSocket::Bound() const
{
    return hub_->bound;
}

std::unique_ptr<DeviceChannel> SharedDeviceSocket::OpenChannel(const std::string& address, int port)
{
    auto channel = std::make_unique<SharedChannel>(hub_, Endpoint(address, port));
    {
        const std::lock_guard<std::mutex> lock(hub_->mutex);
        if (channel->Register())
            return channel;
    }
    return nullptr; // the channel goes, outside the lock its end takes
}

SharedSocketCounters SharedDeviceSocket::Counters() const
{
    Hub::Calls calls;
    SharedSocketCounters counters;
    {
        const std::lock_guard<std::mutex> lock(hub_->mutex);
        hub_->SortQueued(calls); // what has come by now counts
        counters = hub_->counters;
    }
    Hub::Wake(calls);
    return counters;
}

uint64_t SharedDeviceSocket::QueueOverflows(const std::string& address, int port) const
{
    Hub::Calls calls;
    uint64_t overflows = 0;
    {
        const std::lock_guard<std::mutex> lock(hub_->mutex);
        hub_->SortQueued(calls);
        const auto found = hub_->queues.find(PeerKey(Endpoint(address, port)));
        if (found != hub_->queues.end())
            overflows = found->second->overflows;
    }
    Hub::Wake(calls);
    return overflows;
}
