/*
 * Serves TLS through OpenSSL: Load builds one context from the certificate and key files, and each
 * transport makes its own SSL object from it. That object is put in accept state, so the handshake
 * advances inside Receive, and Send refuses until it is finished. Reads and writes that do not
 * succeed go through Failure, which translates OpenSSL's error into an Io value and latches
 * failed_ when it is fatal. OpenSSL's error queue belongs to the thread and not to a connection,
 * so it is emptied around the calls whose outcome is judged by it.
 */
#include "server/http/TlsTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The reason of the last OpenSSL error of this thread, or `otherwise`; the
// thread's error queue is emptied.
std::string OpenSslReason(const std::string& otherwise)
{
    const unsigned long error = ERR_peek_last_error();
    std::string reason = otherwise;
    if (error != 0) {
        const char* text = ERR_reason_error_string(error);
        // With a null buffer ERR_error_string answers in a static one, so the text is copied into
        // `reason` at once.
        reason = text ? text : ERR_error_string(error, nullptr);
    }
    ERR_clear_error();
    return reason;
}

// The pass phrase OpenSSL asks for while it reads a key: the one given, or
// none (the read of an encrypted key fails); never a prompt.
struct KeyPassphrase {
    const std::optional<std::string>* given = nullptr;
    // Set by the callback; it is how Load tells an encrypted key from one that is unusable for
    // another reason.
    bool asked = false;
};

int GivePassphrase(char* buffer, int size, int, void* data)
{
    auto* passphrase = static_cast<KeyPassphrase*>(data);
    if (!passphrase)
        return -1;
    passphrase->asked = true;
    // A phrase longer than OpenSSL's buffer is refused, not cut short.
    if (!*passphrase->given || (*passphrase->given)->size() > size_t(size))
        return -1;
    const std::string& text = **passphrase->given;
    std::memcpy(buffer, text.data(), text.size());
    return int(text.size());
}

// Empty when `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return {};
}
} // namespace

std::shared_ptr<const TlsContext> TlsContext::Load(const std::string& certificateFile, const std::string& keyFile,
                                                   std::string& why, const std::optional<std::string>& passphrase)
{
    ERR_clear_error();
    for (const auto& [option, path] : {std::pair{"--tls-cert", &certificateFile}, std::pair{"--tls-key", &keyFile}}) {
        if (const std::string reason = Unreadable(*path); !reason.empty()) {
            why = std::string(option) + ": cannot read " + *path + ": " + reason;
            return nullptr;
        }
    }
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) {
        why = "TLS cannot be set up: " + OpenSslReason("out of memory");
        return nullptr;
    }
    // From here the shared pointer owns `raw`, so each early return below frees it.
    std::shared_ptr<const TlsContext> context(new TlsContext(raw));
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // A peer that closes without TLS's goodbye has ended its connection, as
    // browsers do; renegotiation and compression are refused.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Send report fewer bytes than it was given. A moving buffer lets a write
    // be repeated from another address after WantWrite, as long as the bytes are the same.
    SSL_CTX_set_mode(raw,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(raw, certificateFile.c_str()) != 1) {
        why = "--tls-cert: " + certificateFile + " holds no usable certificate in PEM (" +
              OpenSslReason("unknown error") + ")";
        return nullptr;
    }
    // This lives on the stack while the context outlives the call, so the pointer handed to
    // OpenSSL must be withdrawn before returning.
    KeyPassphrase asked{&passphrase};
    SSL_CTX_set_default_passwd_cb(raw, GivePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(raw, &asked);
    const bool keyRead = SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(raw, nullptr); // no key is read later: none is given then
    if (!keyRead && asked.asked && !passphrase) {
        ERR_clear_error();
        why = "--tls-key: " + keyFile +
              " is encrypted, and the server asks nobody for its pass phrase (under the service nobody could "
              "answer): name a file whose first line is the pass phrase with --tls-key-passphrase-file "
              "(TlsKeyPassphraseFile in server.ini; for the service's user only, mode 0600), or store the key "
              "unencrypted (openssl pkey -in " +
              keyFile + " -out server.key, mode 0600)";
        return nullptr;
    }
    if (!keyRead && asked.asked) {
        why = "--tls-key: " + keyFile +
              " is encrypted, and the pass phrase of --tls-key-passphrase-file does not "
              "open it (" +
              OpenSslReason("unknown error") + ")";
        return nullptr;
    }
    if (!keyRead) {
        // OpenSSL compares the key with the certificate already loaded, so a mismatch can fail the
        // read itself; hence both causes in the message.
        why = "--tls-key: " + keyFile + " holds no usable private key in PEM, or not the key of the certificate in " +
              certificateFile + " (" + OpenSslReason("unknown error") + ")";
        return nullptr;
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
        why = "--tls-key: " + keyFile + " is not the key of the certificate in " + certificateFile + " (" +
              OpenSslReason("unknown error") + ")";
        return nullptr;
    }
    return context;
}

TlsContext::~TlsContext()
{
    // Each SSL object holds its own reference to the context, so connections still open keep it
    // alive.
    SSL_CTX_free(context_);
}

TlsTransport::TlsTransport(const TlsContext& context, int fd) : ssl_(SSL_new(context.Get())), fd_(fd)
{
    // When SSL_new fails ssl_ is null; the other methods test failed_ before they touch it.
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1)
        failed_ = true;
    else
        SSL_set_accept_state(ssl_);
    ERR_clear_error();
}

TlsTransport::~TlsTransport()
{
    SSL_free(ssl_);
}

// Must directly follow the failed call on the same thread, since SSL_get_error also looks at the
// error queue.
ConnectionTransport::Io TlsTransport::Failure(int result)
{
    const int error = SSL_get_error(ssl_, result);
    Io io = Io::Failed;
    switch (error) {
    case SSL_ERROR_WANT_READ: io = Io::WantRead; break;
    case SSL_ERROR_WANT_WRITE: io = Io::WantWrite; break;
    // The peer ended the stream in order. failed_ stays false, so End can still send the goodbye.
    case SSL_ERROR_ZERO_RETURN: io = Io::Closed; break;
    case SSL_ERROR_SSL:
        // Read before the queue is emptied below, as the reason is found only there.
        plainHttp_ = !SSL_is_init_finished(ssl_) && ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST;
        failed_ = true;
        break;
    default: failed_ = true; break;
    }
    ERR_clear_error();
    return io;
}

ConnectionTransport::Io TlsTransport::Receive(char* data, size_t size, size_t& done)
{
    done = 0;
    if (failed_)
        return Io::Failed;
    // An error left by other work on this thread could make a plain WantRead look like a fatal
    // failure.
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, data, size, &done);
    return result == 1 ? Io::Done : Failure(result);
}

ConnectionTransport::Io TlsTransport::Send(const char* data, size_t size, size_t& done)
{
    done = 0;
    // An answer to a peer that has not finished its handshake (a head's time
    // ran out) is not sent: the connection just closes.
    if (failed_ || !SSL_is_init_finished(ssl_))
        return Io::Failed;
    if (size == 0)
        return Io::Done;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl_, data, size, &done);
    return result == 1 ? Io::Done : Failure(result);
}

bool TlsTransport::Holds() const
{
    // Bytes that OpenSSL has already taken from the socket no longer make the descriptor readable,
    // so a wait on it alone would miss them. SSL_pending counts decrypted bytes; SSL_has_pending
    // also sees records not yet processed.
    return !failed_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1);
}

void TlsTransport::End()
{
    // TLS's goodbye, once, without waiting for the peer's.
    if (!failed_ && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}
