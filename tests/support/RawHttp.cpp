/*
 * Speaks HTTP/1.1 over a bare IPv4 socket and parses the answers itself. Fill is the one place
 * that receives, and it appends to a buffer the reading methods share; Read takes one whole answer
 * from the front and leaves what follows, so answers come out in the order they arrived. Once Fill
 * has seen the connection end it receives no more, but answers already buffered can still be read.
 */
#include "support/RawHttp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Takes dotted numbers, not host names: inet_pton looks nothing up.
sockaddr_in Address(const std::string& address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}
} // namespace

std::string RawHttpConnection::Answer::Header(const std::string& lowerCaseName) const
{
    // Read stores the names in lower case, so a name with capitals finds nothing. A missing header
    // and an empty one both give "".
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? "" : it->second;
}

RawHttpConnection::RawHttpConnection(int port, const std::string& source, const std::string& server, int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling in the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Port 0 lets the system choose a free one.
    const sockaddr_in from = Address(source, 0);
    const sockaddr_in to = Address(server, port);
    connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

RawHttpConnection::~RawHttpConnection()
{
    Close();
}

void RawHttpConnection::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second Close, or the destructor after one, do nothing; the number may belong to
    // another descriptor by then.
    fd_ = -1;
}

bool RawHttpConnection::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error here, where SIGPIPE would end the process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool RawHttpConnection::Fill(std::chrono::steady_clock::time_point until)
{
    if (closed_ || fd_ < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A deadline already past becomes 0, a check without waiting, since poll takes a negative time
    // as no limit. Silence returns false but leaves closed_ alone, so callers can tell it from a
    // close.
    if (::poll(&p, 1, int(std::max<long long>(0, left.count()))) <= 0)
        return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is the peer's orderly end and a negative value an error such as a reset; both count as
    // closed.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buffer_.append(chunk, size_t(n));
    return true;
}

bool RawHttpConnection::Received()
{
    // With the deadline at now, each call takes only what is already there.
    while (Fill(std::chrono::steady_clock::now())) {
    }
    return !buffer_.empty();
}

void RawHttpConnection::EndSending()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

RawHttpConnection::Answer RawHttpConnection::Read(std::chrono::milliseconds limit, bool toHead)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    auto notHttp = [this](const std::string& why) {
        Answer answer;
        answer.malformed = why + ": " + buffer_.substr(0, 80);
        return answer;
    };
    size_t headEnd;
    // When no head comes, the first five bytes decide: nothing, or a beginning such as "HT", could
    // still become an answer and gives an empty one, while "SSH-2" is reported as malformed.
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(until))
            return std::string_view("HTTP/").starts_with(std::string_view(buffer_).substr(0, 5))
                       ? Answer{}
                       : notHttp("no status line");
    Answer answer;
    // Keeps the line end of the last header line, so the loop below finds one for every line.
    const std::string head = buffer_.substr(0, headEnd + 2);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(statusLine[i])) != 0; };
    // "HTTP/1.1 200 " is the shortest that passes, 13 characters with the code at 9 to 11. The
    // size is tested first, which keeps the indexing within the line.
    if (statusLine.size() < 13 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ' || !digit(9) ||
        !digit(10) || !digit(11) || statusLine[12] != ' ')
        return notHttp("not a status line");
    for (size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
        lineEnd = head.find("\r\n", at);
        const std::string line = head.substr(at, lineEnd - at);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return notHttp("a header line without a name");
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t value = line.find_first_not_of(' ', colon + 1);
        answer.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    const std::string lengthText = answer.Header("content-length");
    // At most 12 digits, so stoull cannot overflow.
    if (lengthText.size() > 12 || lengthText.find_first_not_of("0123456789") != std::string::npos)
        return notHttp("Content-Length is not a number");
    // The leading "0" makes a missing header read as 0 and leaves "42" at 42. An answer to HEAD
    // may name a length without a body to wait for.
    const size_t length = toHead ? 0 : size_t(std::stoull("0" + lengthText));
    // 4 is the blank line's "\r\n\r\n". Running out of time leaves the buffer whole, so a later
    // Read can start on the same answer again.
    while (buffer_.size() < headEnd + 4 + length)
        if (!Fill(until))
            return {};
    answer.status = std::stoi(statusLine.substr(9, 3));
    answer.body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    return answer;
}

bool RawHttpConnection::WaitClosed(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // Drops what came so that a long stream does not pile up.
    while (Fill(until))
        buffer_.clear();
    return closed_;
}

std::string RawRequest(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& more, const std::string& body)
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        request += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // `more` must end each of its lines itself, as the "\r\n" after it is the blank line that ends
    // the head.
    return request + more + "\r\n" + body;
}
