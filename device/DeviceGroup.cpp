/*
 * Builds device options from text or from an address range, and runs the resulting simulators as
 * one group. Names, options, simulators and silent flags sit in parallel vectors filled by the
 * constructor, so the index that Find returns serves them all. One mutex orders starting,
 * stopping, silencing and summaries, and once the whole group has been stopped neither Start nor
 * StartDevice brings a device back.
 */
#include "device/DeviceGroup.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <thread>

// With shared port 5000, a device at port 5001 is named ADDR:5001 and one at port 5000 just ADDR.
std::string DeviceName(const std::string& address, int port, int sharedPort)
{
    return port == sharedPort ? address : address + ":" + std::to_string(port);
}

// Gives each device an image file of its own: flash.bin for ADDR:5001 becomes flash-ADDR-5001.bin.
std::string DeviceImageFile(const std::string& image, const std::string& name)
{
    std::string tag = name;
    for (char& c : tag)
        if (c == ':')
            c = '-';
    // The extension is the last dot's of the file's name, not of a folder's,
    // and not the dot a hidden file's name begins with.
    const size_t nameStart = image.rfind('/') == std::string::npos ? 0 : image.rfind('/') + 1;
    const size_t dot = image.rfind('.');
    // For "a.d/flash" the dot at 3 lies before the name's start at 4, and for "a/.img" both are 2,
    // so in either case the tag goes at the end.
    const bool hasExtension = dot != std::string::npos && dot > nameStart;
    return hasExtension ? image.substr(0, dot) + "-" + tag + image.substr(dot) : image + "-" + tag;
}

bool ConsecutiveDevices(const DeviceOptions& first, int count, std::vector<DeviceOptions>& devices, std::string& error)
{
    in_addr address{};
    if (::inet_pton(AF_INET, first.address.c_str(), &address) != 1) {
        error = "not an IPv4 address: " + first.address;
        return false;
    }
    // Host byte order lets plain addition carry from one octet into the next, so 255 in the last
    // is followed by 0 with the third one higher.
    const uint32_t start = ntohl(address.s_addr);
    // The sum is taken in 64 bits because 32 would wrap past the top address unnoticed. The
    // caller's list is still untouched when this refuses.
    if (count < 1 || uint64_t(start) + uint64_t(count - 1) > UINT32_MAX) {
        error = std::to_string(count) + " devices from " + first.address + " pass 255.255.255.255";
        return false;
    }
    devices.clear();
    for (int i = 0; i < count; ++i) {
        DeviceOptions device = first;
        in_addr at{};
        at.s_addr = htonl(start + uint32_t(i));
        char text[INET_ADDRSTRLEN];
        device.address = ::inet_ntop(AF_INET, &at, text, sizeof text);
        // Seeds count up with the addresses: a first seed of 7 gives 7, 8, 9.
        device.seed = first.seed + uint64_t(i);
        devices.push_back(std::move(device));
    }
    return true;
}

namespace
{

// Parses the whole of `text` into `value`, and nothing else.
template <class T> bool ParseWhole(const std::string& text, T& value)
{
    // from_chars takes no leading space or plus sign and ignores the locale. For "5x" it stores 5
    // before the end check refuses, so a caller must not rely on the value after a failure.
    const char* end = text.data() + text.size();
    const auto [at, failed] = std::from_chars(text.data(), end, value);
    return failed == std::errc() && at == end && !text.empty();
}

// A fault a device may have of its own, as --device-addr names it.
struct FaultKey {
    const char* name;
    // Sets the fault from its text; the range it takes when it cannot.
    std::function<bool(const std::string& text, FaultSettings& faults)> set;
    const char* range;
};

bool SetProbability(const std::string& text, double& value)
{
    double p = 0;
    // Written as a negated range so that "nan", which from_chars accepts, is refused too: it fails
    // both comparisons.
    if (!ParseWhole(text, p) || !(p >= 0 && p <= 1))
        return false;
    value = p;
    return true;
}

// Built once, on the first call, and never changed, so pointers to its entries stay valid.
const std::vector<FaultKey>& FaultKeys()
{
    static const std::vector<FaultKey> keys = {
        {"seed", [](const std::string& t, FaultSettings& f) { return ParseWhole(t, f.seed); }, "a whole number"},
        {"drop-request", [](const std::string& t, FaultSettings& f) { return SetProbability(t, f.dropRequest); },
         "0 to 1"},
        {"drop-reply", [](const std::string& t, FaultSettings& f) { return SetProbability(t, f.dropReply); }, "0 to 1"},
        {"reply-delay-ms",
         [](const std::string& t, FaultSettings& f) {
             unsigned ms = 0;
             // Parsing into an unsigned already refuses "-1"; this adds the upper limit.
             if (!ParseWhole(t, ms) || ms > MaxReplyDelayMs)
                 return false;
             f.replyDelayMs = ms;
             return true;
         },
         "0 to 10000"},
        {"delay-probability", [](const std::string& t, FaultSettings& f) { return SetProbability(t, f.delayReply); },
         "0 to 1"},
        {"duplicate-reply", [](const std::string& t, FaultSettings& f) { return SetProbability(t, f.duplicateReply); },
         "0 to 1"},
    };
    return keys;
}

} // namespace

