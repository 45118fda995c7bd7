// identify: which flash chip the device has, or why none answers, and what
// its wear ledger says of the busiest page.
#include "cli/Identify.h"
#include "cli/Tool.h"
#include "flash/WearJson.h"
#include "platform/Profile.h"

#include <ostream>

// Opens the device, loads its wear ledger and prints both as text or as one JSON object. A missing
// ledger is reported but is no failure: the only exit codes other than success come from
// OpenDevice.
int RunIdentify(const IdentifyOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    ScopedStateDirectory state(options.link.stateDir);
    MessagesTo messages(err);
    DeviceSession session;
    if (const int code = OpenDevice(options.link, session, err))
        return code;
    const ChipInfo& chip = *session.Chip();
    // Widened before the multiplication, so the product is computed as a long.
    const long bytes = static_cast<long>(chip.blockCount) * ChipBlockSize;
    FlashWear& wear = *session.Wear();
    wear.LoadLedger();
    // Taken after LoadLedger, which is what may leave them; the first one serves as the reason in
    // either form of output.
    const std::vector<std::string> notes = wear.TakeNotes(); // why there is no ledger to trust
    const WearFigures figures = wear.Figures();

    if (options.json) {
        nlohmann::json wearJson = WearJson(figures);
        // With no notes the key is still there, as a JSON null, so a script can rely on finding
        // it.
        wearJson["note"] = notes.empty() ? nullptr : nlohmann::json(notes.front());
        const nlohmann::json identity = {
            {"address", session.Address()},
            {"port", options.link.port},
            {"chip",
             {{"id", ChipIdText(chip.id)}, {"name", chip.name}, {"capacity", bytes}, {"blocks", chip.blockCount}}},
            {"wear", wearJson}};
        // One line without indentation. Bytes that are not valid UTF-8 are replaced; by default
        // dump would throw on them.
        out << identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
        out << session.Address() << ": chip " << ChipIdText(chip.id) << ", " << chip.name << ", " << chip.blockCount
            << " blocks of " << ChipBlockSize << " bytes (" << bytes / (1024 * 1024) << " MiB)\n";
        if (!figures.ledger) {
            out << "wear: nothing known: " << (notes.empty() ? "no ledger" : notes.front()) << '\n';
        } else {
            out << "wear: " << figures.Summary() << '\n';
            // The page range includes both ends: a sector of 16 pages starting at page 32 prints
            // as "32-47".
            for (const SectorWearFigures& s : figures.sectors)
                out << "wear: sector " << s.name << " (pages " << s.firstPage << "-" << s.firstPage + s.pages - 1
                    << "): " << s.operations << " operations, at most " << s.oldestPage << " of "
                    << figures.disturbLimit << " since a page's rewrite"
                    << (s.unknownPages ? ", " + std::to_string(s.unknownPages) + " pages not yet refreshed" : "")
                    << '\n';
        }
    }
    // Goes to the error stream in both forms, so that standard output stays a single JSON object
    // under --json, and does not change the exit code.
    if (const std::string warning = figures.Warning(); !warning.empty())
        err << ToolName << ": warning: " << warning << '\n';
    return ExitSuccess;
}

namespace
{
CommandRun DefineIdentify(CLI::App& command)
{
    // Shared because the parser writes into it after this function has returned, and the run
    // function reads it later still.
    auto options = std::make_shared<IdentifyOptions>();
    command.add_flag("--json", options->json, JsonHelp);
    return [options](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        return RunIdentify(*options, out, err);
    };
}
} // namespace

// UsesServer is absent, so the command line refuses --server here and PANELMARK_SERVER has no
// effect.
const ToolCommand IdentifyCommand{
    "identify",
    "show the device's flash chip (id, name and capacity) and its wear: the busiest "
    "page's erases, their rate and, once its ledger has counted a day, the life they leave",
    UsesConfig | UsesDevice | UsesLink | UsesState, DefineIdentify};
