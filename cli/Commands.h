#pragma once
#include "platform/DeviceAddress.h"
#include "platform/Instance.h"

#include <iosfwd>
#include <optional>
#include <string>

// The commands of panelmark-cli, each a function of its options and of the
// streams it reports to: results to `out`, errors, warnings and progress to
// `err`. Each returns the process exit code.

enum ExitCode : int {
    ExitSuccess = 0,
    ExitFailure = 1,  // the device failed, or what it holds differs
    ExitBadUsage = 2, // bad options, or a bad label-set file
};

// Options of every command that talks to the device.
struct LinkOptions {
    std::string device;                      // dotted IPv4; empty: "Addr" of itf_ip.ini
    int port = DefaultDevicePort;            // the link binds this port and sends to it
    std::string configDir;                   // where itf_ip.ini and Panelmark.ini are; empty: the system's
    std::string stateDir;                    // where the wear ledgers are; empty: the system's
    int disturbLimit = 0;                    // the engine's; 0: the chip's (tests take smaller ones)
    std::string lockName = InstanceLockName; // the editor's; tests may use one of their own
};

// Changes to the style that "Panelmark.ini" gives; an empty field keeps the
// stored value.
struct StyleOverrides {
    std::optional<std::string> font{};
    std::optional<int> size{};
    std::optional<bool> bold{};
    std::optional<int> adjust{};
    std::optional<bool> fixed{};
    std::optional<int> width{};
};

struct IdentifyOptions {
    LinkOptions link;
    bool json = false; // one JSON object on standard output
};

struct ReadOptions {
    LinkOptions link;
    std::string output; // empty: standard output
};

struct WriteOptions {
    LinkOptions link;
    StyleOverrides style;
    std::string file;
    bool progress = true; // a progress bar, when standard error is a terminal
    bool full = false;    // every page, not only those that differ from what the flash holds
};

struct VerifyOptions {
    LinkOptions link;
    StyleOverrides style;
    std::string file;
};

struct PreviewOptions {
    std::string configDir;
    StyleOverrides style;
    std::string file;
    std::string output;
};

struct AddressOptions {
    LinkOptions link; // only device and configDir count
};

struct SnapshotOptions {
    LinkOptions link;
    std::string output;
};

int RunIdentify(const IdentifyOptions& options, std::ostream& out, std::ostream& err);
int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err);
int RunWrite(const WriteOptions& options, std::ostream& out, std::ostream& err);
int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err);
int RunPreview(const PreviewOptions& options, std::ostream& out, std::ostream& err);
int RunSnapshot(const SnapshotOptions& options, std::ostream& out, std::ostream& err);
int RunAddress(const AddressOptions& options, std::ostream& out, std::ostream& err);

// The whole command line: parses `argv`, runs the command it names and
// returns the exit code. `--help` and parse errors print through the streams.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
