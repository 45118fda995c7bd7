#pragma once
// panelmark-device run as a child process of a test or a benchmark, with one
// device or several: the program started with --devices N (127.0.0.2, .3,
// ...) or with a --device-addr per device, each device's flash in an image
// file of the caller's directory (read from the file, which holds every page
// the chip changed before the device answered), each device stopped and
// started alone by the program's commands on standard input, and what each
// said: its violations as they happened, its statistics at an orderly stop.
// The program may be stopped and started again on the same images, with
// other options; what every run said is kept.
//
//     DeviceProgram devices(dir.Path(), {PANELMARK_DEVICE_PROGRAM, port, 3});
//     ASSERT_TRUE(devices.Start());
//     ... panelmark-cli --device 127.0.0.3 write ...
//     ASSERT_TRUE(devices.StopDevice(1));
//     EXPECT_EQ(devices.Flash(1, NameRegionStart, 32), ...);
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct DeviceProgramOptions {
    std::string program; // the path of panelmark-device
    int port = 0;        // the UDP port of every device
    int devices = 1;     // --devices N from 127.0.0.2 on, unless deviceAddrs gives them
    // A --device-addr for each device in place of `devices`: "127.0.0.3",
    // "127.0.0.3,drop-request=0.01".
    std::vector<std::string> deviceAddrs = {};
    bool fastChip = true;               // erases and programs take no time; false: the chip's typical busy times
    std::vector<std::string> args = {}; // the further options of every run: faults, their seed, ...
};

class DeviceProgram
{
  public:
    // Every wait for the program ends after this, passed or not.
    static constexpr std::chrono::seconds WaitLimit{30};

    // The images and the runs' output go into `directory`. Nothing starts yet.
    DeviceProgram(std::string directory, DeviceProgramOptions options);
    ~DeviceProgram(); // SIGTERM, and SIGKILL when that does not end it
    DeviceProgram(const DeviceProgram&) = delete;
    DeviceProgram& operator=(const DeviceProgram&) = delete;

    // A run with the options' args (or `args` in their place), once every
    // device listens; false with the reason (and the program's words).
    bool Start(std::string* error = nullptr);
    bool Start(const std::vector<std::string>& args, std::string* error = nullptr);
    // The run ended by `signal`: its exit code (0 after SIGTERM or SIGINT,
    // 128 + 9 after SIGKILL), -1 when it did not end within the wait limit.
    int Stop(int signal = SIGTERM);
    bool Running() const { return run_ && run_->Pid() > 0; }
    ChildProcess& Process() { return *run_; }

    // One command on the program's standard input, and its reply ("ok ...",
    // "error: ..."); empty when none came within the wait limit.
    std::string Command(const std::string& line);
    // One device stopped (its image saved) or started again on its flash,
    // the others answering on; false (with the reply) when refused.
    bool StopDevice(size_t index);
    bool StartDevice(size_t index);
    bool SetSilent(size_t index, bool silent);

    // What the program's status says of a device: the datagrams it has
    // received in this run; -1 without an answer.
    int64_t Datagrams(size_t index);

    // The devices in their order, named as the program names them
    // ("127.0.0.3", or "127.0.0.3:PORT" for one on another port): known
    // once a run has started.
    size_t Size() const { return names_.size(); }
    const std::string& Name(size_t index) const { return names_[index]; }
    std::string Address(size_t index) const;
    const std::string& ImageFile(size_t index) const { return images_[index]; }
    // `length` bytes from `address` of a device's flash, from its image
    // file; empty when the file cannot be read so far.
    std::vector<uint8_t> Flash(size_t index, uint32_t address, size_t length) const;

    // The violations said in every run, each as its line gives it after
    // "violation: ": of every device, or of one.
    std::vector<std::string> Violations() const;
    std::vector<std::string> Violations(size_t index) const;
    // The violations every run that stopped in order counted in its
    // statistics, of every device or of one.
    uint64_t CountedViolations() const;
    uint64_t CountedViolations(size_t index) const;

    // What the current run has written so far.
    std::string Out() const { return run_ ? run_->Out() : ""; }
    // What it has written on standard output from byte `offset` on, and
    // `offset` moved past it: for a test that follows a long output (the
    // chip's lines of --verbose) without reading it whole each time.
    std::string OutSince(size_t& offset) const;
    std::string Err() const { return run_ ? run_->Err() : ""; }

  private:
    struct Run {
        std::string out;
        std::string err;
    };
    bool Fail(std::string* error, const std::string& why) const;
    // The violations (or the counts) of the device named `name`, of all when
    // it is empty.
    std::vector<std::string> ViolationsOf(const std::string& name) const;
    uint64_t CountedOf(const std::string& name) const;

    std::string directory_;
    DeviceProgramOptions options_;
    std::unique_ptr<ChildProcess> run_;
    std::vector<Run> runs_;
    size_t replies_ = 0; // the replies of the current run read so far
    std::vector<std::string> names_;
    std::vector<std::string> images_;
};
