/*
 * Starts the server program as a child process and judges it from outside, by its HTTP replies and
 * by the flash of its device. The constructor completes the command line and launches the program;
 * WaitServing must then succeed before any request, since it fills the token that Call sends. The
 * other waits poll the HTTP interface through Get until a condition holds or the limit passes. To
 * compare flash, either kind of device is wrapped as a FlashReader, so one routine serves the
 * simulator in-process and the device program alike.
 */
#include "ServerProcess.h"

#include "device/DeviceSimulator.h"
#include "labels/image/FlashImage.h"
#include "support/Base64.h"
#include "support/Has.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

// `more` goes last, after the device and the directories. Directories that exist already are no
// error, so a test may call this again for a restarted server.
std::vector<std::string> ServerArgs(const TempDir& dir, int devicePort, std::vector<std::string> more)
{
    for (const char* sub : {"config", "state"})
        std::filesystem::create_directories(dir.File(sub));
    std::vector<std::string> args = {"--device",     "127.0.0.2",        "--port",      std::to_string(devicePort),
                                     "--config-dir", dir.File("config"), "--state-dir", dir.File("state")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

ServerProcess::ServerProcess(const TempDir& dir, int httpPort, std::vector<std::string> args,
                             std::vector<std::string> environment)
    : httpPort_(httpPort)
{
    // The token's path comes from the argument after the first --config-dir, and is read here
    // because `args` is moved into the child below. Without that argument the path stays empty and
    // WaitServing returns false.
    const auto config = std::find(args.begin(), args.end(), "--config-dir");
    tokenFile_ = config != args.end() && config + 1 != args.end() ? *(config + 1) + "/server-token" : "";
    if (std::find(args.begin(), args.end(), "--listen") == args.end())
        args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(httpPort)});
    // Inserted after --listen because both go to the front: the program must end up as the first
    // argument.
    args.insert(args.begin(), PANELMARK_SERVER_PROGRAM);
    process_ =
        std::make_unique<ChildProcess>(std::move(args), ChildOutput{dir.File("stdout.txt"), dir.File("stderr.txt")},
                                       ChildInput::None, std::move(environment));
}

bool ServerProcess::WaitServing()
{
    // The server never prints its token where others read it (its output
    // here is a file): the test reads the token's file, as scripts do.
    if (!WaitUntil([&] { return Has(process_->Out(), "serving ") && Has(process_->Out(), "\n"); }, WaitLimit) ||
        tokenFile_.empty())
        return false;
    // A file normally ends in a line end, which is no part of the token: it is stripped before the
    // length is checked, so 64 characters and a newline pass.
    token_ = TempDir::ReadFile(tokenFile_);
    while (!token_.empty() && token_.back() == '\n')
        token_.pop_back();
    return token_.size() == 64;
}

Reply ServerProcess::Call(const std::string& method, const std::string& path, const std::string& body,
                          httplib::Headers headers) const
{
    return CallApi(httpPort_, token_, method, path, body, std::move(headers));
}

nlohmann::json ServerProcess::WriteAndWait(const std::string& mode) const
{
    // A write asked for while the start's read of the flash runs is refused
    // as busy, rightly: the test waits for the read as an operator would.
    WaitForDevice([](const nlohmann::json& d) { return d["busy"] == false; });
    const Reply started = Call("POST", "/api/v1/write", nlohmann::json{{"mode", mode}}.dump());
    // EXPECT, as ASSERT cannot be used in a function that returns a value. After a refusal the
    // wait still runs, with id 0 if the reply's object has none.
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
    return WaitForDevice([](const nlohmann::json& d) {
        return d["connected"] == true && d["flash"] != "unknown" && d["busy"] == false;
    });
}

// Returns while the write is still running, so that a test can interrupt or observe it.
nlohmann::json ServerProcess::RestyleAndWaitForProgramming(int pages) const
{
    EXPECT_EQ(Call("PUT", "/api/v1/style", nlohmann::json{{"bold", true}}.dump()).status, 200);
    nlohmann::json write;
    WaitUntil(
        [&] {
            write = Get("/api/v1/write").object;
            // At least `pages`, not exactly: a poll may find 12 done where 10 were asked for.
            return write["state"] == "running" && write["phase"] == "program" && write["done"] >= pages;
        },
        WaitLimit);
    return write;
}

