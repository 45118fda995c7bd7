#pragma once
// panelmark-server run as a child process of a test: its output in files of
// the test's directory, its token taken from the line that gives the page's
// address, and requests to its HTTP interface with that token.
#include "ApiCalls.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ServerProcess
{
  public:
    // Every wait of these tests ends after this, passed or not.
    static constexpr std::chrono::seconds WaitLimit{30};

    // The program with `args`, on HTTP port `httpPort` of 127.0.0.1 (added
    // to the arguments unless they have a --listen of their own), its output
    // in stdout.txt and stderr.txt of `dir`.
    ServerProcess(const TempDir& dir, int httpPort, std::vector<std::string> args);

    // Once it has printed the page's address (with the token), within the
    // wait limit.
    bool WaitServing();
    ChildProcess& Process() { return *process_; }
    const std::string& Token() const { return token_; }
    std::string Err() const { return process_->Err(); }

    Reply Call(const std::string& method, const std::string& path, const std::string& body = "") const;
    Reply Get(const std::string& path) const { return Call("GET", path); }
    // The label's "state", "text", ... as GET /api/v1/labels/{slot} gives them.
    nlohmann::json Label(int slot) const { return Get("/api/v1/labels/" + std::to_string(slot)).object; }
    // POST write in `mode`, then its state once it has ended.
    nlohmann::json WriteAndWait(const std::string& mode = "changed") const;
    // Once `done` holds of GET /api/v1/device.
    bool WaitForDevice(const std::function<bool(const nlohmann::json&)>& done) const;
    // Once the device answers and the server has read its flash.
    bool WaitConnected() const;
    // WaitServing, then WaitConnected.
    bool WaitReady();

  private:
    int httpPort_;
    std::string token_;
    std::unique_ptr<ChildProcess> process_;
};
