/*
 * Runs a Server inside the test process against a simulated device, and gives tests helpers to
 * call its HTTP interface, read the simulated flash and follow the event stream. A test starts the
 * device, then the server, whose chosen HTTP port is kept for later calls. EventReader collects
 * events on a thread of its own, and its state is shared with the test under one mutex.
 */
#include "ServerFixture.h"

#include "labels/image/FlashImage.h"
#include "platform/Profile.h"
#include "server/switcher/DeviceAddressFile.h"
#include "support/TestStyle.h"

#include <algorithm>

DeviceOptions SlowDevice(int port)
{
    DeviceOptions options = TestDeviceOptions(port);
    options.chip.eraseBusyMs = 10;
    options.chip.programBusyMs = 4;
    return options;
}

void ServerTest::TearDown()
{
    // The server goes first, so it never runs against a simulator that is already destroyed.
    StopServer();
    device.reset();
}

void ServerTest::StartDevice(const DeviceOptions& options)
{
    device.emplace(options);
    ASSERT_TRUE(device->Running());
}

ServerOptions ServerTest::OptionsFor(int serverPort, ServerOptions options) const
{
    options.device = addressInFile ? "" : "127.0.0.2";
    options.port = serverPort;
    options.portGiven = true; // whatever Port itf_ip.ini comes to hold
    // Any free port: a fixed one may be held by a client's ephemeral port.
    options.listen = "127.0.0.1:0";
    options.configDir = dir.Path();
    options.stateDir = dir.Path();
    // The lock name follows the device port, so servers of tests on different ports do not contend
    // for one lock.
    options.lockName = "panelmark-server-test-" + std::to_string(serverPort);
    options.probeMs = 100;
    options.keepAlive = 200ms;
    return options;
}

void ServerTest::StartServer(int serverPort, ServerOptions options, bool awaitRead)
{
    {
        // The profile directory is redirected only within this block; style and address must be on
        // disk before Start reads its configuration.
        ScopedProfileDirectory config(dir.Path());
        std::string error;
        ASSERT_TRUE(SaveTestStyle(&error)) << error;
        if (addressInFile) {
            ASSERT_TRUE(StoreDeviceAddress("127.0.0.2", serverPort, error)) << error;
        }
    }
    server = std::make_unique<Server>();
    ASSERT_EQ(server->Start(OptionsFor(serverPort, std::move(options)), log), 0) << log.str();
    // The options ask for port 0, so the real port is known only after Start.
    port = server->HttpPort();
    // It serves at once; the start-up read of the flash ends a moment later.
    if (awaitRead) {
        ASSERT_TRUE(
            WaitUntil([&] { return !server->Service().Switchers().Default()->Device().Device().busy; }, WaitLimit));
    }
}

void ServerTest::StopServer()
{
    // The object is kept after Stop, so TearDown calls Stop again when a test has already stopped
    // the server.
    if (server)
        server->Stop();
}

Reply ServerTest::Call(const std::string& method, const std::string& path, const std::string& body,
                       httplib::Headers headers, bool token)
{
    return CallApi(port, token ? server->Token() : "", method, path, body, std::move(headers));
}

json ServerTest::WaitForWriteEnd(uint64_t id)
{
    // Without the leading colons the name would find this member, which hides the free function.
    return ::WaitForWriteEnd([&] { return Get("/api/v1/write").object; }, id, WaitLimit);
}

json ServerTest::WriteAndWait(const std::string& mode)
{
    const Reply started = Call("POST", "/api/v1/write", json{{"mode", mode}}.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    return WaitForWriteEnd(started.object.value("id", 0u));
}

std::string ServerTest::NameRecord(int slot) const
{
    const std::vector<uint8_t> record = Simulator().ReadFlash(NameRegionStart + uint32_t(slot) * 32, 32);
    // The name ends at the first zero byte; a record without one gives all 32 characters.
    return std::string(record.begin(), std::find(record.begin(), record.end(), 0));
}

uint32_t ServerTest::ColourRecord(int slot) const
{
    const std::vector<uint8_t> r = Simulator().ReadFlash(ColourRegionStart + uint32_t(slot) * 4, 4);
    // Lowest byte first: 10 20 30 00 in hex gives 0x00302010. Each byte is widened before its
    // shift, since a high byte of 0x80 or more would overflow an int.
    return uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
}

EventReader::EventReader(int port, const std::string& token, httplib::Headers headers)
{
    headers.emplace("Authorization", "Bearer " + token);
    thread_ = std::thread([this, port, headers] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        client.Get("/api/v1/events", headers, [this](const char* data, size_t length) {
            Take(data, length);
            return true;
        });
        std::lock_guard lock(mutex_);
        ended_ = true;
    });
}

EventReader::~EventReader()
{
    // The receiver never cancels, so this blocks until the server closes the stream or 60 seconds
    // pass without data. A reader local to a test is destroyed before TearDown, so the test stops
    // the server itself.
    thread_.join();
}

void EventReader::Take(const char* data, size_t length)
{
    std::lock_guard lock(mutex_);
    open_ = true;
    // An event without data becomes a null value, because parsing an empty string would throw on
    // the reader's thread.
    for (EventStreamParser::Frame& frame : parser_.Take(data, length))
        events_.push_back({frame.id, std::move(frame.name), frame.data.empty() ? json() : json::parse(frame.data)});
}

bool EventReader::WaitOpen()
{
    return WaitUntil(
        [&] {
            std::lock_guard lock(mutex_);
            return open_;
        },
        WaitLimit);
}

bool EventReader::WaitFor(size_t count)
{
    return WaitUntil(
        [&] {
            std::lock_guard lock(mutex_);
            return events_.size() >= count;
        },
        WaitLimit);
}

std::vector<EventReader::Event> EventReader::Events() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can loop over it while more events arrive.
    return events_;
}

bool EventReader::Ended() const
{
    std::lock_guard lock(mutex_);
    return ended_;
}
