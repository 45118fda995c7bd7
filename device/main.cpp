// panelmark-device: the substitute interface processor with its emulated
// DataFlash, answering the program's command protocol over UDP until SIGINT,
// SIGTERM or the command quit; several of them in one process with --devices
// or --device-addr, each stopped and started by commands on standard input.

#include "device/DeviceControl.h"
#include "device/DeviceGroup.h"
#include "platform/HelpFormat.h"
#include "platform/Version.h"
#include "platform/WakePipe.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int ExitBadOptions = 2;
constexpr int ExitCannotStart = 1;
// As many devices as --devices starts: each holds its flash in memory (4 MiB
// for the 32-Mbit part) and runs a thread of its own.
constexpr int MostDevices = 64;
// A line of standard input longer than this is no command.
constexpr size_t LongestCommand = 4096;

// Every line the program writes, whichever thread writes it, whole: the
// devices' threads, the commands' and the main one write side by side.
class Lines
{
  public:
    // std::endl flushes while the mutex is held, so a line reaches a pipe or a log file at once
    // and in the order the threads took the lock.
    void Out(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        std::cout << line << std::endl;
    }
    void Err(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        std::cerr << line << std::endl;
    }

  private:
    // One mutex serves both streams, because standard output and standard error often end in the
    // same terminal.
    std::mutex mutex_;
};

// Reads exactly four hex digits of either case, high byte first: "1F25" gives out[0] = 0x1F and
// out[1] = 0x25. On any other text it returns false and leaves `out` as it was.
bool ParseId(const std::string& text, uint8_t out[2])
{
    if (text.size() != 4)
        return false;
    unsigned value = 0;
    for (char c : text) {
        // The cast keeps a negative char out of isdigit, which is undefined for it.
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value & 0xFF);
    return true;
}

// The --chip option: its choices and their help come from the chip table.
// The name chosen is looked up with ChipByName after parsing.
void AddChipOption(CLI::App& app, std::string& name)
{
    std::vector<std::string> names;
    std::string help = "the chip behind flash channel 15:";
    // The names offered are the table's in lower case, so the help, the check and the default
    // agree. A comma goes before each entry but the first.
    for (const ChipType& t : ChipTypeTable()) {
        names.push_back(CLI::detail::to_lower(t.name));
        help += std::string(names.size() > 1 ? "," : "") + " " + names.back() + " (" + t.summary + ")";
    }
    // The default must be in `name` before the option is added, since capture_default_str takes
    // the text for the help from the variable's value at that moment.
    name = names.front();
    app.add_option("-c,--chip", name, help)
        ->check(CLI::IsMember(names, CLI::ignore_case))
        ->type_name("CHIP")
        ->capture_default_str();
}

// Both sides are lowered, so the lookup ignores case as the option's check does. A name that
// passed the check is in the table; the first row is the fallback and matches the option's
// default.
ChipModel ChipByName(const std::string& name)
{
    for (const ChipType& t : ChipTypeTable())
        if (CLI::detail::to_lower(t.name) == CLI::detail::to_lower(name))
            return t.model;
    return ChipTypeTable().front().model;
}

void AddFaultOptions(CLI::App& app, FaultSettings& faults)
{
    // The options keep references to the fields of `faults`, which are filled during parsing, so
    // that object must outlive the parse. The range check takes both ends: 0 turns a fault off and
    // 1 makes it certain.
    auto probability = [&](const char* name, double& value, const char* help) {
        app.add_option(name, value, help)->type_name("P")->check(CLI::Range(0.0, 1.0))->capture_default_str();
    };
    app.add_option("--seed", faults.seed,
                   "the seed of the fault injection: the same seed hits the same datagrams with the same faults")
        ->type_name("N")
        ->capture_default_str();
    probability("--drop-request", faults.dropRequest,
                "the probability that a datagram is lost on its way in: no reply, and the device does not see it");
    probability("--drop-reply", faults.dropReply,
                "the probability that a reply is lost on its way out: the device has executed the request");
    app.add_option("--reply-delay-ms", faults.replyDelayMs,
                   "extra delay in ms before a reply (with --delay-probability) and between a reply and its "
                   "duplicate; later replies may overtake a delayed one")
        ->type_name("MS")
        ->check(CLI::Range(0u, MaxReplyDelayMs))
        ->capture_default_str();
    probability("--delay-probability", faults.delayReply, "the probability that a reply gets the extra delay");
    probability("--duplicate-reply", faults.duplicateReply,
                "the probability that a reply is sent a second time, --reply-delay-ms after the first (at once when "
                "that is 0)");
}

