/*
 * Runs the device program as a child process, writes commands to its standard input and learns
 * everything else from the output it leaves behind. Start waits for a listening line per device
 * and takes the names and image paths from those lines; the methods that take an index look
 * devices up there, so they need a Start that succeeded. Command pairs replies with commands by
 * counting reply lines, so commands go out one at a time. Each run writes its own pair of files,
 * which the violation methods read back over all runs.
 */
#include "support/DeviceProgram.h"

#include "support/Has.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <fstream>

namespace
{

// A complete line of the program's that answers a command.
bool IsReply(const std::string& line)
{
    // rfind from position 0 is a test of the line's beginning. The space in "ok " keeps a line
    // such as "okay" from passing as a reply.
    return line == "ok" || line.rfind("ok ", 0) == 0 || line.rfind("error: ", 0) == 0;
}

// Lines that are whole so far: the last one may still be written.
std::vector<std::string> WholeLines(const std::string& text)
{
    std::vector<std::string> lines = Lines(text);
    // A last line without its line end may be cut anywhere: from "ok\nok 127.0" only the first
    // "ok" is kept, and a later call sees the rest once it is complete.
    if (!text.empty() && text.back() != '\n' && !lines.empty())
        lines.pop_back();
    return lines;
}

} // namespace

DeviceProgram::DeviceProgram(std::string directory, DeviceProgramOptions options)
    : directory_(std::move(directory)), options_(std::move(options))
{
}

DeviceProgram::~DeviceProgram()
{
    // Stop gives a negative value when the wait runs out, so this can block for twice WaitLimit
    // before it gives up.
    if (Running() && Stop(SIGTERM) < 0)
        Stop(SIGKILL);
}

bool DeviceProgram::Fail(std::string* error, const std::string& why) const
{
    // Takes a null `error`, and returns false so that callers can report and return in one
    // statement.
    if (error)
        *error = why + (run_ ? ": " + run_->Out() + run_->Err() : "");
    return false;
}

bool DeviceProgram::Start(std::string* error)
{
    return Start(options_.args, error);
}

bool DeviceProgram::Start(const std::vector<std::string>& args, std::string* error)
{
    if (Running())
        return Fail(error, "the device program runs already");
    std::vector<std::string> command{options_.program, "--port", std::to_string(options_.port), "--image",
                                     directory_ + "/flash.bin"};
    // An explicit address list replaces the device count; the two options are never passed
    // together.
    if (options_.deviceAddrs.empty())
        command.insert(command.end(), {"--devices", std::to_string(options_.devices)});
    for (const std::string& device : options_.deviceAddrs)
        command.insert(command.end(), {"--device-addr", device});
    if (options_.fastChip)
        command.insert(command.end(), {"--erase-busy-ms", "0", "--page-erase-busy-ms", "0", "--program-busy-ms", "0",
                                       "--rewrite-busy-ms", "0"});
    command.insert(command.end(), args.begin(), args.end());

    // Runs count from 1, so the first writes device-1.txt and device-1-errors.txt, and a restart
    // leaves the earlier files as they were.
    const std::string run = std::to_string(runs_.size() + 1);
    runs_.push_back({directory_ + "/device-" + run + ".txt", directory_ + "/device-" + run + "-errors.txt"});
    run_ = std::make_unique<ChildProcess>(command, ChildOutput{runs_.back().out, runs_.back().err}, ChildInput::Pipe);
    // The count belongs to one run's output, and the new run begins with a fresh file.
    replies_ = 0;
    if (!run_->Started())
        return Fail(error, "cannot start " + options_.program);

    // "panelmark-device: listening on 127.0.0.3:PORT, image DIR/flash-127.0.0.3.bin", a line per device.
    const size_t expected = options_.deviceAddrs.empty() ? size_t(options_.devices) : options_.deviceAddrs.size();
    const std::string mark = "panelmark-device: listening on ", imageMark = ", image ";
    std::vector<std::string> names, images;
    // Each poll reads the whole output again, hence the lists are cleared first. A program that
    // has exited ends the wait too, so a bad option fails at once and not after the full limit.
    const bool listening = WaitUntil(
        [&] {
            names.clear();
            images.clear();
            for (const std::string& line : WholeLines(run_->Out())) {
                if (line.rfind(mark, 0) != 0)
                    continue;
                const size_t image = line.find(imageMark);
                // Without an image part `image` is npos and the count stays huge, so substr takes
                // the rest of the line.
                std::string at = line.substr(mark.size(), image - mark.size());
                const std::string port = ":" + std::to_string(options_.port);
                if (at.size() > port.size() && at.compare(at.size() - port.size(), port.size(), port) == 0)
                    at.resize(at.size() - port.size());
                names.push_back(at);
                images.push_back(image == std::string::npos ? "" : line.substr(image + imageMark.size()));
            }
            return names.size() >= expected || run_->Wait(std::chrono::milliseconds(0)) >= 0;
        },
        WaitLimit);
    // The wait also succeeds when the program exits early, so the number of devices has to be
    // checked as well.
    if (!listening || names.size() < expected)
        return Fail(error, "the device program did not listen with " + std::to_string(expected) + " devices");
    // Once known they stay as they are: another thread may read the images.
    if (names_.empty()) {
        names_ = std::move(names);
        images_ = std::move(images);
    } else if (names != names_) {
        return Fail(error, "the device program's run has other devices than its first");
    }
    return true;
}

