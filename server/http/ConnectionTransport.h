#pragma once
#include <cstddef>
#include <memory>

// The bytes of one accepted connection, below HTTP: plain TCP, or TLS
// (TlsTransport.h) without the HTTP layer knowing.
// Every call is non-blocking: the caller waits on Fd() for what the last
// call asked for, with its own deadline.
class ConnectionTransport
{
  public:
    enum class Io {
        Done,      // `done` bytes moved (at least one)
        WantRead,  // nothing moved: wait until Fd() is readable
        WantWrite, // nothing moved: wait until Fd() is writable
        Closed,    // the peer ended the connection
        Failed,    // the connection is broken
    };

    virtual ~ConnectionTransport() = default;
    virtual Io Receive(char* data, size_t size, size_t& done) = 0;
    virtual Io Send(const char* data, size_t size, size_t& done) = 0;
    // Bytes received and held inside the transport, which a poll of Fd()
    // does not show.
    virtual bool Holds() const { return false; }
    virtual int Fd() const = 0;
    // The peer sent a plain HTTP request to a port that expects another
    // protocol: the connection failed, and a plain answer may tell it why.
    virtual bool SpokePlainHttp() const { return false; }
    // Says the protocol's goodbye, if it has one, before the socket's
    // sending side closes; sends nothing more afterwards.
    virtual void End() {}
};

// Plain TCP on a non-blocking socket that the caller owns and closes.
class TcpTransport : public ConnectionTransport
{
  public:
    explicit TcpTransport(int fd) : fd_(fd) {}
    Io Receive(char* data, size_t size, size_t& done) override;
    Io Send(const char* data, size_t size, size_t& done) override;
    int Fd() const override { return fd_; }

  private:
    int fd_;
};