bool ServerProcess::WaitReady()
{
    // The order matters: WaitConnected sends the token that WaitServing reads, and is skipped if
    // that fails.
    return WaitServing() && WaitConnected();
}

DeviceProgramOptions ServerTestDevices(int port, int count)
{
    return {PANELMARK_DEVICE_PROGRAM, port, count};
}

bool WaitAllWritten(const ServerProcess& server)
{
    return WaitUntil(
        [&] {
            // A copy, since the reply it comes from is gone at the end of this statement.
            const nlohmann::json labels = server.Get("/api/v1/labels").object["labels"];
            return server.Get("/api/v1/write").object["state"] != "running" &&
                   std::all_of(labels.begin(), labels.end(),
                               [](const nlohmann::json& l) { return l["state"] == "written"; });
        },
        ServerProcess::WaitLimit);
}

namespace
{

using FlashReader = std::function<std::vector<uint8_t>(uint32_t address, size_t length)>;

std::string NameRecordIn(const FlashReader& flash, int slot)
{
    // Records lie one after another by slot: slot 3 starts three record sizes after the region's
    // start. A record without a 0 is returned whole.
    const std::vector<uint8_t> record = flash(NameRegionStart + uint32_t(slot) * NameRecord::Size, NameRecord::Size);
    return std::string(record.begin(), std::find(record.begin(), record.end(), 0));
}

std::vector<int> NotHeldIn(const ServerProcess& server, const FlashReader& flash)
{
    std::vector<int> slots;
    const nlohmann::json labels = server.Get("/api/v1/labels?bitmap=1").object.value("labels", nlohmann::json::array());
    for (const nlohmann::json& label : labels) {
        const int slot = label["slot"].get<int>();
        std::vector<uint8_t> page = DecodeBase64(label["bitmap"]); // the header as it is, the pixels bit-reversed
        // Starts after the header, whose bytes are compared as they came; a pixel byte 0x01
        // becomes 0x80.
        for (size_t i = LabelHeader::Size; i < page.size(); ++i)
            page[i] = ReverseBits(page[i]);
        // The record as the server writes the text (Latin-1, '?' beyond it).
        const std::vector<uint8_t> record =
            flash(NameRegionStart + uint32_t(slot) * NameRecord::Size, NameRecord::Size);
        // The size is tested before the span is made, as a span of fixed size over a shorter
        // vector is undefined. A slot is listed once even if both its page and its record differ.
        if (page != flash(BitmapRegionStart + uint32_t(slot) * LabelPage::Size, LabelPage::Size) ||
            record.size() != NameRecord::Size ||
            !NameRecord::Holds(std::span<const uint8_t, NameRecord::Size>(record.data(), NameRecord::Size),
                               label["text"].get<std::string>()))
            slots.push_back(slot);
    }
    return slots;
}

FlashReader FlashOf(const DeviceSimulator& device)
{
    // Holds the device by reference: the reader must not outlive it. The callers below use it
    // within one expression.
    return [&device](uint32_t address, size_t length) { return device.ReadFlash(address, length); };
}

FlashReader FlashOf(const DeviceProgram& devices, size_t device)
{
    return [&devices, device](uint32_t address, size_t length) { return devices.Flash(device, address, length); };
}

} // namespace

std::string NameRecordOf(const DeviceSimulator& device, int slot)
{
    return NameRecordIn(FlashOf(device), slot);
}

std::string NameRecordOf(const DeviceProgram& devices, size_t device, int slot)
{
    return NameRecordIn(FlashOf(devices, device), slot);
}

std::vector<int> NotHeld(const ServerProcess& server, const DeviceSimulator& device)
{
    return NotHeldIn(server, FlashOf(device));
}

std::vector<int> NotHeld(const ServerProcess& server, const DeviceProgram& devices, size_t device)
{
    return NotHeldIn(server, FlashOf(devices, device));
}
