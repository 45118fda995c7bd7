// snapshot: the labels the device holds, as a picture drawn from the bitmap
// pages and colour records read from it.
#include "cli/Commands.h"
#include "cli/HeadlessLabels.h"
#include "cli/Picture.h"
#include "cli/Session.h"

#include <ostream>

int RunSnapshot(const SnapshotOptions& options, std::ostream& out, std::ostream& err)
{
    Session session(err);
    if (const int code = session.Open(options.link))
        return code;
    HeadlessLabels labels;
    std::vector<uint8_t> pages;
    if (!labels.ReadDevice(session.Engine(), session.Link(), pages))
        return ExitFailure;

    std::vector<LabelTile> tiles;
    for (const SlotBinding& binding : SlotBindings) {
        const std::span<const uint8_t, LabelPage::Size> page(pages.data() + LabelPage::Size * binding.Slot,
                                                             LabelPage::Size);
        tiles.push_back({SourceCaption(binding.Slot), PictureOfPage(page, labels.image.ColourOf(binding.Slot))});
    }
    std::string error;
    if (!WritePng(options.output, DrawLabelSheet(tiles), error)) {
        err << ToolName << ": " << error << '\n';
        return ExitBadUsage;
    }
    out << options.output << ": the labels of " << tiles.size() << " sources held by " << session.Address() << '\n';
    return ExitSuccess;
}
