// preview: the labels a label-set file renders to, as a picture, without a
// device.
#include "cli/Commands.h"
#include "cli/HeadlessLabels.h"
#include "cli/Picture.h"
#include "cli/Session.h"
#include "cli/Style.h"

#include <ostream>

int RunPreview(const PreviewOptions& options, std::ostream& out, std::ostream& err)
{
    LabelSet set;
    LabelStyle style;
    if (const int code = LoadSetAndStyle(options.file, options.configDir, options.style, set, style, err))
        return code;
    HeadlessLabels labels;
    labels.Apply(set);
    labels.Render(style);

    // A source without a row keeps what the device holds, which is not known
    // here: its tile shows the caption over an empty label.
    std::vector<LabelTile> tiles;
    for (const SlotBinding& binding : SlotBindings) {
        LabelTile tile{SourceCaption(binding.Slot), std::nullopt};
        if (set.Find(binding.Slot))
            tile.label = PictureOfBitmap(labels.table[binding.Slot].Bitmap, labels.Shape(binding.Slot).Colour());
        else
            tile.caption += " (not in the file)";
        tiles.push_back(std::move(tile));
    }
    std::string error;
    if (!WritePng(options.output, DrawLabelSheet(tiles), error)) {
        err << ToolName << ": " << error << '\n';
        return ExitBadUsage;
    }
    out << options.output << ": " << set.rows.size() << " labels of " << options.file << " in " << DescribeStyle(style)
        << '\n';
    return ExitSuccess;
}