int DeviceProgram::Stop(int signal)
{
    if (!run_)
        return -1;
    run_->Signal(signal);
    return run_->Wait(WaitLimit);
}

std::string DeviceProgram::OutSince(size_t& offset) const
{
    if (!run_ || runs_.empty())
        return "";
    // Binary, so that the characters read are the bytes by which the offset moves: from 100, with
    // 20 new bytes, to 120. The text may end inside a line, whose rest comes with the next call.
    std::ifstream file(runs_.back().out, std::ios::binary);
    file.seekg(std::streamoff(offset));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    offset += text.size();
    return text;
}

std::string DeviceProgram::Command(const std::string& line)
{
    if (!Running() || !run_->Input(line + "\n"))
        return "";
    std::string reply;
    WaitUntil(
        [&] {
            size_t seen = 0;
            // Skips the replies that earlier commands took: with replies_ at 2, the third reply
            // line is this command's. `seen` rises for reply lines only, as && stops before it on
            // others.
            for (const std::string& l : WholeLines(run_->Out()))
                if (IsReply(l) && seen++ == replies_) {
                    reply = l;
                    return true;
                }
            return false;
        },
        WaitLimit);
    // A reply line is never empty, so an empty string here means that none came.
    if (!reply.empty())
        ++replies_;
    return reply;
}

bool DeviceProgram::StopDevice(size_t index)
{
    // Only a bare "ok" counts as success; a reply with more words after it gives false.
    return Command("stop " + names_[index]) == "ok";
}

bool DeviceProgram::StartDevice(size_t index)
{
    return Command("start " + names_[index]) == "ok";
}

bool DeviceProgram::SetSilent(size_t index, bool silent)
{
    return Command("silent " + names_[index] + (silent ? " on" : " off")) == "ok";
}

int64_t DeviceProgram::Datagrams(size_t index)
{
    // "ok 127.0.0.2 running, datagrams 12, violations 0; 127.0.0.3 stopped, ..."
    const std::string reply = Command("status");
    const std::string mark = " " + names_[index] + " ";
    const size_t at = reply.find(mark);
    const size_t count = at == std::string::npos ? at : reply.find("datagrams ", at);
    // 10 is the length of "datagrams "; stoll stops at the comma, so "12, violations 0" gives 12.
    return count == std::string::npos ? -1 : std::stoll(reply.substr(count + 10));
}

std::string DeviceProgram::Address(size_t index) const
{
    return names_[index].substr(0, names_[index].find(':'));
}

std::vector<uint8_t> DeviceProgram::Flash(size_t index, uint32_t address, size_t length) const
{
    std::ifstream image(images_[index], std::ios::binary);
    std::vector<uint8_t> bytes(length);
    image.seekg(address);
    image.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
    // A read past the end of the file fails the stream as a missing file does, so the result is
    // all `length` bytes or none.
    return image ? bytes : std::vector<uint8_t>{};
}

std::vector<std::string> DeviceProgram::ViolationsOf(const std::string& name) const
{
    // "panelmark-device: 127.0.0.3: violation: register or serial command while no target is selected: ..."
    const std::string mark = "panelmark-device: ", kind = ": violation: ";
    std::vector<std::string> violations;
    for (const Run& run : runs_)
        for (const std::string& line : WholeLines(TempDir::ReadFile(run.err))) {
            const size_t at = line.find(kind);
            if (line.rfind(mark, 0) != 0 || at == std::string::npos)
                continue;
            // The name is what stands between the two marks, compared whole.
            if (name.empty() || line.substr(mark.size(), at - mark.size()) == name)
                violations.push_back(line.substr(at + kind.size()));
        }
    return violations;
}

uint64_t DeviceProgram::CountedOf(const std::string& name) const
{
    // Each device's statistics under its line "device 127.0.0.3", among them
    // "violations N; ...".
    uint64_t counted = 0;
    for (const Run& run : runs_) {
        // Begins empty for each run, so a count is never credited to the last device of the run
        // before.
        std::string device;
        for (const std::string& line : WholeLines(TempDir::ReadFile(run.out))) {
            if (line.rfind("device ", 0) == 0)
                device = line.substr(7);
            else if (line.rfind("violations ", 0) == 0 && (name.empty() || device == name))
                counted += std::stoull(line.substr(11));
        }
    }
    return counted;
}

std::vector<std::string> DeviceProgram::Violations() const
{
    return ViolationsOf("");
}

std::vector<std::string> DeviceProgram::Violations(size_t index) const
{
    return ViolationsOf(names_[index]);
}

uint64_t DeviceProgram::CountedViolations() const
{
    return CountedOf("");
}

uint64_t DeviceProgram::CountedViolations(size_t index) const
{
    return CountedOf(names_[index]);
}
