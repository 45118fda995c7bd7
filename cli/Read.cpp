// read: the names and colours of the 99 sources, as a label-set file.
#include "cli/Read.h"
#include "cli/ThroughServer.h"
#include "cli/Tool.h"
#include "platform/Profile.h"

#include <algorithm>
#include <ostream>

// Reads the device into a label store, tells on the error stream which names are missing, cut or
// doubtful, then writes the labels as a file or as JSON. Only the labels go to the output, so it
// can be piped.
int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err)
{
    // Decided first: with a server, nothing local is set up and no device is opened from here. The
    // server may come from PANELMARK_SERVER as well as from --server.
    if (!options.link.server.empty())
        return ReadThroughServer(options, out, err);
    ScopedProfileDirectory config(options.link.configDir);
    ScopedStateDirectory state(options.link.stateDir);
    // Before the device is opened, so that an unusable output path is reported without a read.
    if (const int code = CheckOutputPath(options.output, err))
        return code;
    MessagesTo messages(err);
    DeviceSession session;
    LabelStore store;
    if (const int code = OpenAndRead(options.link, session, store, false, err))
        return code;

    // Sources whose record holds no name keep the text they had: say so.
    LabelFlashImage& image = store.Image();
    // Slots for which the image gives no name, split by cause: a record that is erased, or one
    // with no end within its 32 characters.
    std::vector<int> erased, unterminated;
    for (const SlotBinding& binding : SlotBindings) {
        if (image.NameOf(binding.Slot))
            continue;
        (NameRecord::Erased(image.NameRecordOf(binding.Slot)) ? erased : unterminated).push_back(binding.Slot);
    }
    std::ostream& info = Info(options.link, err);
    // One note stands for all when every record is erased, in place of one for each slot. The
    // unterminated list is then empty, as a slot goes into one list only.
    if (erased.size() == SlotBindings.size()) {
        info << ToolName << ": note: the device holds no names (its name region is erased); every text given is \""
             << LabelSet::DesignText << "\"\n";
    } else {
        for (int slot : erased)
            info << ToolName << ": note: slot " << slot << " (" << SourceCaption(slot)
                 << ") holds no name (erased); the text given is \"" << store.Labels().Text(slot) << "\"\n";
    }
    for (int slot : unterminated)
        info << ToolName << ": note: slot " << slot << " (" << SourceCaption(slot)
             << ") holds a name of 32 characters or more; its first 32 are given\n";

    // A name that holds '?' beside a picture of another text may be only the
    // record's form of a text beyond Latin-1: the device gives no more.
    std::vector<int> recordForms;
    // The further check needs a resolved style and the device again, so it is made only when some
    // name holds a '?'. Otherwise recordForms stays empty and no style is resolved.
    if (std::any_of(SlotBindings.begin(), SlotBindings.end(), [&](const SlotBinding& binding) {
            return store.Labels().Text(binding.Slot).find('?') != std::string::npos;
        })) {
        LabelStyle style;
        if (const int code = ResolveStyle({}, style, err))
            return code;
        store.Labels().SetStyle(style, EditOrigin::File);
        std::vector<int> slots;
        for (const SlotBinding& binding : SlotBindings)
            slots.push_back(binding.Slot);
        // A failure here ends the command before anything is written to the output.
        if (!NamesMayBeRecordForm(session, store, slots, recordForms, err))
            return ExitFailure;
    }
    // Written to err itself rather than to info: this is a warning, which --quiet must not hide.
    for (int slot : recordForms)
        err << ToolName << ": warning: " << SlotName(slot) << ": the name \"" << store.Labels().Text(slot)
            << "\" may be only the record's form of its label ('?' for characters a name record cannot hold): its "
               "picture on the device shows another text; writing the name as read draws \""
            << store.Labels().Text(slot) << "\"\n";
    // ColourValueText keeps a set top byte visible: 0x000000FF becomes "#FF0000", while 0x010000FF
    // becomes "0x010000FF".
    if (options.json) {
        nlohmann::json labels = nlohmann::json::array();
        for (const SlotBinding& binding : SlotBindings)
            labels.push_back({{"slot", binding.Slot},
                              {"source", SourceCaption(binding.Slot)},
                              {"text", store.Labels().Text(binding.Slot)},
                              {"colour", ColourValueText(store.Labels().Colour(binding.Slot))},
                              {"nameMayBeRecordForm",
                               std::find(recordForms.begin(), recordForms.end(), binding.Slot) != recordForms.end()}});
        const nlohmann::json result = {{"device", session.Address()}, {"labels", labels}};
        return WriteOutput(options.output, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                           out, err);
    }
    // The result of writing is the command's exit code, so a failed write is not taken for
    // success.
    return WriteOutput(options.output, FormatLabelSetFile(store.Labels()), out, err);
}

namespace
{
CommandRun DefineRead(CLI::App& command)
{
    auto options = std::make_shared<ReadOptions>();
    command.add_option("-o,--output", options->output, "the file to write; - or none: standard output")
        ->type_name("FILE");
    command.add_flag("--json", options->json, JsonHelp);
    command.footer(LabelFileHelp);
    return [options](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        return RunRead(*options, out, err);
    };
}
} // namespace

// Declares all the GlobalUse bits, since the read may go either to the device directly or through
// the server.
const ToolCommand ReadCommand{"read", "read the names and colours of the 99 sources into a label-set file",
                              UsesConfig | UsesDevice | UsesLink | UsesState | UsesServer, DefineRead};
