// The command line of panelmark-cli: its commands, their options and help.
#include "cli/Commands.h"
#include "flash/FlashWear.h"
#include "labels/model/Style.h"
#include "platform/Version.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <ostream>

namespace
{
const char* const Footer = R"(Exit codes: 0 success; 1 the device failed, what it holds differs, or the editor
(or another panelmark-cli) is running; 2 bad usage or a bad label-set file.
The device address comes from itf_ip.ini unless --device gives one.)";

const char* const FileHelp = R"(A label-set file is CSV (UTF-8): the header line slot,source,text,colour and one
row per source, e.g. 62,ME1 PGM,Studio A,#FFFF00; a row may name its source by
slot or by caption alone (,ME1 PGM,Studio A,#FFFF00). A source without a row
keeps what the device holds.)";

void AddLinkOptions(CLI::App& command, LinkOptions& link)
{
    command.add_option("--device", link.device, "the device's IPv4 address (default: Addr of itf_ip.ini)")
        ->type_name("ADDR");
    command.add_option("--port", link.port, "UDP port of both ends of the link")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    command
        .add_option("--config-dir", link.configDir, "where itf_ip.ini and Panelmark.ini are (default: the system's)")
        ->type_name("DIR");
}

// The options of the commands that keep the flash's wear ledger.
void AddStateOption(CLI::App& command, LinkOptions& link)
{
    command
        .add_option("--state-dir", link.stateDir,
                    "where the flash's wear ledgers are (default: " PANELMARK_STATE_DIR ")")
        ->type_name("DIR");
}

// Style options parsed into plain values; only the ones given become overrides.
struct StyleInput {
    std::string font;
    int size = 0;
    bool bold = false;
    int adjust = 0;
    bool fixed = false;
    int width = 0;
    CLI::Option* fontOption = nullptr;
    CLI::Option* sizeOption = nullptr;
    CLI::Option* boldOption = nullptr;
    CLI::Option* adjustOption = nullptr;
    CLI::Option* fixedOption = nullptr;
    CLI::Option* widthOption = nullptr;

    StyleOverrides Overrides() const
    {
        StyleOverrides o;
        if (fontOption->count())
            o.font = font;
        if (sizeOption->count())
            o.size = size;
        if (boldOption->count())
            o.bold = bold;
        if (adjustOption->count())
            o.adjust = adjust;
        if (fixedOption->count())
            o.fixed = fixed;
        if (widthOption->count())
            o.width = width;
        return o;
    }
};