// The commands of standard input, read on a thread of its own until its
// end or `stop`; quit stops the program as SIGTERM does. A terminal that
// belongs to another process group (the program runs in the background)
// gives an error, not a stop of the program, and ends the commands.
void ReadCommands(DeviceGroup& group, Lines& lines, const WakePipe& wake, std::atomic<bool>& stop, pthread_t mainThread)
{
    // The text that has no newline yet. It is kept between reads because one read may end in the
    // middle of a line or bring several.
    std::string pending;
    auto prepare = [](std::vector<pollfd>& fds, PollTimeout&) { fds.push_back({STDIN_FILENO, POLLIN, 0}); };
    auto handle = [&](const std::vector<pollfd>& fds) {
        // The entry that prepare pushed is looked up at index 1, so it has to be the second of the
        // list; pushing another one before it would break this test.
        if (!fds[1].revents)
            return;
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // An interrupted or empty read is not the end of the input, so the loop simply polls
        // again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            stop = true; // the end of the input: the devices go on
            return;
        }
        pending.append(buffer, size_t(n));
        // A command runs once its newline has arrived: reading "ab\ncd" runs "ab" and leaves "cd"
        // for the next read. The line is erased before it runs, so the next search starts at the
        // following one.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Input with CRLF line ends leaves a carriage return that would otherwise become part
            // of the command.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string reply;
            const DeviceCommandResult result = RunDeviceCommand(group, line, reply);
            lines.Out(reply);
            if (result == DeviceCommandResult::Quit) {
                // The signal is blocked in the main thread and stays pending until sigwait takes
                // it, so quit leaves by the same path as a SIGTERM from outside. The reply is
                // already printed, and lines after the quit in the same buffer are not run.
                pthread_kill(mainThread, SIGTERM);
                stop = true;
                return;
            }
        }
        // Tested after the complete lines are taken out, so it measures an unfinished one. With
        // reads of up to 1024 bytes, `pending` never grows beyond 4096 + 1024 = 5120.
        if (pending.size() > LongestCommand) {
            pending.clear();
            lines.Out("error: a line longer than " + std::to_string(LongestCommand) + " characters");
        }
    };
    // Blocks this thread until `stop` is set. Setting the flag from another thread is not enough
    // while the loop sleeps in poll: the pipe has to be written too.
    RunPollLoop(wake, stop, prepare, handle);
}

} // namespace

