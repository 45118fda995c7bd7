#pragma once
// panelmark-server run as a child process of a test: its output in files of
// the test's directory, its token read from server-token of its
// --config-dir once it serves, and requests to its HTTP interface with that
// token. Its devices are the simulator in-process (support/TestDevice.h), or
// panelmark-device as a child with one device or several
// (ServerTestDevices), and what the server wrote is judged by either's flash.
#include "ApiCalls.h"
#include "support/ChildProcess.h"
#include "support/DeviceProgram.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DeviceSimulator;

// The arguments of a server of `dir` (its directories "config" and "state",
// made) for the device on 127.0.0.2:`devicePort`, then `more`.
std::vector<std::string> ServerArgs(const TempDir& dir, int devicePort, std::vector<std::string> more = {});

class ServerProcess
{
  public:
    // Every wait of these tests ends after this, passed or not.
    static constexpr std::chrono::seconds WaitLimit{30};

    // The program with `args`, on HTTP port `httpPort` of 127.0.0.1 (added
    // to the arguments unless they have a --listen of their own), its output
    // in stdout.txt and stderr.txt of `dir`, with `environment`'s entries
    // (ChildProcess).
    ServerProcess(const TempDir& dir, int httpPort, std::vector<std::string> args,
                  std::vector<std::string> environment = {});

    // Once it has printed the page's address and its token's file holds a
    // token, within the wait limit.
    bool WaitServing();
    ChildProcess& Process() { return *process_; }
    const std::string& Token() const { return token_; }
    std::string Err() const { return process_->Err(); }

    Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
               httplib::Headers headers = {}) const;
    Reply Get(const std::string& path) const { return Call("GET", path); }
    // The label's "state", "text", ... as GET /api/v1/labels/{slot} gives them.
    nlohmann::json Label(int slot) const { return Get("/api/v1/labels/" + std::to_string(slot)).object; }
    // POST write in `mode`, then its state once it has ended.
    nlohmann::json WriteAndWait(const std::string& mode = "changed") const;
    // Once `done` holds of GET /api/v1/device.
    bool WaitForDevice(const std::function<bool(const nlohmann::json&)>& done) const;
    // Once the device answers and the server has read its flash.
    bool WaitConnected() const;
    // The style made bold, so every picture changes (auto-write on: 99
    // pages to program, 99 to verify): the write's state once it has
    // programmed `pages` pages, or its last state after the wait limit.
    nlohmann::json RestyleAndWaitForProgramming(int pages) const;
    // WaitServing, then WaitConnected.
    bool WaitReady();

  private:
    int httpPort_;
    std::string tokenFile_; // server-token of its --config-dir
    std::string token_;
    std::unique_ptr<ChildProcess> process_;
};

// The options of panelmark-device for a server's test: `count` devices from
// 127.0.0.2 on at `port`, with a chip that is never busy.
//
//     DeviceProgram devices(dir.Path(), ServerTestDevices(port, 3));
//     ASSERT_TRUE(devices.Start());
//     ServerProcess server(dir, httpPort, {"--device", devices.Address(1), ...});
DeviceProgramOptions ServerTestDevices(int port, int count);

// Every label's state is "written", once no write runs, within the wait limit.
bool WaitAllWritten(const ServerProcess& server);

// The text of a slot's name record as a device's flash holds it (up to its
// 0): the in-process simulator's, or a device's of panelmark-device from its
// image file.
std::string NameRecordOf(const DeviceSimulator& device, int slot);
std::string NameRecordOf(const DeviceProgram& devices, size_t device, int slot);

// The slots whose bitmap page or name record the device's flash does not
// hold as the server renders the label (GET /api/v1/labels?bitmap=1).
std::vector<int> NotHeld(const ServerProcess& server, const DeviceSimulator& device);
std::vector<int> NotHeld(const ServerProcess& server, const DeviceProgram& devices, size_t device);
