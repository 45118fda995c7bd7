#include "server/HttpServer.h"

#include "server/routes/BackupRoutes.h"
#include "server/routes/RouteTable.h"
#include "server/switcher/LabelService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>

namespace
{
// On every answer: the page may not be framed by another (clickjacking),
// loads nothing from elsewhere and runs only its own script; nothing is kept
// by caches or sent on as a referrer.
const httplib::Headers AnswerHeaders = {
    {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
                                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// A sentence for the errors that the library answers itself.
std::string StatusSentence(int status)
{
    switch (status) {
    case 400: return "the request is malformed";
    case 404: return "there is nothing here";
    case 413: return "the body is too long";
    case 414: return "the address is too long";
    case 416: return "the range cannot be served";
    default: return "the request failed (HTTP " + std::to_string(status) + ")";
    }
}
} // namespace

bool IsLoopbackAddress(const std::string& address)
{
    in_addr four{};
    in6_addr six{};
    if (::inet_pton(AF_INET, address.c_str(), &four) == 1)
        return (ntohl(four.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, address.c_str(), &six) == 1 &&
           (IN6_IS_ADDR_LOOPBACK(&six) || (IN6_IS_ADDR_V4MAPPED(&six) && six.s6_addr[12] == 127));
}

HttpServer::HttpServer(LabelService& service, TokenRegistry& tokens, HttpOptions options, MoreGauges more)
    : service_(service), options_(std::move(options)), router_(ServerRoutes(), tokens, service_, facts_),
      server_(options_.connections)
{
    facts_.insecure = !options_.tls && !IsLoopbackAddress(options_.address);
    facts_.maxStreams = options_.maxStreams;
    facts_.keepAlive = options_.keepAlive;
    facts_.connections = [this] { return server_.Counters(); };
    facts_.moreGauges = std::move(more);

    server_.UseTls(options_.tls);
    server_.set_payload_max_length(std::max(options_.maxBody, MaxRestoreBytes));
    server_.SetAnswerHeaders(AnswerHeaders);
    server_.SetErrorAnswer(
        [](httplib::Response& answer, int status, const std::string& why) { SendError(answer, status, why); });
    // A body that is not to be read is refused from the head, at once: the
    // token first (a request without it learns nothing), then the length.
    server_.SetHeadCheck([this](const httplib::Request& head, const BodyFraming& framing, httplib::Response& answer) {
        const size_t limit = BodyLimit(head);
        if (framing.kind != BodyFraming::Kind::Length || framing.length <= limit)
            return true;
        if (router_.Admits(head, answer))
            SendError(answer, 413, "the body is longer than " + std::to_string(limit) + " bytes");
        return false;
    });
    // A client that waits for "100 Continue" before its body is told at once
    // when its token does not let it in, and sends nothing.
    server_.set_expect_100_continue_handler([this](const httplib::Request& head, httplib::Response& answer) {
        if (router_.Admits(head, answer))
            return 100;
        answer.set_header("Connection", "close"); // its body is not read
        return answer.status;
    });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            SendError(response, response.status, StatusSentence(response.status));
    });
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        SendError(response, 500, "the server failed: " + what);
    });
    auto plain = [this](const httplib::Request& http, httplib::Response& response) { Serve(http, response, nullptr); };
    auto withBody = [this](const httplib::Request& http, httplib::Response& response,
                           const httplib::ContentReader& reader) { Serve(http, response, &reader); };
    server_.Get(".*", plain);
    server_.Options(".*", plain);
    server_.Post(".*", withBody);
    server_.Put(".*", withBody);
    server_.Patch(".*", withBody);
    server_.Delete(".*", withBody);
}

HttpServer::~HttpServer()
{
    // Destroying a std::thread that is still joinable ends the program, so the listener is joined
    // here if it was not before.
    Stop();
}

void HttpServer::Serve(const httplib::Request& http, httplib::Response& response, const httplib::ContentReader* reader)
{
    std::string body;
    // A request without a length and not chunked has no body: nothing is read
    // (the library would read until the client closes).
    const bool hasBody = http.has_header("Content-Length") || http.has_header("Transfer-Encoding");
    if (!router_.Admits(http, response)) {
        if (reader && hasBody) // not read: the connection cannot go on
            response.set_header("Connection", "close");
        return;
    }
    if (reader && hasBody) {
        bool tooLong = false;
        const size_t limit = BodyLimit(http);
        const bool read = (*reader)([&](const char* data, size_t length) {
            if (body.size() + length > limit) {
                tooLong = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (!read || tooLong) {
            if (tooLong || response.status == 413) {
                response.set_header("Connection", "close");
                return SendError(response, 413, "the body is longer than " + std::to_string(limit) + " bytes");
            }
            return SendError(response, 400, "the body could not be read");
        }
    }
    router_.Dispatch(http, body, response);
}

size_t HttpServer::BodyLimit(const httplib::Request& head) const
{
    // A database to restore is larger than any other body.
    return head.method == "PUT" && head.path == "/api/v1/restore" ? std::max(options_.maxBody, MaxRestoreBytes)
                                                                  : options_.maxBody;
}

Outcome HttpServer::Start()
{
    // The routes of the audit, the history, the shows and the backup read
    // the database the router took when it was made.
    if (!service_.Store())
        return Failure{FailureKind::Failed, "the HTTP interface needs the database open"};
    // A peer that goes away while a response is written must not end the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    port_ = server_.Bind(options_.address, options_.port);
    if (port_ <= 0)
        return Failure{FailureKind::Unavailable,
                       "cannot listen on " + options_.address + " port " + std::to_string(options_.port) +
                           " (the port is in use, or the address is not one of this machine)"};
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The library's stop() only reaches a server that runs: wait for it.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
}

void HttpServer::Stop()
{
    // Closed first: a stream asleep in Wait would otherwise hold up the stop for as long as
    // keepAlive. The hub stays closed, so later readers are refused.
    service_.Events().Close();
    server_.Stop();
    if (thread_.joinable())
        thread_.join();
}