void AddStyleOptions(CLI::App& command, StyleInput& style)
{
    const char* group = "Style (default: Panelmark.ini)";
    style.fontOption = command.add_option("--font", style.font, "font face name")->type_name("NAME")->group(group);
    using namespace StyleSettings;
    style.sizeOption = command.add_option("--size", style.size, "font size in points")
                           ->check(CLI::Range(FontSize.Min, FontSize.Max))
                           ->group(group);
    style.boldOption = command.add_flag("--bold,!--no-bold", style.bold, "bold or regular weight")->group(group);
    style.adjustOption = command.add_option("--adjust", style.adjust, "pixels added to the text's vertical position")
                             ->check(CLI::Range(FontAdjust.Min, FontAdjust.Max))
                             ->group(group);
    style.fixedOption =
        command.add_flag("--fixed,!--no-fixed", style.fixed, "fixed background width, or following the text")
            ->group(group);
    style.widthOption = command.add_option("--width", style.width, "fixed background width in pixels")
                            ->check(CLI::Range(BkgdWidth.Min, BkgdWidth.Max))
                            ->group(group);
}
} // namespace

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CLI::App app{"Panelmark labels from the command line: label sets as CSV files, scripted writes, verification "
                 "and pictures.",
                 "panelmark-cli"};
    app.footer(Footer);
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("panelmark-cli ") + PanelmarkVersion,
                         "print the program's version and exit");
    std::function<int()> run;

    auto identify = std::make_shared<IdentifyOptions>();
    CLI::App* identifyCommand = app.add_subcommand(
        "identify", "show the device's flash chip (id, name and capacity) and its wear: the busiest page's erases "
                    "and the life they leave");
    identifyCommand->add_flag("--json", identify->json,
                              "one JSON object on standard output (the lines for people stay on standard error)");
    AddLinkOptions(*identifyCommand, identify->link);
    AddStateOption(*identifyCommand, identify->link);
    identifyCommand->callback([&, identify] { run = [&, identify] { return RunIdentify(*identify, out, err); }; });

    auto read = std::make_shared<ReadOptions>();
    CLI::App* readCommand =
        app.add_subcommand("read", "read the names and colours of the 99 sources into a label-set file");
    readCommand->add_option("-o,--output", read->output, "the file to write (default: standard output)")
        ->type_name("FILE");
    AddLinkOptions(*readCommand, read->link);
    readCommand->footer(FileHelp);
    readCommand->callback([&, read] { run = [&, read] { return RunRead(*read, out, err); }; });

    auto write = std::make_shared<WriteOptions>();
    auto writeStyle = std::make_shared<StyleInput>();
    CLI::App* writeCommand = app.add_subcommand(
        "write", "render a label-set file and write it to the device, verified, then check what reads back");
    writeCommand->add_option("FILE", write->file, "the label-set file")->required();
    writeCommand->add_flag("!--no-progress", write->progress, "no progress bar on standard error");
    writeCommand->add_flag("--full", write->full,
                           "erase and program every page (default: only the pages that differ from what the "
                           "device holds)");
    AddLinkOptions(*writeCommand, write->link);
    AddStateOption(*writeCommand, write->link);
    writeCommand
        ->add_option("--disturb-limit", write->link.disturbLimit,
                     "for tests: operations of a sector within which the write keeps each of its pages rewritten "
                     "(default: the chip's; a larger one is taken as the chip's)")
        ->type_name("L")
        ->check(CLI::Range(MinDisturbLimit, 1000000000));
    AddStyleOptions(*writeCommand, *writeStyle);
    writeCommand->footer(FileHelp);
    writeCommand->callback([&, write, writeStyle] {
        write->style = writeStyle->Overrides();
        run = [&, write] { return RunWrite(*write, out, err); };
    });

    auto verify = std::make_shared<VerifyOptions>();
    auto verifyStyle = std::make_shared<StyleInput>();
    CLI::App* verifyCommand = app.add_subcommand(
        "verify", "compare every label page, name and colour on the device with what a label-set file renders to");
    verifyCommand->add_option("FILE", verify->file, "the label-set file")->required();
    AddLinkOptions(*verifyCommand, verify->link);
    AddStyleOptions(*verifyCommand, *verifyStyle);
    verifyCommand->footer(FileHelp);
    verifyCommand->callback([&, verify, verifyStyle] {
        verify->style = verifyStyle->Overrides();
        run = [&, verify] { return RunVerify(*verify, out, err); };
    });

    auto preview = std::make_shared<PreviewOptions>();
    auto previewStyle = std::make_shared<StyleInput>();
    CLI::App* previewCommand =
        app.add_subcommand("preview", "draw the labels of a label-set file as a PNG picture, without a device");
    previewCommand->add_option("FILE", preview->file, "the label-set file")->required();
    previewCommand->add_option("-o,--output", preview->output, "the picture to write")->required()->type_name("PNG");
    previewCommand->add_option("--config-dir", preview->configDir, "where Panelmark.ini is (default: the system's)")
        ->type_name("DIR");
    AddStyleOptions(*previewCommand, *previewStyle);
    previewCommand->footer(FileHelp);
    previewCommand->callback([&, preview, previewStyle] {
        preview->style = previewStyle->Overrides();
        run = [&, preview] { return RunPreview(*preview, out, err); };
    });

    auto snapshot = std::make_shared<SnapshotOptions>();
    CLI::App* snapshotCommand = app.add_subcommand("snapshot", "draw the labels the device holds as a PNG picture");
    snapshotCommand->add_option("-o,--output", snapshot->output, "the picture to write")->required()->type_name("PNG");
    AddLinkOptions(*snapshotCommand, snapshot->link);
    snapshotCommand->callback([&, snapshot] { run = [&, snapshot] { return RunSnapshot(*snapshot, out, err); }; });

    auto address = std::make_shared<AddressOptions>();
    CLI::App* addressCommand = app.add_subcommand(
        "address", "print the device address the other commands would talk to, and where it comes from, "
                   "without talking to it");
    addressCommand->add_option("--device", address->link.device, "the device's IPv4 address")->type_name("ADDR");
    addressCommand->add_option("--config-dir", address->link.configDir, "where itf_ip.ini is (default: the system's)")
        ->type_name("DIR");
    addressCommand->callback([&, address] { run = [&, address] { return RunAddress(*address, out, err); }; });

    if (argc > 1 && argv[1][0] != '-') {
        try {
            app.get_subcommand(argv[1]);
        } catch (const CLI::OptionNotFound&) {
            err << "panelmark-cli: unknown command \"" << argv[1]
                << "\"; the commands are identify, read, write, verify, preview, snapshot and address\n";
            return ExitBadUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return e.get_exit_code() == 0 ? ExitSuccess : ExitBadUsage;
    }
    return run ? run() : ExitBadUsage;
}
