#include "tests/server/ServerProcess.h"

#include "support/Has.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <httplib.h>

ServerProcess::ServerProcess(const TempDir& dir, int httpPort, std::vector<std::string> args) : httpPort_(httpPort)
{
    args.insert(args.begin(), {PANELMARK_SERVER_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(httpPort)});
    process_ =
        std::make_unique<ChildProcess>(std::move(args), ChildOutput{dir.File("stdout.txt"), dir.File("stderr.txt")});
}

bool ServerProcess::WaitServing()
{
    std::string out;
    if (!WaitUntil([&] { return Has(out = process_->Out(), "\n"); }, WaitLimit))
        return false;
    const size_t at = out.find("#token=");
    if (at == std::string::npos)
        return false;
    token_ = out.substr(at + 7, out.find('\n', at) - at - 7);
    return true;
}

ServerReply ServerProcess::Call(const std::string& method, const std::string& path, const std::string& body) const
{
    httplib::Client client("127.0.0.1", httpPort_);
    client.set_read_timeout(30, 0);
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers.emplace("Authorization", "Bearer " + token_);
    request.body = body;
    if (!body.empty())
        request.headers.emplace("Content-Type", "application/json");
    ServerReply reply;
    const httplib::Result result = client.send(request);
    if (!result)
        return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.object = nlohmann::json::parse(reply.body, nullptr, false);
    return reply;
}

nlohmann::json ServerProcess::WriteAndWait(const std::string& mode) const
{
    const ServerReply started = Call("POST", "/api/v1/write", nlohmann::json{{"mode", mode}}.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    const uint64_t id = started.object.value("id", 0u);
    nlohmann::json write;
    EXPECT_TRUE(WaitUntil(
        [&] {
            write = Get("/api/v1/write").object;
            return write.value("id", 0u) == id && write.value("state", "") != "running";
        },
        WaitLimit))
        << write.dump();
    return write;
}

bool ServerProcess::WaitForDevice(const std::function<bool(const nlohmann::json&)>& done) const
{
    return WaitUntil([&] { return done(Get("/api/v1/device").object); }, WaitLimit);
}

bool ServerProcess::WaitConnected() const
{
    return WaitForDevice([](const nlohmann::json& d) { return d["connected"] == true && d["flash"] != "unknown"; });
}
