// read: the names and colours of the 99 sources, as a label-set file.
#include "cli/Commands.h"
#include "cli/HeadlessLabels.h"
#include "cli/Session.h"

#include <ostream>

int RunRead(const ReadOptions& options, std::ostream& out, std::ostream& err)
{
    Session session(err);
    if (const int code = session.Open(options.link))
        return code;
    HeadlessLabels labels;
    if (!ReadLabelSet(labels.transfer, session.Engine(), session.Link()))
        return ExitFailure; // the flow has shown its message
    labels.TakeUnterminatedNames();

    for (const SlotBinding& binding : SlotBindings) {
        if (labels.image.NameOf(binding.Slot))
            continue;
        err << ToolName << ": note: slot " << binding.Slot << " (" << SourceCaption(binding.Slot) << ") "
            << (labels.ErasedName(binding.Slot)
                    ? "holds no name (erased); the text given is \"" + labels.Box(binding.Slot).Text() + "\""
                    : "holds a name of 32 characters or more; its first 32 are given")
            << '\n';
    }

    const std::string text = FormatLabelSet(labels.Current());
    if (options.output.empty()) {
        out << text << std::flush;
        return ExitSuccess;
    }
    std::string error;
    if (!WriteTextFile(options.output, text, error)) {
        err << ToolName << ": " << error << '\n';
        return ExitBadUsage;
    }
    return ExitSuccess;
}
