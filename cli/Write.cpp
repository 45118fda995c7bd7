// write: a label-set file rendered with the stored style and written to the
// device (only the pages that differ from what it holds, or every page with
// --full), verified, then what the read-back gave compared with what was
// written.
#include "cli/Write.h"
#include "cli/StopSignals.h"
#include "cli/ThroughServer.h"
#include "cli/Tool.h"
#include "cli/WriteOutcome.h"
#include "labels/image/SlotDiff.h"
#include "platform/CodePage.h"
#include "platform/HelpFormat.h"
#include "platform/Profile.h"

#include <ostream>

namespace
{
// The names and colours read back against those written; one line for each
// difference. The slots whose name reads back only in the record's form go to
// `recordForms`.
int CompareReadBack(LabelStore& store, const std::vector<std::pair<std::string, uint32_t>>& written,
                    std::vector<int>& recordForms, std::ostream& err)
{
    // Counts differences, not slots: a slot whose name and colour are both wrong adds 2.
    int differences = 0;
    LabelFlashImage& image = store.Image();
    // `written` is matched by position, so its entry i must belong to SlotBindings[i]; RunWrite
    // fills it in that order.
    for (size_t i = 0; i < SlotBindings.size(); ++i) {
        const int slot = SlotBindings[i].Slot;
        const auto& [text, colour] = written[i];
        const std::string where = "slot " + std::to_string(slot) + " (" + SourceCaption(slot) + ")";
        // No picture is handed over (nullopt), so this compares the name and the colour only.
        const SlotDiff diff = DiffSlot({std::nullopt, text, colour}, HeldSlot::Of(image, slot));
        if (diff.nameInRecordFormOnly)
            recordForms.push_back(slot);
        if (diff.name) {
            // A text too long for its record was never stored whole. The message therefore shows
            // the record's own bytes, converted from the ANSI code page, and does not claim that
            // the full text was written.
            if (NameRecord::Truncated(text)) {
                const auto record = image.NameRecordOf(slot);
                err << where << ": name written as its first 32 characters, read back \""
                    << FromAnsi(std::string(record.begin(), record.end())) << "\"\n";
            } else {
                // Without a terminator the record holds no usable name, so the line says "no name"
                // and does not print the bytes.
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

namespace
{
// Each source's label in the flash as the write ended, by its state.
nlohmann::json InFlashJson(const WriteReport& report)
{
    // All four states get a key, with an empty array when no slot is in that state, so a reader of
    // the JSON can rely on the keys. inFlash[i] belongs to SlotBindings[i], which turns the index
    // into a slot number.
    nlohmann::json held = nlohmann::json::object();
    for (const LabelInFlash what :
         {LabelInFlash::Written, LabelInFlash::Old, LabelInFlash::Erased, LabelInFlash::Unknown}) {
        nlohmann::json slots = nlohmann::json::array();
        for (size_t i = 0; i < report.inFlash.size(); ++i)
            if (report.inFlash[i] == what)
                slots.push_back(SlotBindings[i].Slot);
        held[LabelInFlashName(what)] = slots;
    }
    return held;
}

// What a write would change, by slot, from what the device holds (bitmaps
// included); nothing written.
int DryRun(const WriteOptions& options, const DeviceSession& session, LabelStore& store, const std::string& style,
           std::ostream& out)
{
    // Compares the rendered labels with what was read, so the bitmaps must have been read already;
    // RunWrite sees to that by passing dryRun as the bitmaps argument of OpenAndApply.
    const std::vector<SlotChange> changes = ChangedSlots(store);
    if (options.json) {
        nlohmann::json slots = nlohmann::json::array();
        for (const SlotChange& change : changes)
            slots.push_back(ChangeJson(change, store));
        const nlohmann::json result = {
            {"device", session.Address()}, {"file", options.file}, {"style", style}, {"dryRun", true},
            {"full", options.full},        {"changes", slots}};
        // One compact line; invalid UTF-8 in a text is replaced and does not throw.
        out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return ExitSuccess;
    }
    for (const SlotChange& change : changes)
        out << DescribeChange(change, store) << '\n';
    // The count covers the slots that differ even with --full, which only adds a remark that every
    // page would be rewritten.
    out << (changes.empty()       ? "no slot"
            : changes.size() == 1 ? "1 slot"
                                  : std::to_string(changes.size()) + " slots")
        << " of " << session.Address() << " would change (each line: what the device holds instead of what "
        << options.file << " gives)" << (options.full ? "; --full would rewrite every page" : "")
        << "; nothing written (--dry-run)\n";
    // Differences are the expected answer of a dry run, so they do not change the exit code.
    return ExitSuccess;
}
} // namespace

int RunWrite(const WriteOptions& options, std::ostream& out, std::ostream& err)
{
    // With a server named, the whole job is handed over before any local directory, file or device
    // is touched.
    if (!options.link.server.empty())
        return WriteThroughServer(options, out, err);
    // In force until the function returns; they come first because resolving the style reads the
    // configuration directory.
    ScopedProfileDirectory config(options.link.configDir);
    ScopedStateDirectory state(options.link.stateDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    // Before the session's threads begin: they leave the stop signals to it.
    StopSignals signals;
    MessagesTo messages(err);
    // As the editor starts: what the device holds first, so that a source
    // without a row keeps it (for a dry run, the bitmaps too).
    DeviceSession session;
    LabelStore store;
    if (const int code = OpenAndApply(options.link, session, store, style, rows, options.dryRun, err))
        return code;
    if (options.dryRun)
        return DryRun(options, session, store, DescribeStyle(style), out);
    // A reference into the store, not a copy, which is why the texts and colours are copied out
    // next. CompareReadBack then measures against what was asked for before the write, whatever
    // the store holds afterwards.
    const LabelSet& labels = store.Labels();
    std::vector<std::pair<std::string, uint32_t>> written;
    for (const SlotBinding& binding : SlotBindings)
        written.emplace_back(labels.Text(binding.Slot), labels.Colour(binding.Slot));

    // Taken after the device has been read, so failures counted during that reading are not blamed
    // on the write when ShowFailedWrite compares the counters.
    const ExchangeCounters before = session.Counters();
    // Armed only once loading, reading and the dry run are behind, directly before the write that
    // is given the interrupt.
    signals.Arm();
    // The progress bar lives inside the callable, so it is destroyed before any message below is
    // printed. It is shown only if asked for and neither --quiet nor --json is in effect.
    const WriteReport report = session.Run([&](DataFlashEngine& engine) {
        TerminalProgress progress(err, options.progress && !options.link.quiet && !options.json);
        return store.Write(engine, options.full ? WriteMode::Full : WriteMode::Changed, progress, &signals.Interrupt());
    });
    const char* stoppedBy = signals.First();
    if (!report.message.empty())
        err << report.message << '\n'; // the write's failure, or the read-back's
    // An interruption takes precedence over a failure, so only one of the two accounts is printed.
    // A failure before the first erase gets no account of the labels, just the message above,
    // since nothing on the device was touched.
    if (stoppedBy)
        ShowInterruptedWrite(report, stoppedBy, session.Address(), options.link, options.file, err);
    else if (!report.ok && report.blockErases + report.pageErases > 0)
        ShowFailedWrite(report, before, session.Counters(), session.Address(), options.link, options.file, err);
    // Quiet drops the notes but keeps the warnings.
    if (!options.link.quiet)
        ShowWriteNotes(report, err);
    else
        for (const std::string& warning : report.warnings)
            err << ToolName << ": warning: " << warning << '\n';
    for (const std::string& page : report.badPages)
        err << ToolName << ": " << page << " does not hold what was written\n";
    std::vector<int> recordForms;
    // Compared only when the write succeeded and the read-back took place. Otherwise the 0 means
    // "not compared", and the JSON shows that by giving null for readBack.
    const int differences = report.ok && report.readBack ? CompareReadBack(store, written, recordForms, err) : 0;
    if (!options.json)
        for (int slot : recordForms)
            Info(options.link, err) << ToolName << ": note: " << SlotName(slot)
                                    << ": the name reads back only as its record's form, \""
                                    << NameRecord::Stored(store.Labels().Text(slot)) << "\"; the picture shows \""
                                    << store.Labels().Text(slot) << "\" whole\n";
    // Success takes all three: the write ended well, the device was read back, and no name or
    // colour differed. Names held only in the record's form do not count against it by themselves.
    const bool done = report.ok && report.readBack && differences == 0;

    if (options.json) {
        // "full" is also true when a write of the changed pages fell back to a full one, so it
        // tells what was done and not what was asked for. "readBack" has three values: true,
        // false, or null when there was no read-back.
        const nlohmann::json result = {
            {"device", session.Address()},
            {"file", options.file},
            {"rows", rows.size()},
            {"style", DescribeStyle(style)},
            {"written", report.ok},
            {"full", report.mode == WriteMode::Full || report.fellBackToFull},
            {"pagesChanged", report.pagesChanged},
            {"labelsWritten", report.labelsWritten},
            {"blockErases", report.blockErases},
            {"pageErases", report.pageErases},
            {"pagePrograms", report.pagePrograms},
            {"pagesVerified", report.pageReads},
            {"badPages", report.badPages},
            {"readBack", report.readBack ? nlohmann::json(differences == 0) : nlohmann::json(nullptr)},
            {"readBackDifferences", differences},
            {"namesInRecordFormOnly", recordForms},
            {"message", report.message.empty() ? nlohmann::json(nullptr) : nlohmann::json(report.message)},
            {"interruptedBy", stoppedBy ? nlohmann::json(stoppedBy) : nlohmann::json(nullptr)},
            {"inFlash", InFlashJson(report)}};
        out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        // The same order as for the text output below: a stop signal decides the exit code first,
        // even if the write had just completed.
        return stoppedBy ? ExitInterrupted : done ? ExitSuccess : ExitFailure;
    }
    if (stoppedBy)
        return ExitInterrupted;
    // Nothing more is printed, as the reason has already gone to standard error.
    if (!report.ok)
        return ExitFailure;
    Info(options.link, out) << options.file << " (" << rows.size() << " of " << SlotBindings.size() << " sources) to "
                            << session.Address() << " in " << DescribeStyle(style) << ": " << report.Summary() << '\n';
    // The labels are written but could not be read back, so the summary above stands and the
    // command still fails.
    if (!report.readBack)
        return ExitFailure;
    // Printed even when quiet, unlike the success lines, which go through Info.
    if (differences) {
        out << "read back: " << differences << " differences from what was written\n";
        return ExitFailure;
    }
    Info(options.link, out) << "read back: every name and colour as written\n";
    return ExitSuccess;
}

namespace
{
CommandRun DefineWrite(CLI::App& command)
{
    // Shared with the returned callable, because CLI11 writes through references to these fields
    // when it parses, after this function has returned.
    auto options = std::make_shared<WriteOptions>();
    command.add_option("FILE", options->file, "the label-set file")->required();
    // The leading "!" makes this a negating flag in CLI11: giving --no-progress stores false in
    // `progress`, which is true by default.
    command.add_flag("!--no-progress", options->progress, "no progress bar on standard error");
    command.add_flag("--full", options->full,
                     "erase and program every page (default: only the pages that differ from what the device "
                     "holds)");
    command.add_flag("--dry-run", options->dryRun,
                     "show what would be written, by slot, and write nothing (the device is only read)");
    command.add_flag("--json", options->json, JsonHelp);
    // Bound to the command's own copy of the link options, since the option belongs to this
    // command and not to the global ones. Values below MinDisturbLimit or above 1000000000 are
    // refused at parsing.
    command
        .add_option("--disturb-limit", options->link.disturbLimit,
                    "for tests: operations of a sector within which the write keeps each of its pages rewritten "
                    "(default: the chip's; a larger one is taken as the chip's)")
        ->type_name("L")
        ->check(WholeNumberIn(MinDisturbLimit, 1000000000));
    auto style = StyleOptions::AddTo(command);
    command.footer(LabelFileHelp + std::string("\nA source without a row keeps what the device holds."));
    return [options, style](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        // Assigning the global options replaces the whole link, including the limit that parsing
        // has just stored there. It is set aside first and put back after; without that
        // --disturb-limit would have no effect.
        const int disturbLimit = options->link.disturbLimit;
        options->link = global;
        options->link.disturbLimit = disturbLimit;
        options->style = style->Overrides();
        return RunWrite(*options, out, err);
    };
}
} // namespace

// The extern declaration in the header gives this const object external linkage, so other files
// can refer to it.
const ToolCommand WriteCommand{"write",
                               "render a label-set file and write it to the device, verified, then check what reads "
                               "back",
                               UsesConfig | UsesDevice | UsesLink | UsesState | UsesServer, DefineWrite};
