// verify: every page of the three regions read back and compared with what a
// label-set file renders to with the current style.
#include "cli/Verify.h"
#include "cli/ThroughServer.h"
#include "cli/Tool.h"
#include "labels/image/SlotDiff.h"
#include "platform/Profile.h"

#include <algorithm>
#include <ostream>

// On the local path the result rests only on the slots that differ: none gives ExitSuccess, one or
// more gives ExitFailure. A name held just in its record's form is noted but does not fail the
// check. A file, style or device that cannot be used returns its own exit code before anything is
// compared.
int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err)
{
    if (!options.link.server.empty())
        return VerifyThroughServer(options, out, err);
    // Both directory overrides last until the function returns and have to stand before the style
    // is resolved, because the style is read from the configuration directory in use.
    ScopedProfileDirectory config(options.link.configDir);
    ScopedStateDirectory state(options.link.stateDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    // Declared before the session, so it is destroyed after it and still passes on messages that
    // the session gives while closing.
    MessagesTo messages(err);
    DeviceSession session;
    LabelStore store;
    // The bitmaps are asked for here (true) because ChangedSlots compares pictures too; names and
    // colours alone would not be enough.
    if (const int code = OpenAndApply(options.link, session, store, style, rows, true, err))
        return code;
    const std::vector<SlotChange> changes = ChangedSlots(store);
    // The slots that match, their names held only in the record's form.
    std::vector<int> recordForms;
    // Slots already among the changes are passed over, so a slot is reported either as different
    // or as matching with a shortened name. The picture is given as nullopt because ChangedSlots
    // has already compared it.
    for (const SlotBinding& binding : SlotBindings) {
        const int slot = binding.Slot;
        if (std::none_of(changes.begin(), changes.end(), [&](const SlotChange& c) { return c.slot == slot; }) &&
            DiffSlot({std::nullopt, store.Labels().Text(slot), store.Labels().Colour(slot)},
                     HeldSlot::Of(store.Contents(), slot))
                .nameInRecordFormOnly)
            recordForms.push_back(slot);
    }

    if (options.json) {
        nlohmann::json differences = nlohmann::json::array();
        for (const SlotChange& change : changes)
            differences.push_back(ChangeJson(change, store));
        const nlohmann::json result = {{"device", session.Address()},   {"file", options.file},
                                       {"style", DescribeStyle(style)}, {"matches", changes.empty()},
                                       {"differences", differences},    {"namesInRecordFormOnly", recordForms}};
        // An indent of -1 keeps the object on one line, and the replace handler turns invalid
        // UTF-8 in a name into U+FFFD, where the default handler would throw.
        out << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return changes.empty() ? ExitSuccess : ExitFailure;
    }
    for (const SlotChange& change : changes)
        out << DescribeChange(change, store) << '\n';
    for (int slot : recordForms)
        Info(options.link, err) << ToolName << ": note: " << SlotName(slot)
                                << ": the name is held only as its record's form, \""
                                << NameRecord::Stored(store.Labels().Text(slot)) << "\"; the picture matches \""
                                << store.Labels().Text(slot) << "\"\n";
    if (!changes.empty()) {
        // The erased slots are a subset of the changes, so the subtraction cannot go below zero.
        // With 5 changes of which 2 have an erased part, the line says 5 slots differ, 2 with a
        // part erased and 3 holding another label.
        const auto erased = std::count_if(changes.begin(), changes.end(), ErasedPart);
        out << changes.size() << (changes.size() == 1 ? " slot differs" : " slots differ") << " from " << options.file
            << " in " << DescribeStyle(style);
        if (erased > 0)
            out << ": " << erased << " with a part erased (a write stopped before its end; writing " << options.file
                << " again finishes it), " << changes.size() - size_t(erased) << " holding another label";
        out << '\n';
        return ExitFailure;
    }
    Info(options.link, out) << session.Address() << " holds " << options.file << " in " << DescribeStyle(style) << ": "
                            << store.Image().BitmapSize / LabelPage::Size << " label pages, " << BoundSlotCount
                            << " names and colours as expected\n";
    return ExitSuccess;
}

namespace
{
CommandRun DefineVerify(CLI::App& command)
{
    // CLI11 keeps references to the fields bound below and fills them when it parses, after this
    // function has returned. The shared pointer captured by the returned callable keeps them alive
    // until the run.
    auto options = std::make_shared<VerifyOptions>();
    command.add_option("FILE", options->file, "the label-set file")->required();
    command.add_flag("--json", options->json, JsonHelp);
    auto style = StyleOptions::AddTo(command);
    command.footer(LabelFileHelp +
                   std::string("\nA source without a row is checked against the name and colour the device "
                               "holds for it: its label page must be what they render to."));
    // The global options and the style overrides are taken when the command runs, as their values
    // are known only after parsing.
    return [options, style](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        options->style = style->Overrides();
        return RunVerify(*options, out, err);
    };
}
} // namespace

// A const at namespace scope has internal linkage by default; the extern declaration in the header
// is what lets other files refer to this object.
const ToolCommand VerifyCommand{"verify",
                                "compare every label page, name and colour on the device with what a label-set file "
                                "renders to",
                                UsesConfig | UsesDevice | UsesLink | UsesState | UsesServer, DefineVerify};
