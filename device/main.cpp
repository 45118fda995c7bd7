// panelmark-device: the substitute interface processor with its emulated
// DataFlash, answering the program's command protocol over UDP until SIGINT
// or SIGTERM.

#include "device/DeviceSimulator.h"
#include "platform/HelpFormat.h"
#include "platform/Version.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>

namespace
{

constexpr int ExitBadOptions = 2;
constexpr int ExitCannotStart = 1;

bool ParseId(const std::string& text, uint8_t out[2])
{
    if (text.size() != 4)
        return false;
    unsigned value = 0;
    for (char c : text) {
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
    for (const ChipType& t : ChipTypeTable()) {
        names.push_back(CLI::detail::to_lower(t.name));
        help += std::string(names.size() > 1 ? "," : "") + " " + names.back() + " (" + t.summary + ")";
    }
    name = names.front();
    app.add_option("-c,--chip", name, help)
        ->check(CLI::IsMember(names, CLI::ignore_case))
        ->type_name("CHIP")
        ->capture_default_str();
}

ChipModel ChipByName(const std::string& name)
{
    for (const ChipType& t : ChipTypeTable())
        if (CLI::detail::to_lower(t.name) == CLI::detail::to_lower(name))
            return t.model;
    return ChipTypeTable().front().model;
}

void AddFaultOptions(CLI::App& app, FaultSettings& faults)
{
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
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    probability("--delay-probability", faults.delayReply, "the probability that a reply gets the extra delay");
    probability("--duplicate-reply", faults.duplicateReply,
                "the probability that a reply is sent a second time, --reply-delay-ms after the first (at once when "
                "that is 0)");
}

} // namespace

int main(int argc, char** argv)
{
    DeviceOptions options;
    CLI::App app{"Substitute switcher interface processor with an emulated AT45DB DataFlash.\n"
                 "Answers the label editor's UDP command protocol; stop it with Ctrl-C or SIGTERM.",
                 "panelmark-device"};

    UseCleanHelp(app);
    app.footer("Exit codes: 0 stopped by SIGINT or SIGTERM; 1 the address or port could not be had, or a device "
               "already answers there; 2 bad usage.");
    app.add_option("-a,--address,--device", options.address,
                   "the IPv4 address to listen on (--device: the name the other programs give it)")
        ->type_name("ADDR")
        ->capture_default_str();
    app.add_option("-p,--port", options.port, "the UDP port to listen on, 1 to 65535")
        ->type_name("PORT")
        ->check(WholeNumberIn(1, 65535))
        ->capture_default_str();
    app.add_option("-i,--image", options.imageFile,
                   "the flash image file: created erased when missing, every page the chip changes written into it "
                   "before the device answers (so a device killed keeps its flash), saved whole on every quiet "
                   "moment and on exit (default: memory only)")
        ->type_name("FILE");
    bool allowSecond = false;
    app.add_flag("--allow-second", allowSecond,
                 "start even when a device already answers on the address and port (it then stops getting the "
                 "traffic); without it the device refuses to start");

    ChipSettings& chip = options.chip;
    std::string chipName;
    AddChipOption(app, chipName);
    std::string unknownId;
    app.add_option("--unknown-id", unknownId, "the identification of the unknown chip, four hex digits")
        ->type_name("HEX")
        ->default_str("1F25");
    app.add_flag("--page-528", chip.pageMode528, "the chip in 528-byte page mode (status bit 0 clear)");
    app.add_option("--density", chip.densityOverride,
                   "the density code in status bits 5-2, 0 to 15, replacing the chip's")
        ->type_name("N")
        ->check(CLI::Range(0, 15));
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
    AddFaultOptions(app, options);
    app.add_flag("-v,--verbose", options.verbose, "print one line per packet and per chip command");
    app.set_version_flag("--version", std::string("panelmark-device ") + PanelmarkVersion,
                         "print the program's name and version, and exit");

    try {
        app.parse(argc, argv);
        if (!unknownId.empty() && !ParseId(unknownId, chip.unknownId))
            throw CLI::ValidationError("--unknown-id", "four hex digits expected, got '" + unknownId + "'");
        in_addr parsed{};
        if (::inet_pton(AF_INET, options.address.c_str(), &parsed) != 1)
            throw CLI::ValidationError("--address",
                                       "\"" + options.address + "\" is not a dotted IPv4 address such as 127.0.0.2");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return ExitBadOptions;
    }
    chip.model = ChipByName(chipName);
    chip.extraStatusBits =
        static_cast<uint8_t>((compareBit ? AT45_STATUS_COMPARE : 0) | (protectBit ? AT45_STATUS_PROTECT : 0));
    options.refuseIfAnswered = !allowSecond;
    // Each violation at once, so that a device that is killed has said them.
    options.violationLog = [](const std::string& line) {
        std::cerr << "panelmark-device: violation: " << line << std::endl;
    };

    // The signals are taken by sigwait below, never by a handler, so the
    // device thread runs undisturbed and the image is saved on the way out.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DeviceSimulator device(options);
    std::string error;
    if (!device.Start(&error)) {
        std::cerr << "panelmark-device: " << error << std::endl;
        return ExitCannotStart;
    }
    if (!options.verbose)
        std::cout << "panelmark-device: listening on " << options.address << ":" << device.Port() << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    device.Stop();

    const DeviceStats stats = device.Stats();
    std::cout << "panelmark-device: stopped by " << (signal == SIGINT ? "SIGINT" : "SIGTERM") << "\n"
              << FormatStats(stats);
    for (const std::string& line : device.ViolationLog())
        std::cout << "  " << line << "\n";
    std::cout.flush();
    return 0;
}
