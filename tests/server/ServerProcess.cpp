#include "ServerProcess.h"

#include "support/Has.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>

ServerProcess::ServerProcess(const TempDir& dir, int httpPort, std::vector<std::string> args) : httpPort_(httpPort)
{
    if (std::find(args.begin(), args.end(), "--listen") == args.end())
        args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(httpPort)});
    args.insert(args.begin(), PANELMARK_SERVER_PROGRAM);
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

Reply ServerProcess::Call(const std::string& method, const std::string& path, const std::string& body) const
{
    return CallApi(httpPort_, token_, method, path, body);
}

nlohmann::json ServerProcess::WriteAndWait(const std::string& mode) const
{
    const Reply started = Call("POST", "/api/v1/write", nlohmann::json{{"mode", mode}}.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    return WaitForWriteEnd([&] { return Get("/api/v1/write").object; }, started.object.value("id", uint64_t{0}),
                           WaitLimit);
}

bool ServerProcess::WaitForDevice(const std::function<bool(const nlohmann::json&)>& done) const
{
    return WaitUntil([&] { return done(Get("/api/v1/device").object); }, WaitLimit);
}

bool ServerProcess::WaitConnected() const
{
    return WaitForDevice([](const nlohmann::json& d) { return d["connected"] == true && d["flash"] != "unknown"; });
}

bool ServerProcess::WaitReady()
{
    return WaitServing() && WaitConnected();
}
