// write: a label-set file rendered with the stored style and written to the
// device (only the pages that differ from what it holds, or every page with
// --full), verified, then what the read-back gave compared with what was
// written.
#include "cli/Write.h"
#include "cli/Tool.h"
#include "labels/SlotDiff.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"

#include <ostream>

namespace
{
// The names and colours read back against those written; one line for each
// difference.
int CompareReadBack(LabelStore& store, const std::vector<std::pair<std::string, uint32_t>>& written, std::ostream& err)
{
    int differences = 0;
    LabelFlashImage& image = store.Image();
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        const auto& [text, colour] = written[i];
        const std::string where = "slot " + std::to_string(slot) + " (" + SourceCaption(slot) + ")";
        const SlotDiff diff = DiffSlot({std::nullopt, text, colour}, HeldSlot::Of(image, slot));
        if (diff.name) {
            if (NameRecord::Truncated(text)) {
                const auto record = image.NameRecordOf(slot);
                err << where << ": name written as its first 32 characters, read back \""
                    << FromAnsi(std::string(record.begin(), record.end())) << "\"\n";
            } else {
                err << where << ": name written \"" << text << "\", read back "
                    << (diff.name->heldTerminated ? "\"" + diff.name->held + "\"" : std::string("no name")) << '\n';
            }
            ++differences;
        }
        if (diff.colour) {
            err << where << ": colour written " << ColourValueText(colour) << ", read back "
                << ColourValueText(diff.colour->held) << '\n';
            ++differences;
        }
    }
    return differences;
}
} // namespace

int RunWrite(const WriteOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    ScopedStateDirectory state(options.link.stateDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    MessagesTo messages(err);
    // As the editor starts: what the device holds first, so that a source
    // without a row keeps it.
    DeviceSession session;
    LabelStore store;
    if (const int code = OpenAndApply(options.link, session, store, style, rows, false, err))
        return code;
    const LabelSet& labels = store.Labels();
    std::vector<std::pair<std::string, uint32_t>> written;
    for (const SlotBinding& binding : SlotBindings)
        written.emplace_back(labels.Text(binding.Slot), labels.Colour(binding.Slot));

    const WriteReport report = session.Run([&](DataFlashEngine& engine) {
        TerminalProgress progress(err, options.progress);
        return store.Write(engine, options.full ? WriteMode::Full : WriteMode::Changed, progress);
    });
    if (!report.message.empty())
        err << report.message << '\n'; // the write's failure, or the read-back's
    ShowWriteNotes(report, err);
    if (!report.ok) {
        for (const std::string& page : report.badPages)
            err << ToolName << ": " << page << " does not hold what was written\n";
        return ExitFailure;
    }
    out << options.file << " (" << rows.size() << " of " << SlotBindings.size() << " sources) to " << session.Address()
        << " in " << DescribeStyle(style) << ": " << report.Summary() << '\n';
    if (!report.readBack)
        return ExitFailure;
    if (const int differences = CompareReadBack(store, written, err)) {
        out << "read back: " << differences << " differences from what was written\n";
        return ExitFailure;
    }
    out << "read back: every name and colour as written\n";
    return ExitSuccess;
}

namespace
{
CommandRun DefineWrite(CLI::App& command)
{
    auto options = std::make_shared<WriteOptions>();
    command.add_option("FILE", options->file, "the label-set file")->required();
    command.add_flag("!--no-progress", options->progress, "no progress bar on standard error");
    command.add_flag("--full", options->full,
                     "erase and program every page (default: only the pages that differ from what the device "
                     "holds)");
    command.add_flag("--dry-run", options->dryRun,
                     "show what would be written, by slot, and write nothing (the device is only read)");
    command.add_flag("--json", options->json, JsonHelp);
    command
        .add_option("--disturb-limit", options->link.disturbLimit,
                    "for tests: operations of a sector within which the write keeps each of its pages rewritten "
                    "(default: the chip's; a larger one is taken as the chip's)")
        ->type_name("L")
        ->check(CLI::Range(MinDisturbLimit, 1000000000).description(""));
    auto style = StyleOptions::AddTo(command);
    command.footer(LabelFileHelp + std::string("\nA source without a row keeps what the device holds."));
    return [options, style](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        const int disturbLimit = options->link.disturbLimit;
        options->link = global;
        options->link.disturbLimit = disturbLimit;
        options->style = style->Overrides();
        return RunWrite(*options, out, err);
    };
}
} // namespace

const ToolCommand WriteCommand{"write",
                               "render a label-set file and write it to the device, verified, then check what reads "
                               "back",
                               UsesConfig | UsesDevice | UsesLink | UsesState, DefineWrite};
