// panelmark-device: the substitute interface processor with its emulated
// DataFlash, answering the program's command protocol over UDP until SIGINT
// or SIGTERM.

#include "device/DeviceSimulator.h"
#include "platform/Version.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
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

} // namespace

int main(int argc, char** argv)
{
    DeviceOptions options;
    CLI::App app{"Substitute switcher interface processor with an emulated AT45DB DataFlash.\n"
                 "Answers the label editor's UDP command protocol; stop it with Ctrl-C or SIGTERM.",
                 "panelmark-device"};

    app.add_option("-a,--address", options.address, "IPv4 address to listen on")->capture_default_str();
    app.add_option("-p,--port", options.port, "UDP port to listen on")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("-i,--image", options.imageFile,
                   "Flash image file: created erased when missing, saved on every quiet moment and on exit "
                   "(default: memory only)");

    const std::map<std::string, ChipModel> chips = {{"at45db321", ChipModel::AT45DB321},
                                                    {"at45db161", ChipModel::AT45DB161},
                                                    {"unknown", ChipModel::UnknownId},
                                                    {"none", ChipModel::None}};
    std::string chipName = "at45db321";
    app.add_option("-c,--chip", chipName,
                   "Chip behind flash channel 15: at45db321 (32 Mbit), at45db161 (16 Mbit), unknown "
                   "(identifies as --unknown-id) or none (does not answer)")
        ->check(CLI::IsMember({"at45db321", "at45db161", "unknown", "none"}, CLI::ignore_case))
        ->capture_default_str();
    std::string unknownId;
    app.add_option("--unknown-id", unknownId, "Identification of the unknown chip, four hex digits")
        ->default_str("1F25");
    app.add_flag("--page-528", options.pageMode528, "Chip in 528-byte page mode (status bit 0 clear)");
    app.add_option("--density", options.densityOverride, "Density code in status bits 5-2, replacing the chip's")
        ->check(CLI::Range(0, 15));
    bool compareBit = false;
    bool protectBit = false;
    app.add_flag("--compare-bit", compareBit, "Set status bit 6 (compare result)");
    app.add_flag("--protect-bit", protectBit, "Set status bit 1 (sector protection)");
    app.add_option("-m,--reply-mode", options.replyMode, "Reply mode reported in acknowledgements (0 pads reads)")
        ->check(CLI::Range(0, 3))
        ->capture_default_str();
    app.add_option("--erase-busy-ms", options.eraseBusyMs, "Busy time of a block erase in ms")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--program-busy-ms", options.programBusyMs, "Busy time of a page program in ms")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    app.add_option("--seed", options.seed, "Seed of the fault injection")->capture_default_str();
    app.add_option("--drop-request", options.dropRequest, "Probability that a datagram is lost on its way in")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--drop-reply", options.dropReply, "Probability that a reply is lost on its way out")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--reply-delay-ms", options.replyDelayMs, "Extra delay of a reply in ms")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    app.add_option("--delay-probability", options.delayReply, "Probability that a reply gets the extra delay")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_flag("-v,--verbose", options.verbose, "Print one line per packet and per chip command");
    app.set_version_flag("--version", std::string("panelmark-device ") + PanelmarkVersion,
                         "Print the program's version and exit");

    try {
        app.parse(argc, argv);
        if (!unknownId.empty() && !ParseId(unknownId, options.unknownId))
            throw CLI::ValidationError("--unknown-id", "four hex digits expected, got '" + unknownId + "'");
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
    for (const auto& [name, model] : chips)
        if (CLI::detail::to_lower(chipName) == name)
            options.chip = model;
    options.extraStatusBits =
        static_cast<uint8_t>((compareBit ? AT45_STATUS_COMPARE : 0) | (protectBit ? AT45_STATUS_PROTECT : 0));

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
