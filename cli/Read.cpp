// read: the names and colours of the 99 sources, as a label-set file.
#include "cli/Read.h"
#include "cli/Tool.h"
#include "platform/Profile.h"

#include <ostream>

int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    if (const int code = CheckOutputPath(options.output, err))
        return code;
    MessagesTo messages(err);
    DeviceSession session;
    LabelStore store;
    if (const int code = OpenAndRead(options.link, session, store, false, err))
        return code;

    // Sources whose record holds no name keep the text they had: say so.
    LabelFlashImage& image = store.Image();
    std::vector<int> erased, unterminated;
    for (const SlotBinding& binding : SlotBindings) {
        if (image.NameOf(binding.Slot))
            continue;
        (NameRecord::Erased(image.NameRecordOf(binding.Slot)) ? erased : unterminated).push_back(binding.Slot);
    }
    if (erased.size() == SlotBindings.size()) {
        err << ToolName << ": note: the device holds no names (its name region is erased); every text given is \""
            << LabelSet::DesignText << "\"\n";
    } else {
        for (int slot : erased)
            err << ToolName << ": note: slot " << slot << " (" << SourceCaption(slot)
                << ") holds no name (erased); the text given is \"" << store.Labels().Text(slot) << "\"\n";
    }
    for (int slot : unterminated)
        err << ToolName << ": note: slot " << slot << " (" << SourceCaption(slot)
            << ") holds a name of 32 characters or more; its first 32 are given\n";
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

const ToolCommand ReadCommand{"read", "read the names and colours of the 99 sources into a label-set file",
                              UsesConfig | UsesDevice | UsesLink, DefineRead};
