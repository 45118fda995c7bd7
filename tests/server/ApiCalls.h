#pragma once
// Requests to the server's HTTP interface on loopback, and waiting for a
// write to end, whether the server runs in the test's process or as a
// program of its own.
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct Reply {
    int status = 0; // 0: no answer
    std::string body;
    nlohmann::json object; // the body as JSON, when it is
    httplib::Headers headers;

    std::string Header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One request to 127.0.0.1:`port`, with `token` unless it is empty; a body
// is JSON unless `headers` say otherwise.
inline Reply CallApi(int port, const std::string& token, const std::string& method, const std::string& path,
                     const std::string& body = "", httplib::Headers headers = {})
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = std::move(headers);
    if (!token.empty())
        request.headers.emplace("Authorization", "Bearer " + token);
    request.body = body;
    if (!body.empty() && !request.has_header("Content-Type"))
        request.headers.emplace("Content-Type", "application/json");
    Reply reply;
    const httplib::Result result = client.send(request);
    if (!result)
        return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.headers = result->headers;
    reply.object = nlohmann::json::parse(reply.body, nullptr, false);
    return reply;
}

// The write `id` as GET /api/v1/write gives it (`get`) once it is no longer
// running, or as it was when `limit` passed (with a test failure).
inline nlohmann::json WaitForWriteEnd(const std::function<nlohmann::json()>& get, uint64_t id,
                                      std::chrono::milliseconds limit)
{
    nlohmann::json write;
    EXPECT_TRUE(WaitUntil(
        [&] {
            write = get();
            return write.value("id", uint64_t{0}) == id && write.value("state", "") != "running";
        },
        limit))
        << write.dump();
    return write;
}
