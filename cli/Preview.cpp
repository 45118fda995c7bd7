// preview: the labels a label-set file renders to, as a picture, without a
// device.
#include "cli/Preview.h"
#include "cli/Tool.h"
#include "labels/render/Picture.h"
#include "platform/Profile.h"

#include <algorithm>
#include <ostream>

int RunPreview(const PreviewOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = CheckPictureOutput(options.output, err))
        return code;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    LabelStore store;
    LabelSet& labels = store.Labels();
    labels.SetStyle(style, EditOrigin::File);
    ApplyRows(rows, labels, EditOrigin::File);
    store.Render();

    // A source without a row keeps what the device holds, which is not known
    // here: its tile shows the caption over an empty label.
    std::vector<LabelTile> tiles;
    for (const SlotBinding& binding : SlotBindings) {
        if (std::any_of(rows.begin(), rows.end(), [&](const LabelRow& row) { return row.slot == binding.Slot; })) {
            tiles.push_back(RenderedTile(store.Document(), binding.Slot));
            WarnCut(store, binding.Slot, err);
        } else {
            tiles.push_back({SourceCaption(binding.Slot) + " (not in the file)", std::nullopt});
        }
    }
    if (const int code = WritePicture(options.output, DrawLabelSheet(tiles), out, err))
        return code;
    // What was drawn: on standard error when the picture goes to standard output.
    std::ostream& said = Info(options.link, IsStandardOutput(options.output) ? err : out);
    said << options.output << ": " << rows.size() << (rows.size() == 1 ? " label of " : " labels of ") << options.file
         << " in " << DescribeStyle(style) << '\n';
    return ExitSuccess;
}

namespace
{
CommandRun DefinePreview(CLI::App& command)
{
    auto options = std::make_shared<PreviewOptions>();
    command.add_option("FILE", options->file, "the label-set file")->required();
    command.add_option("-o,--output", options->output, "the PNG picture to write; -: standard output")
        ->required()
        ->type_name("PNG");
    auto style = StyleOptions::AddTo(command);
    command.footer(LabelFileHelp + std::string("\nA source without a row is drawn as its caption over an empty "
                                               "label: what the device holds is not read."));
    return [options, style](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        options->style = style->Overrides();
        return RunPreview(*options, out, err);
    };
}
} // namespace

const ToolCommand PreviewCommand{"preview", "draw the labels of a label-set file as a PNG picture, without a device",
                                 UsesConfig, DefinePreview};