// Reads ADDR[:PORT][,KEY=VALUE]..., such as "ADDR:5001,drop-reply=0.1". The device passed in
// supplies whatever the text leaves out, and it is replaced only when every part has parsed.
bool ParseDeviceAddr(const std::string& text, DeviceOptions& device, std::string& error)
{
    auto fail = [&](const std::string& why) {
        error = "\"" + text + "\": " + why;
        return false;
    };
    std::vector<std::string> parts;
    // Yields at least one part even for empty text, so front() below is valid. A trailing comma
    // yields an empty last part, which the key check refuses.
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        parts.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }

    std::string address = parts.front();
    int port = device.port;
    if (const size_t colon = address.find(':'); colon != std::string::npos) {
        if (!ParseWhole(address.substr(colon + 1), port) || port < 1 || port > 65535)
            return fail("the port after the address is a whole number from 1 to 65535");
        address.resize(colon);
    }
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return fail("\"" + address + "\" is not a dotted IPv4 address such as 127.0.0.3");

    // Faults are set on this copy, so a bad later key cannot leave the caller's device half
    // changed.
    DeviceOptions result = device;
    result.address = address;
    result.port = port;
    std::string known;
    for (const FaultKey& key : FaultKeys())
        known += std::string(known.empty() ? "" : ", ") + key.name;
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t equals = parts[i].find('=');
        // Without an equals sign this takes the whole part, and the check below refuses it even if
        // it spells a known key. A key given twice takes its last value.
        const std::string name = parts[i].substr(0, equals);
        const FaultKey* key = nullptr;
        for (const FaultKey& k : FaultKeys())
            if (name == k.name)
                key = &k;
        if (!key || equals == std::string::npos)
            return fail("\"" + parts[i] + "\" is not KEY=VALUE with a key of " + known);
        if (!key->set(parts[i].substr(equals + 1), result))
            return fail(name + " takes " + key->range + ", not \"" + parts[i].substr(equals + 1) + "\"");
    }
    device = std::move(result);
    return true;
}

DeviceGroup::DeviceGroup(std::vector<Member> members)
{
    for (Member& m : members) {
        names_.push_back(std::move(m.name));
        options_.push_back(std::move(m.options));
        devices_.push_back(std::make_unique<DeviceSimulator>(options_.back()));
        silent_.push_back(false);
    }
}

DeviceGroup::~DeviceGroup()
{
    Stop();
}

// All or nothing: if one device fails, those that did start are stopped again. That does not mark
// the group as stopped, so another Start may follow.
bool DeviceGroup::Start(std::string& error)
{
    std::lock_guard lock(mutex_);
    if (stopped_) {
        error = "the devices have been stopped";
        return false;
    }
    // Side by side: each start that checks for another device waits a
    // quarter of a second for its answer.
    std::vector<std::string> errors(devices_.size());
    // Chars rather than bools, because vector<bool> packs its elements into shared words and the
    // threads writing neighbouring ones would race.
    std::vector<char> started(devices_.size(), 0);
    std::vector<std::thread> starts;
    for (size_t i = 0; i < devices_.size(); ++i)
        starts.emplace_back([&, i] { started[i] = devices_[i]->Start(&errors[i]); });
    // The results may be read only after every thread has been joined. If several failed, the
    // error of the lowest index is reported.
    for (std::thread& t : starts)
        t.join();
    for (size_t i = 0; i < devices_.size(); ++i)
        if (!started[i]) {
            error = errors[i];
            for (const std::unique_ptr<DeviceSimulator>& device : devices_)
                device->Stop();
            return false;
        }
    return true;
}

// The flag is set under the same lock that StartDevice takes, so a concurrent start either
// finishes first and is stopped here, or sees the flag and is refused.
void DeviceGroup::Stop()
{
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const std::unique_ptr<DeviceSimulator>& device : devices_)
        device->Stop();
}

// Takes no lock, as the names are set in the constructor and not changed afterwards. Of equal
// names the first wins; -1 means none.
int DeviceGroup::Find(const std::string& name) const
{
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name)
            return int(i);
    return -1;
}

// The index must come from Find or lie below Size(), as it is not checked here. The same holds for
// the methods below.
bool DeviceGroup::StopDevice(size_t index, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!devices_[index]->Running()) {
        error = names_[index] + " is stopped already";
        return false;
    }
    devices_[index]->Stop();
    return true;
}

bool DeviceGroup::StartDevice(size_t index, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (stopped_) {
        error = "the devices have been stopped";
        return false;
    }
    if (devices_[index]->Running()) {
        error = names_[index] + " is running already";
        return false;
    }
    return devices_[index]->Start(&error);
}

void DeviceGroup::SetSilent(size_t index, bool silent)
{
    std::lock_guard lock(mutex_);
    devices_[index]->SetSilent(silent);
    // Kept beside the simulator for Summary to read. Stopping or starting the device leaves this
    // flag as it is.
    silent_[index] = silent;
}

std::string DeviceGroup::Summary(size_t index) const
{
    std::lock_guard lock(mutex_);
    const DeviceSimulator& device = *devices_[index];
    const DeviceStats stats = device.Stats();
    // Stopped takes precedence: a silenced device that is then stopped reads "stopped".
    const char* state = !device.Running() ? "stopped" : silent_[index] ? "silent" : "running";
    return names_[index] + " " + state + ", datagrams " + std::to_string(stats.datagrams) + ", violations " +
           std::to_string(stats.violations);
}
