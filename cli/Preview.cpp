// preview: the labels a label-set file renders to, as a picture, without a
// device.
#include "cli/Tool.h"
#include "labels/Cuts.h"
#include "labels/Picture.h"
#include "platform/Profile.h"

#include <algorithm>
#include <ostream>

int RunPreview(const PreviewOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.configDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    if (const int code = CheckOutputPath(options.output, err))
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
        LabelTile tile{SourceCaption(binding.Slot), std::nullopt};
        if (std::any_of(rows.begin(), rows.end(), [&](const LabelRow& row) { return row.slot == binding.Slot; })) {
            tile.label = PictureOfBitmap(store.Slots()[binding.Slot].Bitmap, labels.Colour(binding.Slot));
            const LabelCuts cuts = FindCuts(store.Renderer(), labels.Text(binding.Slot), style);
            tile.cut = cuts.Any();
            if (tile.cut)
                err << ToolName << ": warning: slot " << binding.Slot << " (" << tile.caption << ") \""
                    << labels.Text(binding.Slot) << "\": " << cuts.Text() << '\n';
        } else {
            tile.caption += " (not in the file)";
        }
        tiles.push_back(std::move(tile));
    }
    std::string error;
    if (!WritePng(options.output, DrawLabelSheet(tiles), error)) {
        err << ToolName << ": " << error << '\n';
        return ExitBadUsage;
    }
    out << options.output << ": " << rows.size() << " labels of " << options.file << " in " << DescribeStyle(style)
        << '\n';
    return ExitSuccess;
}
