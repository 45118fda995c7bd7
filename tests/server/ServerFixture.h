#pragma once
// The server in-process, its HTTP interface on 127.0.0.1 and the device
// simulator on 127.0.0.2, both on the test's own port (TCP and UDP).
#include "ApiCalls.h"
#include "EventStream.h"
#include "server/Server.h"
#include "support/SimulatedDevice.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

// Every wait of these tests ends after this, passed or not.
inline constexpr auto WaitLimit = 20s;

// A chip that takes a few milliseconds to erase and program: a write lasts
// long enough (about two seconds for every page) to do things while it runs.
DeviceOptions SlowDevice(int port);

class ServerTest : public ::testing::Test
{
  protected:
    void TearDown() override;

    // The simulator as `options` ask; ASSERTs that it starts.
    void StartDevice(const DeviceOptions& options);
    // The simulator of the tests (TestDeviceOptions) on 127.0.0.2:`port`.
    void StartDevice(int port) { StartDevice(TestDeviceOptions(port)); }
    DeviceSimulator& Simulator() { return device->Simulator(); }
    const DeviceSimulator& Simulator() const { return device->Simulator(); }
    // The server for the device on `port`, HTTP on 127.0.0.1 (`port` of the
    // fixture), the configuration in the test's directory (Panelmark.ini with
    // a face of this machine). ASSERTs that it starts; returns once its
    // start-up read of the flash has ended (`awaitRead`), or at once.
    void StartServer(int port, ServerOptions options = {}, bool awaitRead = true);
    // The server's options for `port` as StartServer completes them.
    ServerOptions OptionsFor(int port, ServerOptions options = {}) const;
    void StopServer();

    // One request; `token` false sends none.
    Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
               httplib::Headers headers = {}, bool token = true);
    Reply Get(const std::string& path) { return Call("GET", path); }
    Reply Put(const std::string& path, const json& body) { return Call("PUT", path, body.dump()); }

    // POST write, then the write's state once it has ended.
    json WriteAndWait(const std::string& mode = "changed");
    json WaitForWriteEnd(uint64_t id);

    std::string NameRecord(int slot) const; // up to its terminator
    uint32_t ColourRecord(int slot) const;

    // The device's address in itf_ip.ini of the test's directory rather than
    // on the command line: an administrator may then change it.
    bool addressInFile = false;
    TempDir dir;
    std::ostringstream log; // the server's notes; read it once the server has stopped
    std::optional<SimulatedDevice> device;
    std::unique_ptr<Server> server;
    int port = 0; // the server's HTTP port
};

// An event stream read on a thread of its own.
class EventReader
{
  public:
    struct Event {
        uint64_t id = 0;
        std::string name;
        json data;
    };

    EventReader(int port, const std::string& token, httplib::Headers headers = {});
    ~EventReader(); // the server must have stopped or the stream be quiet

    // Once the stream is open.
    bool WaitOpen();
    // Once `count` events have come.
    bool WaitFor(size_t count);
    std::vector<Event> Events() const;
    bool Ended() const;

  private:
    void Take(const char* data, size_t length);

    mutable std::mutex mutex_;
    EventStreamParser parser_;
    std::vector<Event> events_;
    bool open_ = false;
    bool ended_ = false;
    std::thread thread_;
};
