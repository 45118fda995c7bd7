// verify: every page of the three regions read back and compared with what a
// label-set file renders to with the current style.
#include "cli/Verify.h"
#include "cli/Tool.h"
#include "labels/SlotDiff.h"
#include "platform/Profile.h"

#include <cstdio>
#include <ostream>

namespace
{
// How the page a slot should have differs from the one read.
std::string PictureText(const PictureDifference& picture)
{
    std::string text;
    const LabelHeader& want = picture.intended;
    const LabelHeader& got = picture.held;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (want.HalfBkgdWidth != got.HalfBkgdWidth)
        add("background " + std::to_string(2 * got.HalfBkgdWidth) + " px instead of " +
            std::to_string(2 * want.HalfBkgdWidth));
    if (want.LastRow != got.LastRow)
        add("last row " + std::to_string(got.LastRow) + " instead of " + std::to_string(want.LastRow));
    if (want.Chroma != got.Chroma || want.Luma != got.Luma) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "colour code %02X %02X instead of %02X %02X", got.Chroma, got.Luma,
                      want.Chroma, want.Luma);
        add(buffer);
    }
    if (picture.pixels)
        add(std::to_string(picture.pixels) + (picture.pixels == 1 ? " pixel differs" : " pixels differ"));
    return text;
}
} // namespace

int RunVerify(const VerifyOptions& options, std::ostream& out, std::ostream& err)
{
    ScopedProfileDirectory config(options.link.configDir);
    std::vector<LabelRow> rows;
    LabelStyle style;
    if (const int code = LoadFileAndStyle(options.file, options.style, rows, style, err))
        return code;
    MessagesTo messages(err);
    DeviceSession session;
    LabelStore store;
    if (const int code = OpenAndApply(options.link, session, store, style, rows, true, err))
        return code;
    // What the device holds is in the contents; the image gets what the file renders to.
    store.Compose();
    LabelFlashImage& image = store.Image();
    const FlashContents& held = store.Contents();

    int differing = 0;
    for (int slot = 0; slot < LabelSlotTable::SlotCount; ++slot) {
        const std::string caption = SourceCaption(slot);
        std::string what;
        auto add = [&](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
        IntendedSlot intended{image.Page(slot), std::nullopt, 0};
        if (!caption.empty()) {
            intended.text = store.Labels().Text(slot);
            intended.colour = store.Labels().Colour(slot);
        }
        const SlotDiff diff = DiffSlot(intended, HeldSlot::Of(held, slot));
        if (diff.picture)
            add("picture: " + PictureText(*diff.picture));
        if (diff.name)
            add("name \"" + diff.name->held + "\" instead of \"" + diff.name->intended + "\"");
        if (diff.colour)
            add("colour " + ColourValueText(diff.colour->held) + " instead of " +
                ColourValueText(diff.colour->intended));
        if (!what.empty()) {
            out << "slot " << slot << " (" << (caption.empty() ? "no source" : caption) << "): " << what << '\n';
            ++differing;
        }
    }
    if (differing) {
        out << differing << (differing == 1 ? " slot differs" : " slots differ") << " from " << options.file << " in "
            << DescribeStyle(style) << '\n';
        return ExitFailure;
    }
    out << session.Address() << " holds " << options.file << " in " << DescribeStyle(style) << ": "
        << image.BitmapSize / LabelPage::Size << " label pages, " << BoundSlotCount
        << " names and colours as expected\n";
    return ExitSuccess;
}

namespace
{
CommandRun DefineVerify(CLI::App& command)
{
    auto options = std::make_shared<VerifyOptions>();
    command.add_option("FILE", options->file, "the label-set file")->required();
    command.add_flag("--json", options->json, JsonHelp);
    auto style = StyleOptions::AddTo(command);
    command.footer(LabelFileHelp + std::string("\nA source without a row is expected to hold what it holds."));
    return [options, style](const LinkOptions& global, std::ostream& out, std::ostream& err) {
        options->link = global;
        options->style = style->Overrides();
        return RunVerify(*options, out, err);
    };
}
} // namespace

const ToolCommand VerifyCommand{"verify",
                                "compare every label page, name and colour on the device with what a label-set file "
                                "renders to",
                                UsesConfig | UsesDevice | UsesLink, DefineVerify};