// Runs in a fixed order: parse and check the options, turn them into one list of devices, block
// the stop signals, start the devices, then the command thread, and wait. The way out goes
// backwards: the command thread ends first, then the devices, and the report comes last, when the
// counters no longer change.
int main(int argc, char** argv)
{
    DeviceOptions options;
    CLI::App app{"Substitute switcher interface processor with an emulated AT45DB DataFlash.\n"
                 "Answers the label editor's UDP command protocol; stop it with Ctrl-C or SIGTERM.",
                 "panelmark-device"};

    UseCleanHelp(app);
    app.footer("Exit codes: 0 stopped by SIGINT or SIGTERM; 1 the address or port could not be had, or a device "
               "already answers there; 2 bad usage.");
    // The handle is kept so that --device-addr can exclude this option below.
    CLI::Option* addressOption =
        app.add_option("-a,--address,--device", options.address,
                       "the IPv4 address to listen on (--device: the name the other programs give "
                       "it); with --devices the first device's")
            ->type_name("ADDR")
            ->capture_default_str();
    // Port 0, which DeviceOptions allows for any free port, is refused here: a program must be
    // told where to find the device.
    app.add_option("-p,--port", options.port,
                   "the UDP port to listen on, 1 to 65535 (with --device-addr, of each device given without one)")
        ->type_name("PORT")
        ->check(WholeNumberIn(1, 65535))
        ->capture_default_str();
    int deviceCount = 0;
    CLI::Option* devicesOption =
        app.add_option("--devices", deviceCount,
                       "N devices in this process, on the address and those after it (127.0.0.2, 127.0.0.3, ...), "
                       "1 to " +
                           std::to_string(MostDevices) + "; device i (from 0) draws its faults from the seed + i")
            ->type_name("N")
            ->check(WholeNumberIn(1, MostDevices));
    std::vector<std::string> deviceAddrs;
    // Each value brings its own address, hence the exclusion of --address and --devices. --port
    // may still be given and serves the values that name no port.
    app.add_option("--device-addr", deviceAddrs,
                   "a device of this process, given once per device: ADDR or ADDR:PORT, then ,KEY=VALUE for each "
                   "fault of its own (seed, drop-request, drop-reply, reply-delay-ms, delay-probability, "
                   "duplicate-reply), e.g. 127.0.0.3,drop-request=0.01; the others take the fault options, the "
                   "i-th (from 0) with the seed + i")
        ->type_name("SPEC")
        ->excludes(devicesOption)
        ->excludes(addressOption);
    app.add_option("-i,--image", options.imageFile,
                   "the flash image file: created erased when missing, every page the chip changes written into it "
                   "before the device answers (so a device killed keeps its flash), saved whole on every quiet "
                   "moment and on exit (default: memory only); with --devices or --device-addr each device's "
                   "file is FILE with the device's name before the extension (flash-127.0.0.3.bin)")
        ->type_name("FILE");
    // Phrased as a permission for the user and stored inverted, as refuseIfAnswered, after
    // parsing.
    bool allowSecond = false;
    app.add_flag("--allow-second", allowSecond,
                 "start even when a device already answers on the address and port (it then stops getting the "
                 "traffic); without it the device refuses to start");

    // A reference into `options`, so the chip options below write straight into the record from
    // which the devices are copied later.
    ChipSettings& chip = options.chip;
    std::string chipName;
    AddChipOption(app, chipName);
    // Kept as text until after parsing, because the setting is two bytes that ParseId fills. Empty
    // means the option was not given and the chip's setting stays; default_str below only supplies
    // the text shown in the help.
    std::string unknownId;
    app.add_option("--unknown-id", unknownId, "the identification of the unknown chip, four hex digits")
        ->type_name("HEX")
        ->default_str("1F25");
    app.add_flag("--page-528", chip.pageMode528, "the chip in 528-byte page mode (status bit 0 clear)");
    app.add_option("--density", chip.densityOverride,
                   "the density code in status bits 5-2, 0 to 15, replacing the chip's")
        ->type_name("N")
        ->check(CLI::Range(0, 15));
    // The two flags are gathered separately and joined into extraStatusBits once parsing is done.
    bool compareBit = false;
    bool protectBit = false;
    app.add_flag("--compare-bit", compareBit, "set status bit 6 (compare result)");
    app.add_flag("--protect-bit", protectBit, "set status bit 1 (sector protection)");
    app.add_option("--erase-busy-ms", chip.eraseBusyMs, "the busy time of a block erase in ms (datasheet typical: 45)")
        ->type_name("MS")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--page-erase-busy-ms", chip.pageEraseBusyMs,
                   "the busy time of a page erase in ms (datasheet typical: 15)")
        ->type_name("MS")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--program-busy-ms", chip.programBusyMs,
                   "the busy time of a page program in ms (datasheet typical: 3)")
        ->type_name("MS")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--rewrite-busy-ms", chip.rewriteBusyMs,
                   "the busy time of an auto page rewrite in ms (datasheet typical: 17)")
        ->type_name("MS")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--disturb-limit", chip.disturbLimit,
                   "the operations of a sector within which each of its pages must be rewritten; a page that is not is "
                   "a violation (default: the chip's)")
        ->type_name("L")
        ->check(CLI::Range(1, 1000000000));

    app.add_option("-m,--reply-mode", options.replyMode,
                   "the reply mode reported in acknowledgements, 0 to 3 (0 pads reads)")
        ->type_name("N")
        ->check(CLI::Range(0, 3))
        ->capture_default_str();
    app.add_flag("--repeat-cache", options.repeatCache,
                 "answer a request identical to the one before it from memory, without executing it again (a real "
                 "interface processor executes it: a read request sent again gets the next bits)");
    // DeviceOptions derives from FaultSettings, so the fault options fill fields of the same
    // record.
    AddFaultOptions(app, options);
    app.add_flag("-v,--verbose", options.verbose, "print one line per packet and per chip command");
    app.set_version_flag("--version", std::string("panelmark-device ") + PanelmarkVersion,
                         "print the program's name and version, and exit");

    // Stays empty when neither option is given, which is how a single unnamed device is told from
    // a group, even from a group of one.
    std::vector<DeviceOptions> group; // with --devices or --device-addr
    // The checks after app.parse throw CLI11's own error type, so a bad value found there is
    // reported and exits with 2 just like one found by the parser.
    try {
        app.parse(argc, argv);
        if (!unknownId.empty() && !ParseId(unknownId, chip.unknownId))
            throw CLI::ValidationError("--unknown-id", "four hex digits expected, got '" + unknownId + "'");
        // Used for the check alone; the address is passed on as text. inet_pton takes dotted
        // numbers and no host names.
        in_addr parsed{};
        if (::inet_pton(AF_INET, options.address.c_str(), &parsed) != 1)
            throw CLI::ValidationError("--address",
                                       "\"" + options.address + "\" is not a dotted IPv4 address such as 127.0.0.2");
        chip.model = ChipByName(chipName);
        chip.extraStatusBits =
            static_cast<uint8_t>((compareBit ? AT45_STATUS_COMPARE : 0) | (protectBit ? AT45_STATUS_PROTECT : 0));
        // This and the chip settings must be complete before the group is built, because the
        // devices below start as copies of `options` and later changes would not reach them.
        options.refuseIfAnswered = !allowSecond;
        std::string error;
        if (deviceCount > 0 && !ConsecutiveDevices(options, deviceCount, group, error))
            throw CLI::ValidationError("--devices", error);
        for (size_t i = 0; i < deviceAddrs.size(); ++i) {
            DeviceOptions device = options;
            // Set before the value is parsed, so that a seed of its own can replace it. With
            // --seed 7 and three values, the devices start from 7, 8 and 9.
            device.seed = options.seed + i;
            if (!ParseDeviceAddr(deviceAddrs[i], device, error))
                throw CLI::ValidationError("--device-addr", error);
            group.push_back(std::move(device));
        }
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are also ParseErrors in CLI11, so their handlers must stand
        // before the general one, or asking for help would exit with 2. Here exit prints the text
        // and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Prints the message; CLI11's own code for the error is dropped in favour of the one the
        // help promises.
        app.exit(e);
        return ExitBadOptions;
    }

    // One device as the program always ran it (its lines and its image as
    // they were), or several, each line and image file with its name.
    const bool named = !group.empty();
    // From here on one device is just a list of one, and `named` keeps its output free of a name.
    if (!named)
        group.push_back(options);
    // Declared before the devices because their callbacks hold a reference to it; locals are
    // destroyed in reverse, so it outlives the threads that write through it.
    Lines lines;
    std::vector<DeviceGroup::Member> members;
    for (DeviceOptions& device : group) {
        // The name marks a device's lines and its image file, so two devices of the same name
        // could not be told apart and would write to one file. Duplicates are refused before
        // anything is started.
        const std::string name = DeviceName(device.address, device.port, options.port);
        for (const DeviceGroup::Member& m : members)
            if (m.name == name) {
                std::cerr << "panelmark-device: --device-addr: " << name << " is given twice" << std::endl;
                return ExitBadOptions;
            }
        const std::string tag = named ? name + ": " : "";
        // Built from the common --image value: flash.bin becomes flash-127.0.0.3.bin for the
        // device of that name.
        if (named && !device.imageFile.empty())
            device.imageFile = DeviceImageFile(options.imageFile, name);
        // Each violation at once, so that a device that is killed has said them.
        device.violationLog = [&lines, tag](const std::string& line) {
            // `tag` is captured by copy since it ends with this round of the loop, while `lines`
            // is captured by reference and stays. Violations go to standard error, apart from the
            // verbose lines.
            lines.Err("panelmark-device: " + tag + "violation: " + line);
        };
        device.log = [&lines, tag](const std::string& line) { lines.Out(tag + line); };
        members.push_back({name, std::move(device)});
    }

    // The signals are taken by sigwait below, never by a handler, so the
    // devices' threads run undisturbed and the images are saved on the way
    // out. A read of a terminal from the background fails instead of
    // stopping the program.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the first thread is started, because a new thread inherits the mask. A
    // thread without it could receive SIGTERM itself, and the default action would end the process
    // before the images are saved.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGTTIN ignored, a background read of the terminal fails with EIO, which ReadCommands
    // takes as the end of its input.
    std::signal(SIGTTIN, SIG_IGN);

    DeviceGroup devices(std::move(members));
    std::string error;
    if (!devices.Start(error)) {
        std::cerr << "panelmark-device: " << error << std::endl;
        return ExitCannotStart;
    }
    for (size_t i = 0; i < devices.Size(); ++i) {
        const DeviceOptions& o = devices.Options(i);
        // The port is asked of the running device, so the line shows the one really bound.
        lines.Out("panelmark-device: listening on " + o.address + ":" + std::to_string(devices.Device(i).Port()) +
                  (o.imageFile.empty() ? "" : ", image " + o.imageFile));
    }

    // The pipe and the flag are declared before the thread that uses them and outlive it, as it is
    // joined below.
    WakePipe wake;
    std::atomic<bool> commandsEnd{false};
    std::thread commands;
    // Without the pipe nothing could wake the thread out of poll to be joined, so then no commands
    // are read and the devices run until a signal. pthread_self is evaluated here, in the main
    // thread, and not in the new one.
    if (wake.Open())
        commands = std::thread(
            [&, mainThread = pthread_self()] { ReadCommands(devices, lines, wake, commandsEnd, mainThread); });

    int signal = 0;
    // Sleeps until a blocked signal is pending and takes it, whether it came from outside or from
    // the quit command.
    sigwait(&stopSignals, &signal);
    // The flag is set before the wake, so that the loop finds it true when it comes out of poll.
    commandsEnd = true;
    wake.Wake();
    // Joined before the devices stop; otherwise a command still running could start a device again
    // behind the shutdown. The thread may also never have been started, and joining it then would
    // throw.
    if (commands.joinable())
        commands.join();
    // The devices remain readable after this, and the statistics below include what stopping them
    // still counted, such as a last image save.
    devices.Stop();

    // A quit command arrives as SIGTERM and is reported as such.
    std::string report = std::string("panelmark-device: stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
    for (size_t i = 0; i < devices.Size(); ++i) {
        if (named)
            report += "\ndevice " + devices.Name(i);
        std::string stats = FormatStats(devices.Device(i).Stats());
        stats.pop_back(); // its last line's end
        report += "\n" + stats;
        // Repeats the violations kept by the device, at most its first 100, below its counts; they
        // were already written to standard error when they happened.
        for (const std::string& line : devices.Device(i).ViolationLog())
            report += "\n  " + line;
    }
    // The report goes out in one call and so under one lock. Out adds the final newline.
    lines.Out(report);
    return 0;
}
