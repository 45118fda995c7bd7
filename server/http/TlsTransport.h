#pragma once
#include "server/http/ConnectionTransport.h"

#include <memory>
#include <optional>
#include <string>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

// The server's certificate (with its chain) and private key, loaded and
// checked once and shared by every connection: TLS 1.2 or later, no
// renegotiation, no compression.
class TlsContext
{
  public:
    // Null with the reason, which names the file that cannot be used. An
    // encrypted key is opened with `passphrase` when one is given; nobody is
    // ever asked for one (OpenSSL's own prompt would wait on the terminal,
    // for ever under a service): without it an encrypted key is refused.
    static std::shared_ptr<const TlsContext> Load(const std::string& certificateFile, const std::string& keyFile,
                                                  std::string& why, const std::optional<std::string>& passphrase = {});
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* Get() const { return context_; }

  private:
    explicit TlsContext(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

// TLS over a non-blocking socket that the caller owns and closes. The
// handshake runs inside the first receives, so it is bounded by the same
// deadline as the first request's head; nothing is sent before it is done.
class TlsTransport : public ConnectionTransport
{
  public:
    TlsTransport(const TlsContext& context, int fd);
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    Io Receive(char* data, size_t size, size_t& done) override;
    Io Send(const char* data, size_t size, size_t& done) override;
    bool Holds() const override;
    int Fd() const override { return fd_; }
    bool SpokePlainHttp() const override { return plainHttp_; }
    void End() override;

  private:
    Io Failure(int result);

    SSL* ssl_;
    int fd_;
    bool failed_ = false;    // a fatal error: nothing more is said on the connection
    bool plainHttp_ = false; // the first bytes were a plain HTTP request
};
