#pragma once
// A TCP connection to an HTTP server that sends exactly the bytes it is
// given, from the source address it is given, at the pace it is given: for
// heads, bodies and clients that no HTTP library would make.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

class RawHttpConnection
{
  public:
    struct Answer {
        int status = 0;                             // 0: no whole answer came
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
        // What made the bytes that came no HTTP answer (status 0 then): a
        // status line, header line or Content-Length that is not HTTP's.
        // Empty when an answer came, or nothing but a close or silence.
        std::string malformed;

        std::string Header(const std::string& lowerCaseName) const;
    };

    // Connects from `source` (any free port) to `server`:`port`; a
    // `receiveBuffer` above 0 makes the socket's receive buffer that small.
    explicit RawHttpConnection(int port, const std::string& source = "127.0.0.1",
                               const std::string& server = "127.0.0.1", int receiveBuffer = 0);
    ~RawHttpConnection();
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    bool Connected() const { return connected_; }
    // Whether the server has closed the connection (seen by a read).
    bool ClosedByServer() const { return closed_; }
    // Whether bytes have come that no Read took yet; does not wait.
    bool Received();
    bool Send(std::string_view bytes);
    // Sends nothing more (a half close): the server reads the end of input.
    void EndSending();
    // The next answer (status line, headers, a body of Content-Length bytes;
    // none for an answer to HEAD, `toHead`), or status 0 when none is whole
    // within `limit`. A chunked body (an event stream's) is left unread.
    Answer Read(std::chrono::milliseconds limit, bool toHead = false);
    // Whether the server closes the connection within `limit`; what comes
    // before the close is skipped.
    bool WaitClosed(std::chrono::milliseconds limit);
    void Close();

  private:
    bool Fill(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false; // by the server
    std::string buffer_;
};

// "GET path HTTP/1.1" with Host, the token when not empty, and `more` header
// lines ("Name: value\r\n" each).
std::string RawRequest(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& more = "", const std::string& body = "");
