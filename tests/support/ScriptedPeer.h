#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A UDP peer on its own thread for link tests: it records every datagram it
// receives and answers each with whatever the handler returns (possibly
// nothing), to the sender's address and port.
class ScriptedPeer
{
  public:
    using Handler = std::function<std::vector<Bytes>(const Bytes& request)>;

    ScriptedPeer(int port, Handler handler, const std::string& address = "127.0.0.2");
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::vector<Bytes> Received() const;
    size_t Count() const;
    void Clear();

  private:
    void Run();

    int fd_ = -1;
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<Bytes> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers in the manner of a well-behaved device: a write gets a 4-byte
// acknowledgement carrying `replyMode`, the status query the last sequence
// number, a read request a reply of exactly the asked length whose data bytes
// come from `fill` (default: all zero).
class PoliteDevice
{
  public:
    explicit PoliteDevice(unsigned replyMode = 0) : replyMode(replyMode) {}
    std::vector<Bytes> operator()(const Bytes& request);

    unsigned replyMode;
    uint8_t lastSequence = 0;
    // Fills a read reply's bytes after the 4-byte header.
    std::function<void(uint8_t command, Bytes& reply)> fill;
};

// Sends one datagram from a socket bound to `fromAddress`:`fromPort` (0:
// any free port) to `toAddress`:`toPort`. Whether it went out whole.
bool SendDatagram(const std::string& fromAddress, int fromPort, int toPort, const Bytes& data,
                  const std::string& toAddress = "127.0.0.1");

std::string Hex(const Bytes& bytes);

// The sequence number a request carries in the low bits of its byte 1.
inline uint8_t SequenceOf(const Bytes& packet)
{
    return packet.at(1) & 0x0F;
}
